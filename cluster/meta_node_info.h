// What this process knows of the metadata election: its own role, whether
// its metadata service is ready, the current leader and the status of every
// meta node. One record per image, made on first use; users read and write
// the members directly under the locks named beside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::common {

enum MetaNodeRole : int32_t {
    LOOKING = 0,
    LEADER = 1,
    FOLLOWER = 2,
};

// Written into ZooKeeper as decimal text; 0 means no status.
enum MetaNodeStatus : int32_t {
    STARTING = 1,
    RUNNING = 2,
    BROKEN = 3,
};

class MetaNodeInfo : public Referable {
public:
    MetaNodeInfo() = default;
    ~MetaNodeInfo() override = default;

    // The process-wide record; empty only when memory is short (a later call
    // tries again).
    static Ref<MetaNodeInfo> GetInstance();

    std::atomic<MetaNodeRole> mRole{LOOKING};              // atomic exchange and load
    std::atomic<int32_t> mServiceReady{0};                 // 1 once the metadata service may serve
    std::string mLeaderIp;                                 // mLeaderLock
    std::string mLocalIp;                                  // written once before the election threads start
    std::map<std::string, MetaNodeStatus> mNodeStatusMap;  // mStatusLock
    std::shared_mutex mLeaderLock;
    std::shared_mutex mStatusLock;

    static Ref<MetaNodeInfo> metaInstance;
    static std::mutex mMutex;
};

}  // namespace ryx::common
