// The shuffle server core inside the node daemon: application registration,
// namespaces, the check of registered applications against the metadata
// leader, and the local blobs a map task writes into and commits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/configuration.h"
#include "common/util/periodic_manager.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/server/shuffle/aggregate_task.h"
#include "quarn/server/shuffle/aggregator.h"
#include "quarn/server/shuffle/app_cleaner.h"
#include "quarn/server/shuffle/blob_manager.h"
#include "quarn/server/shuffle/blob_swap_handler.h"

namespace ryx::common {
class UidGenerator;
}

namespace ryx::quarn {

class ShuffleServer : public common::Referable {
public:
    static constexpr uint32_t MAX_TASK_LOCAL_BLOBS = 10;
    static constexpr uint64_t MAX_LOCAL_BLOB_SIZE = 0x8014000;
    static constexpr uint32_t LOCAL_BLOB_ALLOC_FLAGS = 16;
    static constexpr uint32_t AGGREGATOR_MAX_THREADS = 20;
    static constexpr uint32_t AGGREGATE_QUEUE_CAPACITY = 2000;
    static constexpr int32_t DEFAULT_AGGREGATOR_CORE_THREADS = 4;
    // A check sooner than this after the previous one is skipped unless forced.
    static constexpr int64_t APP_CHECK_INTERVAL_NS = 9999999;
    // The periodic check counts 0..29; at 0 the node's namespaces join the check.
    static constexpr uint32_t APP_CHECK_ROUNDS = 30;

    ShuffleServer() = default;
    ~ShuffleServer() override = default;

    // Registers the application once: its namespace (with the token when
    // isolated) and its record. 0, 2100025 or 2000057.
    uint32_t AppRegister(const std::string &appId, bool freeMemory, const std::string &token);
    uint32_t AppUnregister(const std::string &appId, const std::string &text);
    // Asks the leader which of the registered applications (and, every 30th
    // periodic round, of the node's namespaces) it no longer knows, and
    // queues one clean task for those. Skipped within 10 ms of the previous
    // check unless forced.
    static void CheckApplications(const common::Ref<BlobManager> &blobManager, bool force);
    // Records now as the last check (the cleaners' set-up starts the clock).
    static void SetLastAppCheckTime(int64_t nowNs);
    // The monotonic clock of the check, in ns.
    static int64_t AppCheckClockNs();
    // The node's namespaces except "default"; true when there is one.
    static bool GetNamespaceList(std::vector<std::string> &names);
    // True when the application is unknown.
    bool MarkTaskFailure(const std::string &appId, uint32_t shuffleId, uint32_t taskId);

    uint32_t CheckLocalBlobRequest(const LocalBlobGetRequest &request);
    uint32_t CheckLocalBlobCapacity(const LocalBlobGetRequest &request, LocalBlob &answer);
    uint32_t GetLocalBlob(const LocalBlobGetRequest &request, const common::Ref<LocalBlob> &answer);
    uint32_t CommitLocalBlob(const LocalBlobCommitRequest &request, const BlobManager::ContextPtr &context);

    // What the server's set-up fills in; tests fill it themselves.
    struct TestAccess {
        // The values the configuration step gives, the registry's defaults.
        static void Configure(ShuffleServer &s, bool isolation)
        {
            s.mLocalBlobLimit = MAX_TASK_LOCAL_BLOBS;
            s.mAggregatorCoreThreads = DEFAULT_AGGREGATOR_CORE_THREADS;
            s.mAggregatorMaxThreads = AGGREGATOR_MAX_THREADS;
            s.mAggregateQueueCapacity = AGGREGATE_QUEUE_CAPACITY;
            s.mMetaTimeout = 0;
            s.mIsolation = isolation;
        }
        static void SetIsolation(ShuffleServer &s, bool on) { s.mIsolation = on; }
        static void SetBlobManager(ShuffleServer &s, common::Ref<BlobManager> m) { s.mBlobManager = std::move(m); }
        static void SetQueues(ShuffleServer &s, common::Ref<AggregateTaskQueue> normal,
                              common::Ref<AggregateTaskQueue> quick)
        {
            s.mAggregateTaskQueue = std::move(normal);
            s.mAggregateTaskQueueForQuick = std::move(quick);
        }
        static void SetAggregator(ShuffleServer &s, common::Ref<Aggregator> a) { s.mAggregator = std::move(a); }
        static void SetIdGen(common::Ref<common::UidGenerator> gen);
        static void SetMetaEngine(common::Ref<ShuffleMetaRPCEngine> engine)
        {
            ShuffleMetaRPCEngine::gShuffleMetaRPCEngine = std::move(engine);
        }
        static void SetAppCleanService(common::Ref<ApplicationCleanService> service)
        {
            gAppCleanService = std::move(service);
        }
        // A clock of the test's own; nullptr restores the monotonic one.
        static void SetAppCheckClock(int64_t (*clock)()) { gAppCheckClock.store(clock); }
        static void SetAppCheckCounter(uint32_t counter) { gAppCheckCounter.store(counter); }
    };

    // Process-wide handles; the server's set-up creates them. The metadata
    // leader's client is ShuffleMetaRPCEngine::gShuffleMetaRPCEngine.
    static common::Ref<common::UidGenerator> gIdGen;
    static inline common::Ref<ApplicationCleanService> gAppCleanService;
    static inline common::Ref<BlobSwapHandle> mBlobSwapHandle;
    // The periodic check's round, 0..29; written by the periodic thread only.
    static inline std::atomic<uint32_t> gAppCheckCounter{0};

private:
    uint32_t CheckToken(const std::string &ns, const std::string &token);
    static void QueueCleanTask(const common::Ref<BlobManager> &blobManager, std::vector<std::string> &&appIds);

    // At their construction values; the set-up gives the configured ones.
    common::Ref<common::Configuration> mConf;
    uint32_t mLocalBlobLimit = 0;
    common::Ref<BlobManager> mBlobManager;
    int32_t mAggregatorCoreThreads = 1;
    uint32_t mAggregatorMaxThreads = 1;
    uint32_t mAggregateQueueCapacity = 2100;
    common::Ref<AggregateTaskQueue> mAggregateTaskQueue;
    common::Ref<Aggregator> mAggregator;
    common::Ref<AggregateTaskQueue> mAggregateTaskQueueForQuick;
    common::Ref<Aggregator> mAggregatorForQuick;
    int64_t mMetaTimeout = -1;
    uint32_t mNodeId = UINT32_MAX;
    std::string mHostName;
    common::Ref<common::PeriodicManager> mPeriodicManager;
    bool mIsolation = true;

    // Serialises registrations of all servers of the process.
    static inline std::mutex gRegisterLock;
    // The last check's time; the lock is held only to compare and store it.
    static inline std::mutex gAppCheckTimeLock;
    static inline int64_t gLastAppCheckTime = 0;
    static inline std::atomic<int64_t (*)()> gAppCheckClock{nullptr};
};

}  // namespace ryx::quarn
