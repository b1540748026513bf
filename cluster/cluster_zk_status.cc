// The meta status nodes: one persistent child of /meta/status per meta node,
// holding its status as decimal text.
#include <exception>

#include "cluster/cluster_zk_adapter.h"
#include "cluster/zk_adapter_internal.h"
#include "common/util/log_line.h"

namespace ryx::cluster {

using common::MetaNodeInfo;

namespace {

// Room for the decimal text of a status: an int32_t in decimal takes at most 11 characters, sign
// included.
constexpr int STATUS_READ_MAX = 100;

// Releases a child list on every way out.
struct ChildList {
    // Zero count and null data until a children call fills them, so the destructor also runs on a
    // list that was never filled.
    String_vector list{0, nullptr};
    // Runs on every return of the functions that hold a ChildList, so a children list is freed
    // even after an early failure.
    ~ChildList() { DoDlDeallocateStringVector(&list); }
};

}  // namespace

// Lists the status children without setting a watch. The caller owns the filled list and must free
// it: ZKClearAllStatusNode does so through ChildList, ZKRegisterWatcher by hand. On failure the
// count in the log is whatever the list held before the call.
RyxResult ClusterZKAdapter::ZKGetAllStatusNode(String_vector &children)
{
    // The lock is recursive because ZKClearAllStatusNode and ZKRegisterWatcher already hold it
    // when they call here.
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    int rc = DoDlZooGetChildren(g_ZKHandler, mMetaStatusPath.c_str(), 0, &children);
    if (rc != ZK_OK) {
        AuditZk("get_status_children", false);
        RYX_LOG_ERROR("Failed to get children of " << mMetaStatusPath << ", ret :" << rc << ", count is: "
                                                   << children.count << ", zookeeper get error:" << ZkLastMessage());
        return common::RYX_FAIL;
    }
    return common::RYX_OK;
}

// Deletes each status child and keeps going past a failed delete, so it returns RYX_OK even when
// some children remain; only a failed listing makes it fail. A child left behind makes the second
// parent delete in ZKClearAndCreateStatusDynamic fail.
RyxResult ClusterZKAdapter::ZKClearAllStatusNode()
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    ChildList children;
    RyxResult result = ZKGetAllStatusNode(children.list);
    if (result != common::RYX_OK) {
        return result;
    }
    for (int32_t i = 0; i < children.list.count; ++i) {
        std::string path = mMetaStatusPath + "/" + children.list.data[i];
        // Version -1 deletes the node whatever version it is at.
        int rc = DoDlZooDelete(g_ZKHandler, path.c_str(), -1);
        if (rc != ZK_OK) {
            AuditZk("clear_meta_children", false);
            RYX_LOG_WARN("Failed to clear node named: " << path << ", ret :" << rc
                                                        << ", zookeeper get error:" << ZkLastMessage());
        }
    }
    return common::RYX_OK;
}

// Creates the status parent without data, then one child per map key. An existing node counts as
// success, so a second run over the same map passes; any other error returns at once and keeps the
// children created so far. Flags 0 make every node persistent.
RyxResult ClusterZKAdapter::ZKCreateStatus(const MetaStatusMap &nodes)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    int rc = DoDlZooCreate(g_ZKHandler, mMetaStatusPath.c_str(), nullptr, -1, CurrentAcl(), 0, nullptr, 0);
    if (rc == ZK_NODE_EXISTS) {
        AuditZk("create_node", true);
        RYX_LOG_WARN("Meta node has already been created by others, maybe mutex has no effect");
    } else if (rc == ZK_OK) {
        RYX_LOG_INFO("Success to create meta status node: " << mMetaStatusPath);
    } else {
        AuditZk("create_node", false);
        RYX_LOG_ERROR("Failed Create meta node: " << mMetaStatusPath << ", ret:" << rc
                                                  << ", zookeeper get error:" << ZkLastMessage());
        return common::RYX_FAIL;
    }
    // Each child starts with the decimal text of STARTING's integer value, whatever status the map
    // holds for its key.
    const std::string starting = std::to_string(static_cast<int32_t>(common::STARTING));
    for (const auto &node : nodes) {
        std::string path = mMetaStatusPath + "/" + node.first;
        rc = DoDlZooCreate(g_ZKHandler, path.c_str(), starting.data(), static_cast<int>(starting.size()), CurrentAcl(),
                           0, nullptr, 0);
        if (rc == ZK_NODE_EXISTS) {
            AuditZk("create_status", true);
            RYX_LOG_WARN("Meta status has already been created by others, maybe mutex has no effect");
        } else if (rc == ZK_OK) {
            RYX_LOG_INFO("Success to create meta status: " << path);
        } else {
            AuditZk("create_status", false);
            RYX_LOG_ERROR("Failed Create meta status: " << mMetaStatusPath << ", ret:" << rc
                                                        << ", zookeeper get error:" << ZkLastMessage());
            return common::RYX_FAIL;
        }
    }
    return common::RYX_OK;
}

