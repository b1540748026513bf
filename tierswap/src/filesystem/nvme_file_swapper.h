// The swapper that moves buffers into buckets of level files below one or
// more swap paths and back, through Linux AIO. Per good path: one queue,
// one submit thread ("tierswap<p>"), one harvest thread ("tierswapHav<p>")
// and one AIO context, so a failing disk takes only its own path out.
//
// A write that finds no space (ENOSPC, EFBIG, EDQUOT) fails with status 1
// and marks its path full: no new buckets go there until a removal frees
// one. A device error takes the path out of new allocations and writes for
// good; reads of what it holds are still attempted.
//
// Life cycle (host thread, life-cycle mutex): Initialize -> Start -> Stop ->
// UnInitialize; Initialize again starts afresh. The asynchronous operations
// may be called from any thread while the swapper runs; each accepted
// request except a removal completes exactly once through the completion
// handler, on an engine thread.
#pragma once

#include <libaio.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tierswap/src/filesystem/level_file_manager.h"
#include "tierswap/src/filesystem/nvme_file_swap_task.h"
#include "tierswap/src/namespace_manager.h"
#include "tierswap/src/tier_swapper.h"
#include "tierswap/src/ts_obj_pool.h"

namespace ryx::tierswap {

class NVMeFileSwapper : public TierSwapper {
public:
    static constexpr unsigned AIO_CONTEXT_EVENTS = 256;
    // Marks the empty read that wakes a harvest thread at stop.
    static inline char HARVEST_WAKE = 0;

    explicit NVMeFileSwapper(const std::string &name);
    ~NVMeFileSwapper() override;

    int32_t Initialize(const _ts_option_ &options) override;
    int32_t UnInitialize() override;
    int32_t Start() override;
    int32_t Stop() override;
    int32_t CreateNamespace(const std::string &name, uint16_t &id) override;
    int32_t RemoveNamespace(const std::string &name) override;
    int32_t AsyncAlloc(uint16_t nsId, uint64_t usrCtx, uint32_t capacity) override;
    int32_t AsyncWrite(uint16_t nsId, uint64_t usrCtx, uint64_t data, uint32_t size) override;
    int32_t AsyncWrite2(uint64_t buckId, uint64_t usrCtx, uint32_t offset, uint64_t data, uint32_t size) override;
    int32_t AsyncRead(uint64_t buckId, uint64_t usrCtx, uint64_t data, uint32_t size) override;
    int32_t AsyncRemove(uint64_t buckId, uint64_t usrCtx) override;
    const std::string &GetFilePath(uint64_t buckId) override;
    uint64_t GetFileOffset(uint64_t buckId) override;
    std::string ToString() override;

    int32_t ValidateBucketId(FBId id);
    // The path, file and bucket of an id exist.
    int32_t ValidatePlace(FBId id);
    // The namespace and place of an existing bucket; for a write also that
    // its path has had no device error.
    int32_t CheckExistingId(FBId id, bool forWrite = true);
    // 0; -3 path index or null task; -13 no queue; -12 the queue is closed.
    int32_t SubmitTask(uint16_t pathIdx, NVMeFileSwapTask *task, bool front);
    // Takes a path out of new allocations and writes after a device error:
    // 0; -11 already out.
    int32_t RemoveBadSwapQueue(uint16_t pathIdx);

    // For tests: the path indexes in service, in the order their threads started.
    std::vector<uint16_t> QueuesInService();
    // For tests: the paths marked full, in index order.
    std::vector<uint16_t> FullPaths();

private:
    int32_t ValidateOptions();
    int32_t InitFileManager();
    int32_t InitQueueAndAio();
    void ReleaseQueuesAndAio();
    static void DestroyContexts(const std::vector<io_context_t> &contexts);
    void StopThreadsLocked();
    void WakeHarvestThreads();
    bool IsRunning() const { return mStarted.load(std::memory_order_acquire); }
    uint16_t GoodPathCount() const;

    void SwapThreadFunc(uint16_t index, int16_t cpu);
    void SwapCbThreadFunc(uint16_t index, int16_t cpu);
    // One task on the submit thread of a path.
    void ProcessTask(uint16_t index, NVMeFileSwapTask *task, LevelFileGroup &group, FileSwapQueue &queue,
                     std::vector<NVMeFileSwapTask *> &retries);
    void SubmitIo(uint16_t index, NVMeFileSwapTask *task, int32_t fd, FileSwapQueue &queue);
    // Where a path's harvest thread sleeps while nothing of the path is in flight.
    struct HarvestIdle {
        std::mutex mutex;
        std::condition_variable cond;
        std::atomic<bool> sleeping{false};
    };
    void WakeIdleHarvest(HarvestIdle &idle);
    // Completes the requests of the events taken from a path's context.
    void HandleEvents(std::atomic<uint64_t> &inFlight, const struct io_event *events, int n);
    // Gives the task back and calls the handler with the record for it.
    void Complete(NVMeFileSwapTask *task, int8_t status, bool isAlloc = false);
    // A task that is never submitted, as its type ends: a removal answers
    // nobody (its context need not be a caller's), the others complete
    // with status.
    void Abandon(NVMeFileSwapTask *task, int8_t status);

    bool TakeTask(NVMeFileSwapTask *&task);
    int32_t QueueTask(NVMeFileSwapTask *task, uint16_t pathIdx, const char *what);
    int32_t QueueNewBucket(uint16_t nsId, uint8_t ioType, uint64_t usrCtx, uint64_t data, uint32_t length);
    int32_t ChoosePath(uint16_t &pathIdx, const char *what);
    bool IsPathDown(uint16_t pathIdx);
    void MarkPathFull(uint16_t pathIdx, int err);
    void ClearPathFull(uint16_t pathIdx);

    TsRef<LevelFileManager> mFileManager;
    std::vector<TsRef<FileSwapQueue>> mQueues;
    std::vector<uint16_t> mQueuesInService;
    std::set<uint16_t> mBadPaths;
    std::set<uint16_t> mFullPaths;  // under the path lock, like the two above
    NamespaceManager mNsManager;
    std::atomic<uint32_t> mRoundRobin{0};
    TsObjPool<NVMeFileSwapTask> mTaskPool;
    std::unique_ptr<std::atomic<uint64_t>[]> mInFlight;
    std::unique_ptr<HarvestIdle[]> mHarvestIdle;
    uint16_t mInFlightCount = 0;
    std::shared_mutex mPathLock;
    std::vector<io_context_t> mAioCtx;
    std::mutex mLifeMutex;
    std::atomic<bool> mInitialized{false};
    std::vector<std::thread> mSubmitThreads;
    std::vector<std::thread> mHarvestThreads;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mHarvestStop{false};
    std::atomic<uint16_t> mThreadStartCounter{0};
    bool mStopped = false;  // stopped since the last Initialize: Start is refused
    uint32_t mBuckBytes = 0;
    uint64_t mFlyLimit = 1;
};

}  // namespace ryx::tierswap
