// Leader discovery, the in-memory refresh and the watches that keep the
// process's MetaNodeInfo current. Watch functions run on the client's event
// thread and never throw.
#include <exception>
#include <unordered_set>

#include "cluster/cluster_zk_adapter.h"
#include "cluster/zk_adapter_internal.h"
#include "common/util/log_line.h"

namespace ryx::cluster {

using common::MetaNodeInfo;

namespace {

// Read size for a status value inside the status watch, smaller than the one
// ZKGetNodeWithStatusList uses.
constexpr int STATUS_WATCH_READ_MAX = 10;

// Guard for the void watch functions: they return without acting, and so without re-arming their
// watch, when there is no handle or when isRunning reads false.
#define WATCH_HANDLE_CHECK()                                                \
    do {                                                                    \
        if (g_ZKHandler == nullptr) {                                       \
            RYX_LOG_ERROR("Unexpected nullptr value for "                   \
                          << "g_ZKHandler");                                \
            return;                                                         \
        }                                                                   \
        if (!ClusterZKAdapter::isRunning.load(std::memory_order_acquire)) { \
            return;                                                         \
        }                                                                   \
    } while (0)

// Gives the three ZooKeeper errors a caller can act on their own results, reporting an invalid
// state as an expired session; every other code becomes RYX_ERR_ZK_OTHER.
RyxResult LeaderWatchResult(int rc)
{
    switch (rc) {
        case ZK_OPERATION_TIMEOUT:
            return RYX_ERR_ZK_TIMEOUT;
        case ZK_CONNECTION_LOSS:
            return RYX_ERR_ZK_CONNECTION_LOSS;
        case ZK_INVALID_STATE:
            return RYX_ERR_ZK_SESSION_EXPIRED;
        default:
            return RYX_ERR_ZK_OTHER;
    }
}

// Watch events may carry a null path; building a std::string from, or streaming, a null char
// pointer is undefined, so null becomes an empty string.
const char *SafePath(const char *path)
{
    return path != nullptr ? path : "";
}

}  // namespace

// Reads the leader record without a watch; its caller holds mZKHandleLock. stat.dataLength is the
// node's full size, so a value above the buffer size means the read was cut short: tooLong is set
// and leader stays untouched. Returns the raw ZooKeeper code.
int ReadLeaderRecord(std::string &leader, bool &tooLong)
{
    char buffer[LEADER_RECORD_MAX] = {0};
    int length = LEADER_RECORD_MAX;
    Stat stat{};
    int rc =
        DoDlZooWget(g_ZKHandler, ClusterZKAdapter::mMetaLeaderPath.c_str(), nullptr, nullptr, buffer, &length, &stat);
    tooLong = rc == ZK_OK && stat.dataLength > LEADER_RECORD_MAX;
    if (rc == ZK_OK && !tooLong) {
        // A zero or negative length leaves an empty leader.
        leader.assign(buffer, length > 0 ? static_cast<size_t>(length) : 0);
    }
    return rc;
}

// Copies the leader record into metaNode->mLeaderIp under the exclusive leader lock. On a failed
// or oversized read mLeaderIp keeps its old value. metaNode is checked before the handle lock is
// taken.
RyxResult ClusterZKAdapter::ZKGetAndUpdateMetaLeaderInfo(const Ref<MetaNodeInfo> &metaNode)
{
    if (metaNode == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "metaNode");
        return common::RYX_ERR_NULLPTR;
    }
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    std::string leader;
    bool tooLong = false;
    int rc = ReadLeaderRecord(leader, tooLong);
    if (rc != ZK_OK) {
        AuditZk("get_leader_info", false);
        RYX_LOG_ERROR("Failed to get cur meta leader info, ret: " << rc << ", zookeeper get error:" << ZkLastMessage());
        return common::RYX_FAIL;
    }
    if (tooLong) {
        AuditZk("get_leader_info", false);
        RYX_LOG_ERROR("Failed to get cur meta leader info, the record holds more than " << LEADER_RECORD_MAX
                                                                                        << " bytes");
        return common::RYX_FAIL;
    }
    {
        std::unique_lock<std::shared_mutex> leaderGuard(metaNode->mLeaderLock);
        metaNode->mLeaderIp = leader;
    }
    RYX_LOG_INFO("Get and update leader info from ZK Server to memory, leader ip: " << leader);
    return common::RYX_OK;
}

