// The process-wide ZooKeeper adapter of the cluster: one per image that
// carries the cluster code, created for a role. It opens the process's one
// session through libzkglue and keeps the handle; every operation on it runs
// under the recursive mutex mZKHandleLock.
//
// Lock order: mZKHandleLock, then one of MetaNodeInfo's mLeaderLock or
// mStatusLock, never both. ClusterZKClose is never called with
// mZKHandleLock held: closing joins the client's event thread, which may be
// waiting for that lock.
#pragma once

#include "zookeeper/zkglue.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cluster/meta_node_info.h"
#include "cluster/node_info.h"
#include "common/util/configuration.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"

namespace ryx::cluster {

using common::Ref;
using common::RyxResult;

enum NodeRole : int32_t {
    SDK = 0,
    DAEMON = 1,
};

// Result words of the ZooKeeper operations.
constexpr RyxResult RYX_ERR_ZK_NO_NODE = common::MakeResult(common::RESULT_FAMILY_COMMON, 22);          // 2000045
constexpr RyxResult RYX_ERR_ZK_TIMEOUT = common::MakeResult(common::RESULT_FAMILY_COMMON, 23);          // 2000047
constexpr RyxResult RYX_ERR_ZK_CONNECTION_LOSS = common::MakeResult(common::RESULT_FAMILY_COMMON, 24);  // 2000049
constexpr RyxResult RYX_ERR_ZK_SSL = common::MakeResult(common::RESULT_FAMILY_COMMON, 25);              // 2000051
constexpr RyxResult RYX_ERR_ZK_SESSION_EXPIRED = common::MakeResult(common::RESULT_FAMILY_COMMON, 26);  // 2000053
constexpr RyxResult RYX_ERR_ZK_OTHER = common::MakeResult(common::RESULT_FAMILY_COMMON, 27);            // 2000055

using MetaStatusMap = std::map<std::string, common::MetaNodeStatus>;
using MetaStatusList = std::vector<std::pair<std::string, common::MetaNodeStatus>>;

class ClusterZKAdapter : public common::Referable {
public:
    ~ClusterZKAdapter() override;

    // --- Instance and session ------------------------------------------------
    // The image's adapter; the role of the first call stays.
    static Ref<ClusterZKAdapter> GetInstance(NodeRole role);
    // Opens (or adopts) the process session; 0 also when one is held.
    RyxResult ClusterZKAdapterInit(int sessionTimeout);
    RyxResult ClusterZKCheckAvailable() const;
    // Closes the session only while it is still the process's current one;
    // a copy another image already closed is just forgotten.
    RyxResult ClusterZKClose() const;
    RyxResult ClusterZKMakeDir() const;
    // RYX_HOME/quarn/<version>/<binary type>/lib/common/ resolved, or "".
    static std::string GetRyxLibPath();
    NodeRole Role() const { return mNodeRole; }
    // The access list of every node the adapter creates: all rights for the
    // authenticated creator and read for anyone under ZooKeeper security,
    // the open list without it (there is no identity to grant).
    static const ACL_vector *NodeAcl(bool zkSecurity);

    // --- Node and memory records ---------------------------------------------
    RyxResult ClusterZKGetNodeInfo(uint32_t nodeId, NodeInfo &info) const;
    RyxResult ClusterZKGetMemInfo(uint32_t nodeId, NodeInfo &info) const;
    RyxResult ClusterZKGetNodeList(std::set<uint32_t> &nodeIds) const;
    static int32_t ConvertTimestamp(uint64_t seconds, std::string &text);

    // --- Election nodes and meta mutex ---------------------------------------
    static RyxResult ZKTryBecomeMetaElectionLeader(const Ref<common::MetaNodeInfo> &metaNode, bool &created);
    static RyxResult ZKTryDeleteMetaElectionLeader();
    static RyxResult ZKCreateMetaElectionFollower(const Ref<common::MetaNodeInfo> &metaNode);
    static RyxResult ZKTryDeleteMetaElectionFollower(const std::string &path);
    static RyxResult ZKWaitAndCreateMetaMutex();
    static RyxResult ZKReleaseMetaMutex();
    static RyxResult ZKElectionOperate(const Ref<common::MetaNodeInfo> &metaNode);

    // --- Status nodes ---------------------------------------------------------
    static RyxResult ZKGetAllStatusNode(String_vector &children);
    static RyxResult ZKClearAllStatusNode();
    static RyxResult ZKCreateStatus(const MetaStatusMap &nodes);
    static RyxResult ZKClearAndCreateStatusDynamic(const Ref<common::MetaNodeInfo> &metaNode);
    static RyxResult ZKSetStatus(const std::string &nodeAddress, common::MetaNodeStatus status);
    static RyxResult ZKGetNodeWithStatusList(MetaStatusList &list);
    static RyxResult PutMetaIntoContainer(std::string &text, const std::string &separator, MetaStatusMap &nodes);

    // --- Watchers and leader discovery ---------------------------------------
    static RyxResult ZKGetAndUpdateMetaLeaderInfo(const Ref<common::MetaNodeInfo> &metaNode);
    static RyxResult ZKUpdateMemoryInformation(const std::string &nodeAddress, common::MetaNodeStatus status,
                                               bool allNodes);
    static RyxResult ZKRegisterWatcher(bool leaderOnly);
    static RyxResult ZKCheckAndMarkFollowerBroken(const Ref<common::MetaNodeInfo> &metaNode, String_vector &followers);
    static void MetaNodeLeaderWatchFunc(zhandle_t *zh, int type, int state, const char *path, void *context);
    static void MetaNodeStatusWatchFunc(zhandle_t *zh, int type, int state, const char *path, void *context);
    static void MetaNodeFollowerWatchFunc(zhandle_t *zh, int type, int state, const char *path, void *context);

    static inline const std::string mMetaPath = "/meta";
    static inline const std::string mMetaElectionPath = "/meta/election";
    static inline const std::string mMetaLeaderPath = "/meta/election/leader_info";
    static inline const std::string mMetaFollowerPath = "/meta/election/follower_info";
    static inline const std::string mMetaStatusPath = "/meta/status";
    static inline const std::string mMetaMutexPath = "/meta/mutex";

    static std::recursive_mutex mZKHandleLock;
    static std::mutex mInstanceLock;
    static Ref<ClusterZKAdapter> mInstance;
    // The watchers act only while set; cleared once at an orderly stop.
    static std::atomic<bool> isRunning;

private:
    explicit ClusterZKAdapter(NodeRole role);

    Ref<common::Configuration> mConf;
    NodeRole mNodeRole;
    std::string mRootPath = "/";
    std::string mNodePath = "/mf/node";
    std::string mCapacityPath = "/mf/capacity";
};

}  // namespace ryx::cluster