// Rebuilds the status tree from the process's own status map: the parent is deleted (a missing
// parent counts as cleared), emptied and deleted again when it still has children, then recreated
// with every key of the map set to STARTING.
RyxResult ClusterZKAdapter::ZKClearAndCreateStatusDynamic(const Ref<MetaNodeInfo> &metaNode)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    META_NODE_CHECK_RET(metaNode);
    int rc = DoDlZooDelete(g_ZKHandler, mMetaStatusPath.c_str(), -1);
    if (rc == ZK_OK || rc == ZK_NO_NODE) {
        RYX_LOG_INFO("Nodes in " << mMetaStatusPath << " cleared");
    } else if (rc == ZK_NOT_EMPTY) {
        RYX_LOG_INFO(mMetaStatusPath << " has children, need to clear children firstly");
        RyxResult result = ZKClearAllStatusNode();
        if (result != common::RYX_OK) {
            return result;
        }
        rc = DoDlZooDelete(g_ZKHandler, mMetaStatusPath.c_str(), -1);
        if (rc != ZK_OK) {
            AuditZk("delete_meta_conf", false);
            RYX_LOG_ERROR("Failed to clear " << mMetaStatusPath << ", ret is: " << rc
                                             << ", zookeeper get error:" << ZkLastMessage());
            return common::RYX_FAIL;
        }
        RYX_LOG_INFO("Pass the clear process of " << mMetaStatusPath << ", ret is: " << rc);
    } else {
        AuditZk("delete_meta_conf", false);
        RYX_LOG_ERROR("Failed to clear " << mMetaStatusPath << ", ret is: " << rc
                                         << ", zookeeper get error:" << ZkLastMessage());
        return common::RYX_FAIL;
    }
    // The map is copied under the shared status lock, which is released before ZKCreateStatus, so
    // no ZooKeeper call runs while mStatusLock is held.
    MetaStatusMap copy;
    {
        std::shared_lock<std::shared_mutex> statusGuard(metaNode->mStatusLock);
        copy = metaNode->mNodeStatusMap;
    }
    return ZKCreateStatus(copy);
}

// Writes the decimal text of status at any version (-1). The bytes read first are never used, and
// the write is never attempted after a failed read.
RyxResult ClusterZKAdapter::ZKSetStatus(const std::string &nodeAddress, common::MetaNodeStatus status)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    std::string path = mMetaStatusPath + "/" + nodeAddress;
    std::string value = std::to_string(static_cast<int32_t>(status));
    char buffer[STATUS_READ_MAX] = {0};
    int length = STATUS_READ_MAX;
    // The read only proves the node exists: a missing one is never created.
    int rc = DoDlZooGet(g_ZKHandler, path.c_str(), 0, buffer, &length, nullptr);
    if (rc != ZK_OK) {
        AuditZk("get_status", false);
        RYX_LOG_ERROR("Failed to get status from path: " << path << ", ret is: " << rc
                                                         << ", zookeeper get error:" << ZkLastMessage());
        return common::RYX_FAIL;
    }
    rc = DoDlZooSet(g_ZKHandler, path.c_str(), value.data(), static_cast<int>(value.size()), -1);
    if (rc != ZK_OK) {
        AuditZk("set_status", false);
        RYX_LOG_ERROR("Failed to set status: " << value << " into path: " << path << ", ret is: " << rc
                                               << " zookeeper get error:" << ZkLastMessage());
        return common::RYX_FAIL;
    }
    return common::RYX_OK;
}