// Refreshes the leader first and stops there on failure. With allNodes it merges every status
// child into mNodeStatusMap: keys read are overwritten, keys absent from ZooKeeper stay, and
// nodeAddress and status are ignored. Otherwise only nodeAddress is set, and a status equal to 0
// changes nothing.
RyxResult ClusterZKAdapter::ZKUpdateMemoryInformation(const std::string &nodeAddress, common::MetaNodeStatus status,
                                                      bool allNodes)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    Ref<MetaNodeInfo> metaNode = MetaNodeInfo::GetInstance();
    RyxResult result = ZKGetAndUpdateMetaLeaderInfo(metaNode);
    if (result != common::RYX_OK) {
        return result;
    }
    if (allNodes) {
        MetaStatusList list;
        result = ZKGetNodeWithStatusList(list);
        if (result != common::RYX_OK) {
            return result;
        }
        for (const auto &entry : list) {
            // The status lock is taken per entry, so a reader may see the map halfway through the
            // merge.
            std::unique_lock<std::shared_mutex> statusGuard(metaNode->mStatusLock);
            metaNode->mNodeStatusMap[entry.first] = entry.second;
        }
        return common::RYX_OK;
    }
    if (status != 0) {
        std::unique_lock<std::shared_mutex> statusGuard(metaNode->mStatusLock);
        metaNode->mNodeStatusMap[nodeAddress] = status;
    }
    return common::RYX_OK;
}

// Arms the leader exists-watch, then, unless leaderOnly, the follower children watch and one
// exists-watch per status child. Only a failed leader watch maps to a specific ZooKeeper result; a
// failed follower watch gives RYX_FAIL, and failed status watches are only logged.
RyxResult ClusterZKAdapter::ZKRegisterWatcher(bool leaderOnly)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    int rc = DoDlZooWexists(g_ZKHandler, mMetaLeaderPath.c_str(), MetaNodeLeaderWatchFunc, nullptr, nullptr);
    if (rc != ZK_OK) {
        AuditZk("set_leader_watcher", false);
        RYX_LOG_ERROR("Check meta node exists failed, ret: " << rc << ", zookeeper get error:" << ZkLastMessage());
        return LeaderWatchResult(rc);
    }
    if (leaderOnly) {
        return common::RYX_OK;
    }
    // The follower list is freed at once: the call is made only to set the watch.
    String_vector followers{0, nullptr};
    rc = DoDlZooWgetChildren(g_ZKHandler, mMetaFollowerPath.c_str(), MetaNodeFollowerWatchFunc, nullptr, &followers);
    DoDlDeallocateStringVector(&followers);
    if (rc != ZK_OK) {
        AuditZk("set_follower_watcher", false);
        RYX_LOG_ERROR("Check meta node exists failed, ret: " << rc << ", zookeeper get error:" << ZkLastMessage());
        return common::RYX_FAIL;
    }
    // A plain String_vector rather than a ChildList, so it is freed by hand on both paths below.
    String_vector children{0, nullptr};
    RyxResult result = ZKGetAllStatusNode(children);
    if (result != common::RYX_OK) {
        DoDlDeallocateStringVector(&children);
        return result;
    }
    for (int32_t i = 0; i < children.count; ++i) {
        std::string path = mMetaStatusPath + "/" + children.data[i];
        rc = DoDlZooWexists(g_ZKHandler, path.c_str(), MetaNodeStatusWatchFunc, nullptr, nullptr);
        if (rc != ZK_OK) {
            AuditZk("set_status_watcher", false);
            RYX_LOG_WARN("Failed to set status watcher of path: " << path << ", ret: " << rc);
        }
    }
    DoDlDeallocateStringVector(&children);
    return common::RYX_OK;
}

