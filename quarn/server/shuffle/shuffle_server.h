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
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/server/shuffle/aggregate_task.h"
#include "quarn/server/shuffle/aggregator.h"
#include "quarn/server/shuffle/app_cleaner.h"
#include "quarn/server/shuffle/background_services.h"
#include "quarn/server/shuffle/blob_manager.h"
#include "quarn/server/shuffle/blob_swap_handler.h"
#include "quarn/server/shuffle/broadcast_cache_info.h"
#include "quarn/server/shuffle/shuffle_gather_handler.h"

namespace ryx::common {
class UidGenerator;
}

namespace ryx::quarn {

// The key of a broadcast variable on this node: "<app>-<broadcast id>".
std::string GetBroadcastBlockKey(const std::string &appId, uint32_t broadcastId);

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
    static constexpr int32_t APP_CHECK_PERIOD_SECONDS = 10;
    // BLOB_CREATE serves only rotation-buffer blobs.
    static constexpr uint16_t ROTATION_BUFFER_FLAG = 4;
    static constexpr uint32_t BROADCAST_ALLOC_TRIES = 1000;
    // The pauses between allocation tries while the fabric is full.
    static constexpr uint32_t BLOB_CREATE_PAUSE_MS = 1;
    static constexpr uint32_t BROADCAST_ALLOC_PAUSE_MS = 10;

    ShuffleServer() = default;
    ~ShuffleServer() override;

    // ---- Life cycle ----
    // Configuration, the memory fabric, machine information, blob manager,
    // aggregators, background services, the leader's client, the gather and
    // swap handlers and the periodic check. The first failure ends it.
    uint32_t Initialize();
    // Aggregators, the five services, the periodic check: 0 or 1.
    uint32_t Start();
    // Aggregators, then the five services; the periodic check returns at once
    // from now on.
    void Stop();
    uint32_t InitializeConfiguration();
    uint32_t GetMachineInformation();
    uint32_t AggregatorInitialize();
    uint32_t BroadcastInitialize();
    uint32_t CleanerInitialize();
    // The periodic callback; arg is the server's process-lifetime record.
    static void PeriodicCheck(int fd, short events, void *arg);

    uint32_t NodeId() const { return mNodeId; }
    const std::string &HostName() const { return mHostName; }
    const common::Ref<BlobManager> &GetBlobManager() const { return mBlobManager; }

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

    // ---- Shuffle blobs ----
    // A rotation-buffer blob in the application's namespace, stored under
    // "<app>_<id>". Waits for memory while the application is registered and
    // deadlineMs (RyxRpcNowUs / 1000; 0 = none) has not passed: 2020019 after
    // the deadline, 2040065 when the application went; nothing is stored then.
    uint32_t BlobCreate(const std::string &appId, const std::string &bagName, uint64_t size, uint16_t flags,
                        const common::Ref<ShuffleBlob> &blob, const std::string &token, int64_t deadlineMs);
    // Queues one clean task for the ids (none for an empty list).
    uint32_t BlobBatchDelete(const std::string &appId, std::vector<common::Ref<ShuffleBlobId>> &&blobIds,
                             uint16_t flags, const std::string &token);
    // BLOB_BATCH_UPDATE through the leader's client.
    uint32_t UpdateBlobsMeta(const std::string &appId, uint32_t number,
                             const std::vector<common::Ref<ShuffleBlob>> &blobs,
                             common::Ref<ShuffleBlobStateIndexList> &states);
    // From the blob manager's cache, else from the leader (one lookup at a
    // time for the process).
    uint32_t GetBagId(const std::string &bagName, uint32_t partition, uint32_t shuffleNumber, uint8_t flag, int &bagId,
                      const std::string &appId);

