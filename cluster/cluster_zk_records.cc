// The memory fabric's node and capacity records, read from ZooKeeper.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cluster/cluster_zk_adapter.h"
#include "cluster/zk_adapter_internal.h"
#include "common/util/log_line.h"

namespace ryx::cluster {

namespace {

// A text field ends at its first NUL or at the end of the field.
std::string FieldText(const char *field, size_t size)
{
    // strnlen stops at size, so a field with no NUL yields at most size bytes and never reads past
    // it.
    return std::string(field, strnlen(field, size));
}

// A child name is the node id in decimal; "0" is the only name that may
// start with 0 (strtol reads "00" as 0 too, which must not pass).
bool ParseNodeId(const char *name, uint32_t &id)
{
    // strtol would skip leading whitespace on its own, so such names are rejected here explicitly.
    if (name == nullptr || name[0] == '\0' || std::isspace(static_cast<unsigned char>(name[0])) != 0) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(name, &end, 10);
    // Trailing characters, overflow of long and values outside int all fail; a leading sign is
    // still accepted by strtol.
    if (*end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    // Only a zero value is checked against its spelling: "00" fails while "07" passes as 7.
    if (value == 0 && std::strcmp(name, "0") != 0) {
        return false;
    }
    id = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

// Reads the record under mNodePath/<nodeId>. If it is found, the method fills nodeId, status 1,
// ip, port and hostname and returns RYX_OK. If it is absent, the method sets nodeId and status 0
// and returns RYX_ERR_ZK_NO_NODE. Any other ZooKeeper error returns RYX_ERR_ZK_CONNECTION_LOSS,
// whatever its cause.
RyxResult ClusterZKAdapter::ClusterZKGetNodeInfo(uint32_t nodeId, NodeInfo &info) const
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    if (g_ZKHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_ZKHandler");
        return common::RYX_ERR_NULLPTR;
    }
    std::string path = mNodePath + "/" + std::to_string(nodeId);
    char record[NODE_RECORD_SIZE] = {0};
    // Any record byte the get does not overwrite keeps these texts or zero, so data too short to
    // reach these fields still yields these ip and hostname values.
    std::memcpy(record + NODE_RECORD_IP_OFFSET, "127.0.0.1", sizeof("127.0.0.1"));
    std::memcpy(record + NODE_RECORD_HOSTNAME_OFFSET, "hostname", sizeof("hostname"));
    int length = NODE_RECORD_SIZE;
    int rc = DoDlZooGet(g_ZKHandler, path.c_str(), 0, record, &length, nullptr);
    if (rc == ZK_OK) {
        uint32_t port = 0;
        // memcpy reads the port from its offset without an unaligned access, in host byte order.
        std::memcpy(&port, record + NODE_RECORD_PORT_OFFSET, sizeof(port));
        info.nodeId = nodeId;
        info.nodeStatus = 1;
        info.ip = FieldText(record + NODE_RECORD_IP_OFFSET, NODE_RECORD_IP_SIZE);
        info.port = port;
        info.hostname = FieldText(record + NODE_RECORD_HOSTNAME_OFFSET, NODE_RECORD_HOSTNAME_SIZE);
        return common::RYX_OK;
    }
    if (rc == ZK_NO_NODE) {
        info.nodeId = nodeId;
        info.nodeStatus = 0;
        return RYX_ERR_ZK_NO_NODE;
    }
    RYX_LOG_ERROR("zookeeper get error:" << ZkLastMessage());
    return RYX_ERR_ZK_CONNECTION_LOSS;
}

// The capacity record holds total size, used size and start timestamp as three consecutive uint64
// values at offsets 0, 8 and 16. A failed get returns RYX_FAIL. So does a timestamp that cannot be
// converted, though the sizes are already filled by then.
RyxResult ClusterZKAdapter::ClusterZKGetMemInfo(uint32_t nodeId, NodeInfo &info) const
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    if (g_ZKHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_ZKHandler");
        return common::RYX_ERR_NULLPTR;
    }
    std::string path = mCapacityPath + "/" + std::to_string(nodeId);
    char record[CAPACITY_RECORD_SIZE] = {0};
    int length = CAPACITY_RECORD_SIZE;
    if (DoDlZooGet(g_ZKHandler, path.c_str(), 0, record, &length, nullptr) != ZK_OK) {
        return common::RYX_FAIL;
    }
    std::memcpy(&info.memTotalSize, record, sizeof(uint64_t));
    std::memcpy(&info.memUsedSize, record + sizeof(uint64_t), sizeof(uint64_t));
    std::memcpy(&info.startTimestamp, record + 2 * sizeof(uint64_t), sizeof(uint64_t));
    return ConvertTimestamp(info.startTimestamp, info.startTime) == 0 ? common::RYX_OK : common::RYX_FAIL;
}

// Adds the decimal child names of mNodePath to nodeIds without clearing it first; on a bad name,
// ids parsed before it stay inserted.
RyxResult ClusterZKAdapter::ClusterZKGetNodeList(std::set<uint32_t> &nodeIds) const
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    if (g_ZKHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_ZKHandler");
        return common::RYX_ERR_NULLPTR;
    }
    String_vector children{0, nullptr};
    if (DoDlZooGetChildren(g_ZKHandler, mNodePath.c_str(), 0, &children) != ZK_OK) {
        AuditZk("get_node_list", false);
        return common::RYX_FAIL;
    }
    // The cast to unsigned makes a negative count exceed the limit too.
    if (static_cast<uint32_t>(children.count) > static_cast<uint32_t>(MAX_CHILDREN_COUNT)) {
        RYX_LOG_ERROR("Invalid nodes count from zookeeper for count is: " << children.count);
        DoDlDeallocateStringVector(&children);
        return common::RYX_FAIL;
    }
    for (int32_t i = 0; i < children.count; ++i) {
        uint32_t id = 0;
        if (!ParseNodeId(children.data[i], id)) {
            RYX_LOG_ERROR("Failed to parse node id from zookeeper.");
            DoDlDeallocateStringVector(&children);
            return common::RYX_FAIL;
        }
        nodeIds.insert(id);
    }
    DoDlDeallocateStringVector(&children);
    AuditZk("get_node_list", true);
    return common::RYX_OK;
}

// Formats seconds as local time in year-month-day hour:minute:second form. Returns 0 on success
// and 1 when localtime_r fails, leaving text untouched then. If strftime cannot fit the result, it
// writes 0 bytes and text becomes empty.
int32_t ClusterZKAdapter::ConvertTimestamp(uint64_t seconds, std::string &text)
{
    time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr) {
        RYX_LOG_ERROR("Failed to get local time");
        return 1;
    }
    char buffer[100] = {0};
    size_t written = strftime(buffer, sizeof(buffer), "%04Y-%02m-%02d %H:%M:%S", &local);
    text.assign(buffer, written);
    return 0;
}

}  // namespace ryx::cluster