// Takes ownership of followers and frees them on every return. Marks BROKEN each status-map node
// that is RUNNING, is not the leader and is missing from followers. For example with map {a:
// RUNNING, b: RUNNING, c: STARTING}, leader a and no followers, only b is written. The first
// failed write stops the walk and leaves later nodes unmarked.
RyxResult ClusterZKAdapter::ZKCheckAndMarkFollowerBroken(const Ref<MetaNodeInfo> &metaNode, String_vector &followers)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    if (g_ZKHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_ZKHandler");
        DoDlDeallocateStringVector(&followers);
        return common::RYX_ERR_NULLPTR;
    }
    if (metaNode == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "metaNode");
        DoDlDeallocateStringVector(&followers);
        return common::RYX_ERR_NULLPTR;
    }
    // Works on a copy so the status lock is not held while ZKSetStatus calls ZooKeeper.
    MetaStatusMap copy;
    {
        std::shared_lock<std::shared_mutex> statusGuard(metaNode->mStatusLock);
        copy = metaNode->mNodeStatusMap;
    }
    std::unordered_set<std::string> present;
    for (int32_t i = 0; i < followers.count; ++i) {
        present.insert(followers.data[i]);
    }
    std::string leader;
    {
        std::unique_lock<std::shared_mutex> leaderGuard(metaNode->mLeaderLock);
        leader = metaNode->mLeaderIp;
    }
    for (const auto &entry : copy) {
        // A node in any state but RUNNING is skipped, so a node already BROKEN or still STARTING
        // is never rewritten here.
        if (present.count(entry.first) != 0 || entry.first == leader || entry.second != common::RUNNING) {
            continue;
        }
        if (ZKSetStatus(entry.first, common::BROKEN) != common::RYX_OK) {
            DoDlDeallocateStringVector(&followers);
            return common::RYX_FAIL;
        }
    }
    DoDlDeallocateStringVector(&followers);
    return common::RYX_OK;
}

// ZooKeeper watches fire once, so the watch is set again before anything else. A creation event
// reads the new leader. Other events re-arm with the global handle and read the record when it
// exists; the leader update results are not checked.
void ClusterZKAdapter::MetaNodeLeaderWatchFunc(zhandle_t *zh, int type, int state, const char *path, void *context)
{
    try {
        std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
        WATCH_HANDLE_CHECK();
        DoDlZooWexists(zh, mMetaLeaderPath.c_str(), MetaNodeLeaderWatchFunc, nullptr, nullptr);
        if (type == ZOO_CREATED_EVENT) {
            RYX_LOG_INFO("MetaNodeLeaderWatcher: ZOO_CREATED_EVENT: " << type << ", path: " << SafePath(path));
            ZKGetAndUpdateMetaLeaderInfo(MetaNodeInfo::GetInstance());
            return;
        }
        RYX_LOG_INFO("MetaNodeLeaderWatcher: OTHER EVENT: " << type << ", path: " << SafePath(path));
        // A new leader that wrote its record between the deletion and this
        // re-arm is never reported as created: read what is there now.
        if (DoDlZooWexists(g_ZKHandler, mMetaLeaderPath.c_str(), MetaNodeLeaderWatchFunc, nullptr, nullptr) == ZK_OK) {
            ZKGetAndUpdateMetaLeaderInfo(MetaNodeInfo::GetInstance());
        }
    } catch (const std::exception &) {
        // Nothing may leave a client thread.
    }
}