    // ---- Broadcast blocks ----
    // All blocks or none: on a failure the blocks allocated so far are freed
    // and nothing is stored.
    uint32_t BroadcastBlockBatchCreate(const common::Ref<BroadcastBlockBatch> &batch,
                                       const common::Ref<BroadcastBlockInfo> &answer);
    // Answers the request itself, now or through the fetch task; answered
    // tells the caller it must send nothing more.
    uint32_t BroadcastBlockBatchFetch(const BlobManager::ContextPtr &ctx, const common::Ref<BroadcastVar> &request,
                                      bool &answered);
    // Under the broadcast-fetch mutex; firstReport is the first lookup's.
    uint32_t AddBroadcastVarTask(const BlobManager::ContextPtr &ctx, const common::Ref<BroadcastVar> &request,
                                 const common::Ref<BroadcastCacheInfo> &info, int firstReport, bool &answered);

    // What the periodic thread holds for the whole process: the server until
    // Stop, and whether Stop has run.
    struct PeriodicRecord {
        std::mutex mMutex;
        common::Ref<ShuffleServer> mServer;
        bool mStopped = false;
    };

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
        static void SetNodeId(ShuffleServer &s, uint32_t nodeId) { s.mNodeId = nodeId; }
        static PeriodicRecord *GetPeriodicRecord(ShuffleServer &s) { return s.mPeriodicRecord; }
        // Shortened in tests; the period of the application check and the
        // pauses of the allocation loops.
        static inline std::atomic<int32_t> gPeriodSeconds{APP_CHECK_PERIOD_SECONDS};
        static inline std::atomic<uint32_t> gBlobCreatePauseMs{BLOB_CREATE_PAUSE_MS};
        static inline std::atomic<uint32_t> gBroadcastPauseMs{BROADCAST_ALLOC_PAUSE_MS};
        // Runs once the requests of a fetch the fetch queue refused are
        // answered, still under the fetch mutex; tests hold the handler there.
        static inline std::atomic<void (*)()> gRefusedFetchAnswered{nullptr};
    };

    // Process-wide handles; the server's set-up creates them. The metadata
    // leader's client is ShuffleMetaRPCEngine::gShuffleMetaRPCEngine.
    static common::Ref<common::UidGenerator> gIdGen;
    static inline common::Ref<ApplicationCleanService> gAppCleanService;
    static inline common::Ref<BlobSwapHandle> mBlobSwapHandle;
    static inline common::Ref<BroadcastCleanService> gBroadcastCleanService;
    static inline common::Ref<BroadcastVarFetchService> gBroadcastVarFetchService;
    static inline common::Ref<BlockFetchService> gBlockFetchService;
    static inline common::Ref<ShuffleBlobCleanService> gShuffleBlobCleanService;
    // Serialises the leader lookups of GetBagId.
    static inline std::mutex gBagIdLock;
    // Makes the second lookup of a fetch and the decision to start a task one step.
    static inline std::mutex gBroadcastFetchLock;
    // The periodic check's round, 0..29; written by the periodic thread only.
    static inline std::atomic<uint32_t> gAppCheckCounter{0};

private:
    uint32_t CheckToken(const std::string &ns, const std::string &token);
    static void QueueCleanTask(const common::Ref<BlobManager> &blobManager, std::vector<std::string> &&appIds);

    // At their construction values; the set-up gives the configured ones.
    common::Ref<common::Configuration> mConf;
    uint32_t mLocalBlobLimit = 0;
    common::Ref<BlobManager> mBlobManager;
    common::Ref<ShuffleGatherHandler> mShuffleGatherHandle;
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
    PeriodicRecord *mPeriodicRecord = nullptr;  // never freed: the periodic thread outlives the server

    // Serialises registrations of all servers of the process.
    static inline std::mutex gRegisterLock;
    // The last check's time; the lock is held only to compare and store it.
    static inline std::mutex gAppCheckTimeLock;
    static inline int64_t gLastAppCheckTime = 0;
    static inline std::atomic<int64_t (*)()> gAppCheckClock{nullptr};
};

}  // namespace ryx::quarn
