// The per-path submit and harvest threads of the NVMe file swapper.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tierswap/src/filesystem/aio_ops.h"
#include "tierswap/src/filesystem/nvme_file_swapper.h"
#include "tierswap/src/tierswap_log.h"

namespace ryx::tierswap {

namespace {
constexpr uint32_t MAX_ALLOC_RETRIES = 3;
constexpr long HARVEST_BATCH = 16;
constexpr long HARVEST_WAIT_NS = 128000000;
constexpr useconds_t THROTTLE_POLL_US = 16;

bool PinToCpu(int16_t cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
        CPU_SET(cpu, &set);
    }
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// A write past the file-size limit must fail with EFBIG on this thread, not
// end the whole process with SIGXFSZ.
void BlockFileSizeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Out of space on the path's file system (or past the file-size limit): the
// data already there is fine.
bool IsSpaceError(int err)
{
    return err == ENOSPC || err == EFBIG || err == EDQUOT;
}

// Counts a started thread when its start-up ends, whichever way it ends.
struct StartSignal {
    std::atomic<uint16_t> &counter;
    bool done = false;
    void Signal()
    {
        if (!done) {
            done = true;
            counter.fetch_add(1);
        }
    }
    ~StartSignal() { Signal(); }
};
}  // namespace

const char *TsIoTypeName(uint8_t ioType)
{
    static const char *const NAMES[] = {"read", "write", "alloc_write", "alloc", "delete"};
    return ioType <= TS_IO_DELETE ? NAMES[ioType] : "";
}

void NVMeFileSwapper::Complete(NVMeFileSwapTask *task, int8_t status, bool isAlloc)
{
    _swap_completion_ctx_ rec{};
    rec.buckId = task->buckId.Whole();
    rec.usrCtx = task->usrCtx;
    rec.data = isAlloc ? 0 : task->buffer;
    rec.size = isAlloc ? 0 : task->length;
    rec.nsId = task->buckId.NsId();
    rec.status = status;
    rec.ioType = isAlloc ? static_cast<uint8_t>(TS_IO_ALLOC) : task->ioType;
    mTaskPool.Return(task);
    if (mCompletionHandler) {
        mCompletionHandler(rec);
    }
}

void NVMeFileSwapper::Abandon(NVMeFileSwapTask *task, int8_t status)
{
    if (task->ioType == TS_IO_DELETE) {
        mTaskPool.Return(task);
        return;
    }
    Complete(task, status, task->ioType == TS_IO_ALLOC);
}

int32_t NVMeFileSwapper::RemoveBadSwapQueue(uint16_t pathIdx)
{
    std::unique_lock<std::shared_mutex> pathLock(mPathLock);
    if (!mBadPaths.insert(pathIdx).second) {
        return -11;
    }
    TS_LOG_W("thread NO." << pathIdx << " device error");
    // The path's threads keep running: reads of what it holds are still
    // tried, while new buckets and writes go elsewhere.
    auto it = std::find(mQueuesInService.begin(), mQueuesInService.end(), pathIdx);
    if (it != mQueuesInService.end()) {
        mQueuesInService.erase(it);
    }
    return 0;
}

void NVMeFileSwapper::MarkPathFull(uint16_t pathIdx, int err)
{
    std::unique_lock<std::shared_mutex> pathLock(mPathLock);
    if (mFullPaths.insert(pathIdx).second) {
        TS_LOG_W("thread NO." << pathIdx << " out of space (" << std::strerror(err)
                              << "), no new buckets until one is removed");
    }
}

void NVMeFileSwapper::ClearPathFull(uint16_t pathIdx)
{
    {
        // Every removal passes here: the write side only when there is something to clear.
        std::shared_lock<std::shared_mutex> readLock(mPathLock);
        if (mFullPaths.count(pathIdx) == 0) {
            return;
        }
    }
    std::unique_lock<std::shared_mutex> pathLock(mPathLock);
    if (mFullPaths.erase(pathIdx) > 0) {
        TS_LOG_I("thread NO." << pathIdx << " takes new buckets again");
    }
}

void NVMeFileSwapper::SwapThreadFunc(uint16_t index, int16_t cpu)
{
    StartSignal started{mThreadStartCounter};
    BlockFileSizeSignal();
    if (cpu != -1 && !PinToCpu(cpu)) {
        TS_LOG_W("Failed to bind swap thread " << index << " << to cpu " << cpu);
    }
    std::string threadName = "tierswap" + std::to_string(index);
    pthread_setname_np(pthread_self(), threadName.c_str());
    TS_LOG_I("Thread NO." << index << " started for swapper [" << mName << "], cpuId " << cpu
                          << ", handling requests for queue" << index << " and path "
                          << (mFileManager ? mFileManager->FolderOfPath(index) : std::string()));
    TsRef<LevelFileGroup> group = mFileManager ? mFileManager->Group(index) : TsRef<LevelFileGroup>();
    TsRef<FileSwapQueue> queue;
    {
        std::unique_lock<std::shared_mutex> pathLock(mPathLock);
        if (index < mQueues.size()) {
            queue = mQueues[index];
        }
        if (group && queue) {
            mQueuesInService.push_back(index);
        }
    }
    if (!group || !queue) {
        TS_LOG_E("Allocator or queue is nullptr, thread exiting");
        return;
    }
    started.Signal();

    // Failed allocations wait here, not in the queue: this thread is the
    // queue's only consumer and must never wait for room in it.
    std::vector<NVMeFileSwapTask *> retries;
    while (!queue->StopRequested()) {
        NVMeFileSwapTask *task = nullptr;
        if (!retries.empty()) {
            task = retries.front();
            retries.erase(retries.begin());
        } else if (!queue->Pop(task, true)) {
            break;
        }
        if (task == nullptr) {
            TS_LOG_E("Task dequeued is null");
            continue;
        }
        ProcessTask(index, task, *group, *queue, retries);
    }
    // Nothing may be left without its completion: what is still queued or
    // waiting for a retry is reported as not submitted.
    std::vector<NVMeFileSwapTask *> rest = queue->Close();
    rest.insert(rest.begin(), retries.begin(), retries.end());
    for (NVMeFileSwapTask *task : rest) {
        if (task != nullptr) {
            Abandon(task, TS_ERR_PATH_DOWN);
        }
    }
    TS_LOG_W("Thread NO." << index << " for io submission of swapper [" << mName << "] exiting");
}

void NVMeFileSwapper::ProcessTask(uint16_t index, NVMeFileSwapTask *task, LevelFileGroup &group, FileSwapQueue &queue,
                                  std::vector<NVMeFileSwapTask *> &retries)
{
    std::atomic<uint64_t> &inFlight = mInFlight[index];
    while (inFlight.load(std::memory_order_acquire) >= mFlyLimit) {
        if (queue.StopRequested()) {
            Abandon(task, TS_ERR_PATH_DOWN);
            return;
        }
        usleep(THROTTLE_POLL_US);
    }
    // After a device error nothing more is written to the path.
    bool writes = task->ioType == TS_IO_WRITE || task->ioType == TS_IO_ALLOC_WRITE || task->ioType == TS_IO_ALLOC;
    if (writes && IsPathDown(index)) {
        Complete(task, TS_ERR_PATH_DOWN, task->ioType == TS_IO_ALLOC);
        return;
    }
    int32_t fd = -1;
    switch (task->ioType) {
        case TS_IO_READ:
        case TS_IO_WRITE: {
            uint16_t fileIdx = task->buckId.FileIndex();
            if (fileIdx >= group.Fds().size()) {
                TS_LOG_E("Failed to get file description for bucketId " << task->buckId.Whole());
                Complete(task, 1);
                return;
            }
            fd = group.Fds()[fileIdx];
            break;
        }
        case TS_IO_ALLOC_WRITE:
        case TS_IO_ALLOC: {
            bool isWrite = task->ioType == TS_IO_ALLOC_WRITE;
            if (!group.AllocWholeBuck(task->buckId, fd)) {
                TS_LOG_E((isWrite ? "Failed to write bucket as fail to alloc bucket." : "Failed to alloc bucket."));
                if (task->retryCount < MAX_ALLOC_RETRIES) {
                    ++task->retryCount;
                    retries.push_back(task);
                } else {
                    Complete(task, 1, !isWrite);
                }
                return;
            }
            if (mNsManager.AddBucket(task->buckId.Whole()) != 0) {
                // The namespace went away meanwhile: keep no bucket nobody could release.
                group.FreeWholeBuck(task->buckId);
                Complete(task, 1, !isWrite);
                return;
            }
            if (!isWrite) {
                TS_LOG_D("alloc buckId " << FBIdToString(task->buckId) << ", usrCtx " << task->usrCtx);
                Complete(task, ValidateBucketId(task->buckId) == 0 ? 0 : 1, true);
                return;
            }
            break;
        }
        case TS_IO_DELETE:
            TS_LOG_D("remove buckId " << FBIdToString(task->buckId) << ", usrCtx " << task->usrCtx);
            // Only a bucket recorded as used is freed: a second release of
            // the same id must not hand the bucket out twice.
            if (mNsManager.RemoveBucket(task->buckId.Whole()) && group.FreeWholeBuck(task->buckId)) {
                // The freed bucket is the next one handed out, and its blocks
                // are already on the disk.
                ClearPathFull(index);
            }
            mTaskPool.Return(task);
            return;
        default:
            break;
    }
    SubmitIo(index, task, fd, queue);
}

void NVMeFileSwapper::SubmitIo(uint16_t index, NVMeFileSwapTask *task, int32_t fd, FileSwapQueue &queue)
{
    TS_LOG_D(TsIoTypeName(task->ioType) << " buckId " << FBIdToString(task->buckId) << ", usrCtx " << task->usrCtx
                                        << " offset " << task->offset);
    if (task->ioType > TS_IO_DELETE) {
        TS_LOG_E("failed to get opcode, index is not less than the array length. index: "
                 << static_cast<uint32_t>(task->ioType));
        Complete(task, 1);
        return;
    }
    struct iocb cb;
    uint64_t offset = task->offset + static_cast<uint64_t>(mBuckBytes) * task->buckId.BucketIndex();
    void *buffer = reinterpret_cast<void *>(task->buffer);
    if (task->ioType == TS_IO_READ) {
        io_prep_pread(&cb, fd, buffer, task->length, static_cast<long long>(offset));
    } else {
        io_prep_pwrite(&cb, fd, buffer, task->length, static_cast<long long>(offset));
    }
    cb.data = task;
    struct iocb *cbs[1] = {&cb};
    std::atomic<uint64_t> &inFlight = mInFlight[index];
    while (true) {
        // Counted before the submission so the harvest never counts below
        // zero, and in the order the harvest thread's idle flag is read in.
        inFlight.fetch_add(1, std::memory_order_seq_cst);
        int r = gTsAioOps.submit(mAioCtx[index], 1, cbs);
        if (r >= 0) {
            // Whatever is already done completes here, without a hop to the harvest thread.
            struct io_event events[HARVEST_BATCH];
            struct timespec now {
                0, 0
            };
            int n = gTsAioOps.getevents(mAioCtx[index], 0, HARVEST_BATCH, events, &now);
            if (n > 0) {
                HandleEvents(inFlight, events, n);
            }
            if (inFlight.load(std::memory_order_seq_cst) > 0) {
                WakeIdleHarvest(mHarvestIdle[index]);
            }
            return;
        }
        inFlight.fetch_sub(1, std::memory_order_acq_rel);
        if (r == -EAGAIN && !queue.StopRequested()) {
            // Back-pressure of a full context, not a device error.
            usleep(THROTTLE_POLL_US);
            continue;
        }
        if (IsSpaceError(-r)) {
            MarkPathFull(index, -r);
            Complete(task, 1);
            return;
        }
        if (r != -EAGAIN) {
            RemoveBadSwapQueue(task->buckId.PathIndex());
            TS_LOG_E("failed to submit io errno " << std::strerror(-r) << ", result " << r << "index "
                                                  << task->buckId.PathIndex());
        }
        Complete(task, TS_ERR_PATH_DOWN);
        return;
    }
}

void NVMeFileSwapper::HandleEvents(std::atomic<uint64_t> &inFlight, const struct io_event *events, int n)
{
    for (int i = 0; i < n; ++i) {
        if (events[i].data == &HARVEST_WAKE) {
            continue;
        }
        auto *task = static_cast<NVMeFileSwapTask *>(events[i].data);
        if (task == nullptr) {
            TS_LOG_E("Task is null when loop until stop, it's a unreachable path");
            continue;
        }
        long res = static_cast<long>(events[i].res);
        bool failed = static_cast<uint64_t>(events[i].res) > mBuckBytes || events[i].res2 != 0;
        uint16_t pathIdx = task->buckId.PathIndex();
        inFlight.fetch_sub(1, std::memory_order_acq_rel);
        // The path's state changes before the completion, so a caller
        // that sees the failure also sees its effect.
        if (failed && res < 0 && events[i].res2 == 0 && IsSpaceError(static_cast<int>(-res))) {
            MarkPathFull(pathIdx, static_cast<int>(-res));
        } else if (failed) {
            RemoveBadSwapQueue(pathIdx);
        }
        Complete(task, res == static_cast<long>(task->length) ? 0 : 1);
    }
}

void NVMeFileSwapper::WakeIdleHarvest(HarvestIdle &idle)
{
    if (idle.sleeping.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(idle.mutex);
        idle.cond.notify_one();
    }
}

void NVMeFileSwapper::SwapCbThreadFunc(uint16_t index, int16_t cpu)
{
    StartSignal started{mThreadStartCounter};
    BlockFileSizeSignal();
    if (index >= GoodPathCount() || index >= mInFlightCount || index >= mAioCtx.size()) {
        TS_LOG_E("Invalid thread index as it '" << index << "' is >= '" << GoodPathCount() << "' or '" << mInFlightCount
                                                << "', thread exiting");
        return;
    }
    if (cpu != -1 && !PinToCpu(cpu)) {
        TS_LOG_W("Failed to bind swap callback thread " << index << " << to cpu " << cpu);
    }
    std::string threadName = "tierswapHav" + std::to_string(index);
    pthread_setname_np(pthread_self(), threadName.c_str());
    TS_LOG_I("Thread NO." << index << " started for swapper [" << mName << "], cpuId " << cpu
                          << ", handling io completion for queue" << index);
    io_context_t ctx = mAioCtx[index];
    std::atomic<uint64_t> &inFlight = mInFlight[index];
    HarvestIdle &idle = mHarvestIdle[index];
    started.Signal();

    struct io_event events[HARVEST_BATCH];
    while (true) {
        // After the submit threads have ended, deliver what is still in flight.
        bool stopping = mHarvestStop.load(std::memory_order_acquire);
        if (stopping && inFlight.load(std::memory_order_acquire) == 0) {
            break;
        }
        if (!stopping && inFlight.load(std::memory_order_seq_cst) == 0) {
            // Announced before the last look at the count: a submission
            // left outstanding after that look sees it and wakes us.
            std::unique_lock<std::mutex> lock(idle.mutex);
            idle.sleeping.store(true, std::memory_order_seq_cst);
            idle.cond.wait_for(lock, std::chrono::nanoseconds(HARVEST_WAIT_NS), [&] {
                return inFlight.load(std::memory_order_seq_cst) > 0 || mHarvestStop.load(std::memory_order_acquire);
            });
            idle.sleeping.store(false, std::memory_order_relaxed);
            continue;
        }
        struct timespec timeout {
            0, HARVEST_WAIT_NS
        };
        int n = gTsAioOps.getevents(ctx, 1, HARVEST_BATCH, events, &timeout);
        if (n < 1) {
            if (stopping && n < 0 && n != -EINTR) {
                break;  // the context is unusable: nothing more will arrive
            }
            continue;
        }
        HandleEvents(inFlight, events, n);
    }
    TS_LOG_I("Thread NO." << index << " for io harvesting of swapper [" << mName << "] exiting");
}

}  // namespace ryx::tierswap
