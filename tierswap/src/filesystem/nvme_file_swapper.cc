// Life cycle and state text of the NVMe file swapper.
#include "tierswap/src/filesystem/nvme_file_swapper.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "tierswap/src/filesystem/aio_ops.h"
#include "tierswap/src/tierswap_log.h"

namespace ryx::tierswap {

namespace {
constexpr uint32_t DEFAULT_BUCK_SIZE_KB = 2048;
// Default for the per-path queue capacity, the task pool size and the per-thread in-flight AIO
// cap.
constexpr uint32_t DEFAULT_CAPACITY = 65536;
// Fixed file-manager settings used by InitFileManager: 32 files of 65536 MB per good path, plus
// the value for the reserved field.
constexpr uint32_t FILES_PER_PATH = 32;
constexpr uint32_t SINGLE_FILE_SIZE_MB = 65536;
constexpr uint32_t FILES_LAST_FIELD = 4096;
// A submit thread keeps polling its queue this long after its last request,
// so a caller issuing one request after another does not wake it each time.
// New buckets go to the paths in turn, so with two paths a caller at depth 1
// reaches each one only every other request (50 us let it fall asleep).
constexpr std::chrono::microseconds SUBMIT_IDLE_SPIN{200};
}  // namespace

NVMeFileSwapper::NVMeFileSwapper(const std::string &name) : TierSwapper(name)
{
    mOptions.buckSize = DEFAULT_BUCK_SIZE_KB;
    mOptions.swapQueueCapacityPerPath = DEFAULT_CAPACITY;
    // -1 start indexes make Start pass cpu -1 to every thread instead of start+i.
    mOptions.swapThreadCpuIdStartIndex = -1;
    mOptions.swapHarvestThreadCpuIdStartIndex = -1;
    mOptions.swapTaskObjectPoolSize = DEFAULT_CAPACITY;
    mOptions.maxAioFlyRequestCountPerThread = DEFAULT_CAPACITY;
}

NVMeFileSwapper::~NVMeFileSwapper()
{
    // Destroying a running swapper is not supported; still, never leave a
    // thread running on freed members (the clean thread calls back into us).
    std::lock_guard<std::mutex> lock(mLifeMutex);
    // mStarted is cleared before the threads are stopped so a concurrent reader of the flag stops
    // treating the swapper as running.
    mStarted.store(false);
    StopThreadsLocked();
    if (mNsManager.IsInitialized()) {
        mNsManager.UnInitialize();
    }
    ReleaseQueuesAndAio();
}

uint16_t NVMeFileSwapper::GoodPathCount() const
{
    // 0 until InitFileManager has created the manager.
    return mFileManager ? mFileManager->GoodPathCount() : 0;
}

int32_t NVMeFileSwapper::ValidateOptions()
{
    // A completion handler is required; without one, Initialize returns -3 before building
    // anything.
    if (!mCompletionHandler) {
        TS_LOG_E("Failed to initialize swapper " << mName << " as swap completion handler is nullptr");
        return -3;
    }
    return 0;
}

int32_t NVMeFileSwapper::Initialize(const _ts_option_ &options)
{
    std::lock_guard<std::mutex> lock(mLifeMutex);
    // An initialized swapper keeps its first options; the new ones are not applied.
    if (mInitialized.load()) {
        TS_LOG_I("NVMeFileSwapper " << mName << " is already initialized");
        return 0;
    }
    mOptions = options;
    // paths is a fixed char array. Forcing its last byte to '\0' keeps the log line and strnlen
    // inside the array even when the caller filled it completely.
    mOptions.paths[sizeof(mOptions.paths) - 1] = '\0';
    TS_LOG_I("Try to start nvme file swapper ["
             << mName << "] with options [paths: " << mOptions.paths << ", buck-size: " << mOptions.buckSize
             << " KB, swap-queue-capacity-per-path: " << mOptions.swapQueueCapacityPerPath
             << ", swap-thread-cpu-id-start-index: " << mOptions.swapThreadCpuIdStartIndex
             << ", swap-harvest-thread-cpu-id-start-index: " << mOptions.swapHarvestThreadCpuIdStartIndex
             << ", swap-task-object-pool-size: " << mOptions.swapTaskObjectPoolSize
             << ", max-aio-fly-request-count-per-thread: " << mOptions.maxAioFlyRequestCountPerThread << "]");
    int32_t ret = ValidateOptions();
    if (ret != 0) {
        return ret;
    }
    // A fresh run state, whatever an earlier run left.
    mStopped = false;
    mHarvestStop.store(false);
    mThreadStartCounter.store(0);
    {
        // Cleared under the unique path lock because readers such as QueuesInService and FullPaths
        // hold it shared.
        std::unique_lock<std::shared_mutex> pathLock(mPathLock);
        mQueuesInService.clear();
        mBadPaths.clear();
        mFullPaths.clear();
    }
    mTaskPool.SetName("SwapTask");
    mTaskPool.SetCapacity(mOptions.swapTaskObjectPoolSize);
    ret = mTaskPool.Initialize();
    if (ret != 0) {
        TS_LOG_E("Failed to initialize swap task pool, result " << ret);
        return ret;
    }
    // The namespace manager comes up before files and queues, and it is uninitialized again if
    // either of those fails.
    ret = mNsManager.Initialize();
    if (ret != 0) {
        return ret;
    }
    ret = InitFileManager();
    if (ret == 0) {
        ret = InitQueueAndAio();
    }
    if (ret != 0) {
        mNsManager.UnInitialize();
        return ret;
    }
    // Bucket size in bytes: the default 2048 KB gives 2097152.
    mBuckBytes = mOptions.buckSize * 1024U;
    // A full AIO context refuses submissions: never have more in flight.
    mFlyLimit = std::max<uint64_t>(1, std::min<uint64_t>(mOptions.maxAioFlyRequestCountPerThread, AIO_CONTEXT_EVENTS));
    mInitialized.store(true);
    TS_LOG_I("The nvme file swapper [" << mName << "] initialized successfully");
    return 0;
}

int32_t NVMeFileSwapper::InitFileManager()
{
    auto *manager = new (std::nothrow) LevelFileManager();
    if (manager == nullptr) {
        TS_LOG_E("Failed to new file manager, probably out of memory");
        return -2;
    }
    mFileManager = TsRef<LevelFileManager>(manager);
    _files_options_ files;
    // strnlen bounds the copy by the array size, so the text ends at the first '\0' or at the
    // array's end.
    files.paths = std::string(mOptions.paths, strnlen(mOptions.paths, sizeof(mOptions.paths)));
    files.fileChoosePolicy = FCP_ROUND_ROBIN;
    files.fileNumPreCreatedPerPath = FILES_PER_PATH;
    files.singleFileSize = SINGLE_FILE_SIZE_MB;
    files.buckSize = mOptions.buckSize;
    files.reserved = FILES_LAST_FIELD;
    // With 65536 MB files, the manager's check 65536 * 1024 / buckSize <= 33554432 holds for any
    // bucket size the manager accepts (at least 4 KB). buckSize itself is still checked there.
    int32_t ret = mFileManager->Initialize(files);
    if (ret != 0) {
        return ret;
    }
    uint16_t n = GoodPathCount();
    // Per-path arrays are sized only after the file manager knows how many good paths there are.
    mInFlight.reset(new (std::nothrow) std::atomic<uint64_t>[n]);
    mHarvestIdle.reset(new (std::nothrow) HarvestIdle[n]);
    if (mInFlight == nullptr || mHarvestIdle == nullptr) {
        return -2;
    }
    for (uint16_t i = 0; i < n; ++i) {
        mInFlight[i].store(0);
    }
    // Records the arrays' length; WakeHarvestThreads and ToString bound their loops by it.
    mInFlightCount = n;
    return 0;
}

int32_t NVMeFileSwapper::InitQueueAndAio()
{
    uint16_t n = GoodPathCount();
    // Queues are gathered locally and published only once all of them are ready, so a failure
    // leaves mQueues as it was.
    std::vector<TsRef<FileSwapQueue>> queues;
    for (uint16_t i = 0; i < n; ++i) {
        auto *queue = new (std::nothrow) FileSwapQueue();
        if (queue == nullptr) {
            TS_LOG_E("Failed to new file buck allocator, queue-null is nullptr");
            return -2;
        }
        TsRef<FileSwapQueue> ref(queue);
        queue->SetIdleSpin(SUBMIT_IDLE_SPIN);
        int32_t ret = queue->Initialize(mOptions.swapQueueCapacityPerPath);
        if (ret != 0) {
            TS_LOG_E("Failed to initialize file buck allocator");
            return ret;
        }
        queues.push_back(ref);
    }
    std::vector<io_context_t> contexts(n, nullptr);
    TS_LOG_D("Try to setup " << n << " aio context");
    for (uint16_t i = 0; i < n; ++i) {
        // One AIO context per good path, each with room for AIO_CONTEXT_EVENTS events.
        int r = gTsAioOps.setup(static_cast<int>(AIO_CONTEXT_EVENTS), &contexts[i]);
        if (r != 0) {
            // A negative result carries the error itself; otherwise errno holds it.
            TS_LOG_E("Failed to setup io context as error " << std::strerror(r < 0 ? -r : errno) << ", result " << r);
            // Keeps only the i contexts already set up, destroys them, and leaves none published.
            contexts.resize(i);
            DestroyContexts(contexts);
            return -1;
        }
    }
    // Queues and contexts are published together under the unique lock, so shared-lock readers see
    // both or neither.
    std::unique_lock<std::shared_mutex> pathLock(mPathLock);
    mQueues = std::move(queues);
    mAioCtx = std::move(contexts);
    return 0;
}

void NVMeFileSwapper::ReleaseQueuesAndAio()
{
    std::vector<TsRef<FileSwapQueue>> queues;
    std::vector<io_context_t> contexts;
    {
        std::unique_lock<std::shared_mutex> pathLock(mPathLock);
        // Swapped out under the lock and destroyed after it is released, so the slow io_destroy
        // does not block readers of the path lock.
        queues.swap(mQueues);
        contexts.swap(mAioCtx);
        mQueuesInService.clear();
        mBadPaths.clear();
        mFullPaths.clear();
    }
    DestroyContexts(contexts);
}

// io_destroy waits for a grace period of the kernel (tens of ms): the
// contexts of all paths are destroyed side by side.
void NVMeFileSwapper::DestroyContexts(const std::vector<io_context_t> &contexts)
{
    std::vector<std::thread> helpers;
    // contexts[0] is destroyed on the calling thread while the helpers handle the rest. If a
    // helper thread cannot be created, its context is destroyed inline instead.
    for (size_t i = 1; i < contexts.size(); ++i) {
        try {
            helpers.emplace_back([ctx = contexts[i]] { gTsAioOps.destroy(ctx); });
        } catch (const std::system_error &) {
            gTsAioOps.destroy(contexts[i]);
        }
    }
    if (!contexts.empty()) {
        gTsAioOps.destroy(contexts[0]);
    }
    // All helpers are joined, so every context is gone when the call returns.
    for (auto &t : helpers) {
        t.join();
    }
}

int32_t NVMeFileSwapper::Start()
{
    std::lock_guard<std::mutex> lock(mLifeMutex);
    // -7 before Initialize, 0 if already running, -3 after a Stop.
    if (!mInitialized.load()) {
        TS_LOG_E("Failed to start as the swapper " << mName << " has not been initialized");
        return -7;
    }
    if (mStarted.load()) {
        TS_LOG_W("The swapper " << mName << " has been started already");
        return 0;
    }
    if (mStopped) {
        TS_LOG_E("Failed to start as the swapper "
                 << mName << " has been stopped, it must be uninitialized and initialized again");
        return -3;
    }
    uint16_t n = GoodPathCount();
    TS_LOG_I("Try to start " << n << " thread for io submission");
    mThreadStartCounter.store(0);
    mHarvestStop.store(false);
    mSubmitThreads.reserve(n);
    mHarvestThreads.reserve(n);
    // Two waves: all submit threads first, then all harvest threads, and each wave is fully
    // running before the next begins.
    for (int wave = 0; wave < 2; ++wave) {
        bool submit = wave == 0;
        int16_t startCpu = submit ? mOptions.swapThreadCpuIdStartIndex : mOptions.swapHarvestThreadCpuIdStartIndex;
        if (!submit) {
            TS_LOG_I("Try to start " << n << " threads for io harvesting and callback");
        }
        for (uint16_t i = 0; i < n; ++i) {
            // With start index 4 and three paths, the threads get cpus 4, 5 and 6; -1 gives -1 to
            // every thread.
            int16_t cpu = startCpu == -1 ? -1 : static_cast<int16_t>(startCpu + i);
            try {
                if (submit) {
                    mSubmitThreads.emplace_back(&NVMeFileSwapper::SwapThreadFunc, this, i, cpu);
                } else {
                    mHarvestThreads.emplace_back(&NVMeFileSwapper::SwapCbThreadFunc, this, i, cpu);
                }
            } catch (const std::system_error &) {
                TS_LOG_E((submit ? "Failed to create swap thread " : "Failed to create swap callback thread ") << i);
                // Threads started so far use what UnInitialize frees: end them now.
                StopThreadsLocked();
                return -2;
            }
        }
        // Spins until mThreadStartCounter reaches n, then resets it so the harvest wave counts
        // from zero.
        while (mThreadStartCounter.load() < n) {
            usleep(1);
        }
        mThreadStartCounter.store(0);
    }
    // Set only after both waves are up; a failed thread creation leaves it false and mStopped
    // untouched, so Start can be called again.
    mStarted.store(true);
    TS_LOG_I("The nvme file swapper [" << mName << "] started successfully");
    return 0;
}

void NVMeFileSwapper::StopThreadsLocked()
{
    // Queue references are copied under the shared lock, so RequestStop runs without holding it.
    std::vector<TsRef<FileSwapQueue>> queues;
    {
        std::shared_lock<std::shared_mutex> pathLock(mPathLock);
        queues = mQueues;
    }
    for (auto &queue : queues) {
        if (queue) {
            queue->RequestStop();
        }
    }
    // Submit threads first: each completes what it still holds; then the
    // harvest threads deliver what is in flight and end.
    for (auto &t : mSubmitThreads) {
        if (t.joinable()) {
            t.join();
        }
    }
    // Emptied so that a later Start appends to empty vectors.
    mSubmitThreads.clear();
    // Raised only after the submit threads have joined, so nothing new reaches AIO once the
    // harvest threads are told to end.
    mHarvestStop.store(true);
    WakeHarvestThreads();
    for (auto &t : mHarvestThreads) {
        if (t.joinable()) {
            t.join();
        }
    }
    mHarvestThreads.clear();
}

// An empty read completes at once and ends the harvest threads' wait, so a
// stop does not sit out their event time-out.
void NVMeFileSwapper::WakeHarvestThreads()
{
    // Notifying under each path's mutex means a waiter that checks the stop flag under the same
    // mutex cannot miss the wake-up.
    for (uint16_t p = 0; p < mInFlightCount && mHarvestIdle != nullptr; ++p) {
        std::lock_guard<std::mutex> lock(mHarvestIdle[p].mutex);
        mHarvestIdle[p].cond.notify_all();
    }
    // Only paths that have both a context and a harvest thread get the empty read.
    for (uint16_t p = 0; p < mAioCtx.size() && p < mHarvestThreads.size(); ++p) {
        TsRef<LevelFileGroup> group = mFileManager ? mFileManager->Group(p) : TsRef<LevelFileGroup>();
        if (!group || group->Fds().empty()) {
            continue;
        }
        struct iocb cb;
        io_prep_pread(&cb, group->Fds()[0], nullptr, 0, 0);
        // The HARVEST_WAKE tag lets a harvest thread tell this completion apart from a real
        // request.
        cb.data = &HARVEST_WAKE;
        struct iocb *cbs[1] = {&cb};
        // The submit result is not checked; a failed wake leaves that thread to its event
        // time-out.
        gTsAioOps.submit(mAioCtx[p], 1, cbs);
    }
}

int32_t NVMeFileSwapper::Stop()
{
    TS_LOG_I("Will stop nvme file swapper.");
    std::lock_guard<std::mutex> lock(mLifeMutex);
    // Returns 0 even when not initialized or not started; only the log line differs.
    if (!mInitialized.load()) {
        TS_LOG_E("Failed to stop as the swapper " << mName << " has not been initialized");
        return 0;
    }
    if (!mStarted.load()) {
        TS_LOG_W("The swapper " << mName << " has not been started");
        return 0;
    }
    mStarted.store(false);
    TS_LOG_I("Set stop flag and enqueued stop task, waiting for swap and swapCb threads exiting " << mName);
    StopThreadsLocked();
    // mStopped makes Start refuse until UnInitialize and then Initialize reset it.
    mStopped = true;
    TS_LOG_I("The swapper [" << mName << "] stopped");
    return 0;
}

int32_t NVMeFileSwapper::UnInitialize()
{
    std::lock_guard<std::mutex> lock(mLifeMutex);
    if (!mInitialized.load()) {
        TS_LOG_I("NVMeFileSwapper " << mName << " is already unInitialized");
        return 0;
    }
    // exchange clears the flag and reports in one step whether threads need stopping.
    if (mStarted.exchange(false)) {
        StopThreadsLocked();
    }
    // The clean thread may still release buckets through this swapper.
    mNsManager.UnInitialize();
    mTaskPool.Release();
    ReleaseQueuesAndAio();
    // The arrays are freed and mInFlightCount is zeroed together, so loops bounded by the count
    // never touch freed memory.
    mInFlight.reset();
    mHarvestIdle.reset();
    mInFlightCount = 0;
    // Cleared last, which lets a later Initialize run again.
    mInitialized.store(false);
    TS_LOG_I("NVMeFileSwapper is unInitialized.");
    return 0;
}

std::vector<uint16_t> NVMeFileSwapper::QueuesInService()
{
    std::shared_lock<std::shared_mutex> pathLock(mPathLock);
    // Returns a copy taken under the shared lock, so the caller holds no lock while using it.
    return mQueuesInService;
}

std::vector<uint16_t> NVMeFileSwapper::FullPaths()
{
    std::shared_lock<std::shared_mutex> pathLock(mPathLock);
    // Copies the full-path set into a vector while the shared lock is held.
    return std::vector<uint16_t>(mFullPaths.begin(), mFullPaths.end());
}

std::string NVMeFileSwapper::ToString()
{
    std::ostringstream out;
    out << "{\"type\":\"NVMeFileSwapper\",\"file-manager\":";
    if (mFileManager) {
        // The file manager's JSON is nested as the value of "file-manager".
        mFileManager->Dump(out);
    } else {
        out << "\"null\"";
    }
    out << ",\"swap-queue-sizes\": \"";
    {
        // Queue sizes go into one quoted, comma-terminated string, with "null" for an empty
        // reference.
        std::shared_lock<std::shared_mutex> pathLock(mPathLock);
        for (const auto &queue : mQueues) {
            if (queue) {
                out << queue->Size() << ",";
            } else {
                out << "null,";
            }
        }
    }
    out << "\",\"ns-manager\":" << mNsManager.ToString() << ",\"round-robin-index\":" << mRoundRobin.load()
        << ",\"swap-task-obj-pool\":{\"name\":\"" << mTaskPool.Name() << "\",\"capacity\":" << mTaskPool.Capacity();
    uint32_t size = mTaskPool.Size();
    // mem-size is the pool's current size times the size of one task object.
    out << ",\"size\":" << size << ",\"mem-size\":" << static_cast<uint64_t>(size) * sizeof(NVMeFileSwapTask)
        << ",\"obj-a\":" << reinterpret_cast<uintptr_t>(mTaskPool.First())
        << ",\"obs-e\":" << reinterpret_cast<uintptr_t>(mTaskPool.Last()) << ",\"ring-buffer\":\"head "
        << mTaskPool.Head() << ", tail " << mTaskPool.Tail() << "\"},\"flying-io-counter\": \"";
    // Per-path in-flight counters; the loop writes nothing once UnInitialize has freed the array.
    for (uint16_t i = 0; i < mInFlightCount && mInFlight != nullptr; ++i) {
        out << mInFlight[i].load() << ",";
    }
    out << "\"}";
    return out.str();
}

}  // namespace ryx::tierswap