// Reads the changed node and re-arms the same watch in one call; a failed read leaves an empty
// value. Only change events update memory; other events re-arm through an exists-watch and return.
void ClusterZKAdapter::MetaNodeStatusWatchFunc(zhandle_t *zh, int type, int state, const char *path, void *context)
{
    try {
        std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
        WATCH_HANDLE_CHECK();
        std::string eventPath = SafePath(path);
        char buffer[STATUS_WATCH_READ_MAX] = {0};
        int length = STATUS_WATCH_READ_MAX;
        if (DoDlZooWget(zh, eventPath.c_str(), MetaNodeStatusWatchFunc, nullptr, buffer, &length, nullptr) != ZK_OK) {
            length = 0;
        }
        if (type != ZOO_CHANGED_EVENT) {
            RYX_LOG_INFO("MetaNodeStatusWatcher: OTHER EVENT: " << type << ", path: " << eventPath);
            DoDlZooWexists(g_ZKHandler, eventPath.c_str(), MetaNodeStatusWatchFunc, nullptr, nullptr);
            return;
        }
        RYX_LOG_INFO("MetaNodeStatusWatcher: ZOO_CHANGED_EVENT " << type << " path: " << eventPath
                                                                 << ", update information in memory");
        // The address is the text after the slash that follows the status path. With
        // mMetaStatusPath "/meta/status" and event path "/meta/status/nodeA", the slash sits at
        // index 12 and the address is "nodeA"; with no such slash the whole path is used.
        size_t slash = eventPath.find('/', mMetaStatusPath.size());
        std::string address = slash == std::string::npos ? eventPath : eventPath.substr(slash + 1);
        if (address.empty()) {
            RYX_LOG_ERROR("Failed to get leader ip from node path");
            return;
        }
        int32_t status = 0;
        // A value that does not parse returns before memory is touched; a successful read above
        // has already re-armed the watch.
        if (!ParseStatusNumber(std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0), status)) {
            RYX_LOG_ERROR("Failed to stoi the info from path: " << eventPath);
            return;
        }
        // This also re-reads the leader record before setting the single entry.
        ZKUpdateMemoryInformation(address, static_cast<common::MetaNodeStatus>(status), false);
    } catch (const std::exception &) {
        // Nothing may leave a client thread.
    }
}

// Re-arms the follower children watch and fetches the list in one call. On a child event it
// refreshes the leader and, only when that worked, hands the list to ZKCheckAndMarkFollowerBroken,
// so the leader is judged against its current record.
void ClusterZKAdapter::MetaNodeFollowerWatchFunc(zhandle_t *zh, int type, int state, const char *path, void *context)
{
    String_vector followers{0, nullptr};
    try {
        std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
        WATCH_HANDLE_CHECK();
        if (DoDlZooWgetChildren(zh, mMetaFollowerPath.c_str(), MetaNodeFollowerWatchFunc, nullptr, &followers) !=
            ZK_OK) {
            // A failed fetch is replaced by an empty list, so the count check below sees zero.
            followers = String_vector{0, nullptr};
        }
        if (followers.count > MAX_CHILDREN_COUNT || followers.count < 0) {
            RYX_LOG_ERROR("Invalid nodes count from zookeeper for count is: " << followers.count);
            DoDlDeallocateStringVector(&followers);
            return;
        }
        if (type == ZOO_CHILD_EVENT) {
            RYX_LOG_INFO("MetaNodeFollowerWatcher: ZOO_CHILD_EVENT, path: " << SafePath(path)
                                                                            << ", update follower status");
            Ref<MetaNodeInfo> metaNode = MetaNodeInfo::GetInstance();
            if (ZKGetAndUpdateMetaLeaderInfo(metaNode) == common::RYX_OK) {
                ZKCheckAndMarkFollowerBroken(metaNode, followers);
            }
        } else {
            RYX_LOG_INFO("MetaNodeFollowerWatcher: OTHER EVENT: " << type << ", path: " << SafePath(path));
            // Other events fetch the children once more with the same watcher and discard the
            // list.
            String_vector again{0, nullptr};
            DoDlZooWgetChildren(zh, mMetaFollowerPath.c_str(), MetaNodeFollowerWatchFunc, nullptr, &again);
            DoDlDeallocateStringVector(&again);
        }
    } catch (const std::exception &) {
        // Nothing may leave a client thread.
    }
    DoDlDeallocateStringVector(&followers);
}

}  // namespace ryx::cluster