// Appends one (name, status) pair per status child to list without clearing it first. Any
// unreadable or unparsable child fails the call and leaves the pairs appended before it in list.
RyxResult ClusterZKAdapter::ZKGetNodeWithStatusList(MetaStatusList &list)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    ChildList children;
    int rc = DoDlZooGetChildren(g_ZKHandler, mMetaStatusPath.c_str(), 0, &children.list);
    if (rc != ZK_OK) {
        AuditZk("get_meta_children", false);
        RYX_LOG_ERROR("Failed to get children of " << mMetaStatusPath << ", ret :" << rc
                                                   << ", count is: " << children.list.count
                                                   << ", zookeeper get error:" << ZkLastMessage());
        return common::RYX_FAIL;
    }
    // Refuses a count outside 0..MAX_CHILDREN_COUNT before it drives the loop and the per-child
    // reads.
    if (children.list.count > MAX_CHILDREN_COUNT || children.list.count < 0) {
        RYX_LOG_ERROR("Invalid nodes count from zookeeper for count is: " << children.list.count);
        return common::RYX_FAIL;
    }
    for (int32_t i = 0; i < children.list.count; ++i) {
        std::string name = children.list.data[i];
        std::string path = mMetaStatusPath + "/" + name;
        char buffer[STATUS_READ_MAX] = {0};
        int length = STATUS_READ_MAX;
        rc = DoDlZooGet(g_ZKHandler, path.c_str(), 0, buffer, &length, nullptr);
        if (rc != ZK_OK) {
            AuditZk("get_status", false);
            RYX_LOG_ERROR("Failed to get node info of " << path << ", ret :" << rc
                                                        << ", zookeeper get error:" << ZkLastMessage());
            return common::RYX_FAIL;
        }
        int32_t status = 0;
        // Only the bytes the read reported are parsed; a zero or negative length becomes an empty
        // string.
        if (!ParseStatusNumber(std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0), status)) {
            RYX_LOG_ERROR("Failed to stoi status from path: " << path);
            return common::RYX_FAIL;
        }
        list.emplace_back(name, static_cast<common::MetaNodeStatus>(status));
    }
    return common::RYX_OK;
}

// Splits text on separator and adds each piece as a key with status STARTING; text is changed and
// keeps the appended separator. For example "a,b" with "," becomes "a,b," and yields keys "a" and
// "b". A repeated piece keeps its first entry, since emplace skips existing keys, and an empty
// text yields one empty key.
RyxResult ClusterZKAdapter::PutMetaIntoContainer(std::string &text, const std::string &separator, MetaStatusMap &nodes)
{
    // An empty separator would never advance the walk.
    if (separator.empty()) {
        return common::RYX_FAIL;
    }
    // The try covers the string and map operations, which can throw, for instance on a failed
    // allocation.
    try {
        // Closing the text with a separator lets the loop find an end for the last piece just as
        // for the others.
        text += separator;
        size_t offset = 0;
        while (offset < text.size()) {
            size_t found = text.find(separator, offset);
            if (found == std::string::npos) {
                break;
            }
            nodes.emplace(text.substr(offset, found - offset), common::STARTING);
            // Skipping the whole separator lets multi-character separators work; the loop ends
            // once offset passes the appended one.
            offset = found + separator.size();
        }
    } catch (const std::exception &) {
        RYX_LOG_ERROR("Failed to deal result.");
        return common::RYX_FAIL;
    }
    return common::RYX_OK;
}

}  // namespace ryx::cluster
