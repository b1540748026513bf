// The process-wide ZooKeeper adapter of the cluster. So far only the paths
// of the metadata election and status nodes, fixed at load.
#pragma once

#include <string>

namespace ryx::cluster {

class ClusterZKAdapter {
public:
    static inline const std::string mMetaPath = "/meta";
    static inline const std::string mMetaElectionPath = "/meta/election";
    static inline const std::string mMetaLeaderPath = "/meta/election/leader_info";
    static inline const std::string mMetaFollowerPath = "/meta/election/follower_info";
    static inline const std::string mMetaStatusPath = "/meta/status";
    static inline const std::string mMetaMutexPath = "/meta/mutex";
};

}  // namespace ryx::cluster
