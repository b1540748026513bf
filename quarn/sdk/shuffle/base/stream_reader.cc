/*
 * Serves reduce-side read sequences through one process-wide StreamReader that GetInstance builds
 * together with its BlobHandler, BlobFetcher, GatherFetcher and FaultHandler. Prepare lists the
 * blobs or gathers for a sequence id and files a FetchTask under that id in a table guarded by a
 * shared mutex. Start then runs a detached copy thread that fills the task's queues, ReadOneBlob
 * and Flush hand out and take back one blob at a time, and Stop stops the task and drops its
 * entry. A process-wide count of live copy threads lets StopAll wait for them all to end.
 */
#include "quarn/sdk/shuffle/base/stream_reader.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/util/error_info.h"
#include "common/util/log_line.h"
#include "quarn/sdk/big_memory/base/base_api_bm.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"

namespace ryx::quarn {

// Set only by GetInstance, and released again there if Initialize fails; StopAll reads it without
// taking gCreateLock.
common::Ref<StreamReader> StreamReader::gInstance;

namespace {

// Copy threads of the process that have not ended yet.
std::mutex gCopyThreadsLock;
// Notified on every decrement so that StopAll's wait_for rechecks gCopyThreads == 0.
std::condition_variable gCopyThreadsEnded;
uint32_t gCopyThreads = 0;

// Start counts a thread in before it creates it and counts it out again if creation fails;
// CopyThreadCount counts it out when CopyTask returns.
void CountCopyThread(bool started)
{
    std::lock_guard<std::mutex> guard(gCopyThreadsLock);
    if (started) {
        ++gCopyThreads;
        return;
    }
    --gCopyThreads;
    gCopyThreadsEnded.notify_all();
}

// Counts the copy thread out after everything it holds has gone.
struct CopyThreadCount {
    ~CopyThreadCount() { CountCopyThread(false); }
};

std::mutex gCreateLock;
// Stored with release only after Initialize succeeded, so a caller that loads it as true also sees
// the fully built gInstance.
std::atomic<bool> gReady{false};
uint64_t gAttempts = 0;  // creations tried; under gCreateLock

}  // namespace

StreamReader::StreamReader(const std::string &appName, const std::string &token, uint32_t nodeId,
                           const common::Ref<ShuffleMetaRPCEngine> &metaRpcEngine,
                           const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine,
                           const common::Ref<BlobHandler> &blobHandler)
    : mAppName(appName),
      mToken(token),
      mNodeId(nodeId),
      mMetaRpcEngine(metaRpcEngine),
      mServerRpcEngine(serverRpcEngine),
      mBlobHandler(blobHandler)
{}

StreamReader::~StreamReader()
{
    mFetchTasks.clear();
    mFaultHandler.Release();
    mBlobHandler.Release();
    mServerRpcEngine.Release();
    mMetaRpcEngine.Release();
    mGatherFetcher.Release();
    mBlobFetcher.Release();
}

// Only the first successful call builds the reader; every later call returns that same instance
// and ignores its own arguments. seen is read in a critical section of its own, so if another
// caller ran a creation between the two locks, that creation's outcome stands for this caller as
// well: it returns the instance if the creation succeeded, and an empty Ref if it failed.
common::Ref<StreamReader> StreamReader::GetInstance(const std::string &appName, const std::string &token,
                                                    uint32_t nodeId,
                                                    const common::Ref<ShuffleMetaRPCEngine> &metaRpcEngine,
                                                    const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine)
{
    if (gReady.load(std::memory_order_acquire)) {
        return gInstance;
    }
    uint64_t seen;
    {
        std::lock_guard<std::mutex> guard(gCreateLock);
        seen = gAttempts;
    }
    std::lock_guard<std::mutex> guard(gCreateLock);
    if (gReady.load(std::memory_order_acquire)) {
        return gInstance;
    }
    // A creation that failed while this caller waited answers it too.
    if (gAttempts != seen) {
        return common::Ref<StreamReader>();
    }
    // Counted before the attempt, so a failure further down still changes gAttempts for callers
    // that are waiting; a caller that arrives afterwards reads the new count and tries again.
    ++gAttempts;
    common::Ref<BlobHandler> handler =
        common::MakeRef<BlobHandler>(appName, token, nodeId, metaRpcEngine, serverRpcEngine);
    if (handler == nullptr) {
        RYX_LOG_ERROR("Failed to new BlobHandlerPtr.");
        return common::Ref<StreamReader>();
    }
    gInstance = common::MakeRef<StreamReader>(appName, token, nodeId, metaRpcEngine, serverRpcEngine, handler);
    if (gInstance == nullptr) {
        RYX_LOG_ERROR("Failed to new StreamReaderPtr.");
        return common::Ref<StreamReader>();
    }
    // An odd result is a failure: gInstance is released, so gReady stays false and a later call
    // can build the reader afresh.
    if (gInstance->Initialize() % 2 != 0) {
        RYX_LOG_ERROR("Initialize StreamReader fail");
        gInstance.Release();
        return common::Ref<StreamReader>();
    }
    gReady.store(true, std::memory_order_release);
    return gInstance;
}

// Builds the three helpers in order and stops at the first one that is null; any helpers already
// built stay in their members until the destructor releases them.
common::RyxResult StreamReader::Initialize()
{
    mBlobFetcher = common::MakeRef<BlobFetcher>(mAppName, mToken, mMetaRpcEngine, mServerRpcEngine);
    if (mBlobFetcher == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mBlobFetcher");
        return common::RYX_ERR_NULLPTR;
    }
    mGatherFetcher = common::MakeRef<GatherFetcher>(mAppName, mToken, mMetaRpcEngine, mServerRpcEngine, mBlobHandler);
    if (mGatherFetcher == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mGatherFetcher");
        return common::RYX_ERR_NULLPTR;
    }
    mFaultHandler = common::MakeRef<FaultHandler>(mAppName, mServerRpcEngine);
    if (mFaultHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mFaultHandler");
        return common::RYX_ERR_NULLPTR;
    }
    return 0;
}

// Only tasks created afterwards use the new setting, because CreateFetchTask and PrepareGather
// copy it under this lock when they build a task.
void StreamReader::RefreshCodec(bool enabled, const std::string &codec)
{
    std::lock_guard<std::mutex> guard(mCodecLock);
    mCompressEnabled = enabled;
    mCompressCodec = codec;
}

// Equal start and end values pass the checks, giving empty ranges. Only the whole map range,
// startMapId 0 with endMapId WHOLE_MAP_RANGE_END, tries the blob listing first; any other range,
// for example 0 to 5, goes straight to the gather listing.
common::RyxResult StreamReader::Prepare(const std::string &sequenceId, unsigned long &blobCount,
                                        FetchParameters &parameters, common::Ref<ShuffleMapTaskInfo> &mapTaskInfo)
{
    if (parameters.endMapId < parameters.startMapId) {
        RYX_LOG_ERROR("Invalid start/end mapId with " << parameters.startMapId << "," << parameters.endMapId);
        return common::RYX_FAIL;
    }
    if (parameters.endPartition < parameters.startPartition) {
        RYX_LOG_ERROR("Invalid start/end partitionId of " << parameters.startPartition << ","
                                                          << parameters.endPartition);
        return common::RYX_FAIL;
    }
    common::Ref<FetchMetadata> metadata = common::MakeRef<FetchMetadata>();
    if (metadata == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "metadata");
        return common::RYX_ERR_NULLPTR;
    }
    common::RyxResult ret = metadata->Initialize();
    if (ret % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "metadata->Initialize()");
        return ret;
    }
    if (parameters.startMapId != 0 || parameters.endMapId != WHOLE_MAP_RANGE_END) {
        return PrepareGather(sequenceId, blobCount, parameters, mapTaskInfo, metadata);
    }
    bool useBlobMode = true;
    // GetMetaData may clear useBlobMode, which sends the whole range to the gather listing
    // instead.
    ret = mBlobFetcher->GetMetaData(parameters, metadata->mBlobList, useBlobMode, metadata);
    if (ret % 2 != 0) {
        return ret;
    }
    if (!useBlobMode) {
        // The gather covers the whole range: the blobs listed so far would
        // reach the reducer twice.
        metadata->mBlobList->mShuffleBlobs.clear();
        return PrepareGather(sequenceId, blobCount, parameters, mapTaskInfo, metadata);
    }
    // A blob holds the output of every map task its node aggregated into it,
    // named by the record or not (an attempt killed after its commit); only
    // the node's gather operator knows which tasks wrote where. So a record
    // that names tasks has every node that holds listed blobs answer for
    // every listed task: whole blobs where all writers are listed, the
    // listed tasks' slices elsewhere. A task's output lies where it ran,
    // which need not be the node the record names for it.
    if (mapTaskInfo != nullptr && !mapTaskInfo->mNodeTaskMap.empty()) {
        GatherFetcher::TaskIdView holders;
        GatherFetcher::ListedTasksByHolder(mapTaskInfo, metadata->mBlobList, holders);
        metadata->mBlobList->mShuffleBlobs.clear();
        return PrepareGather(sequenceId, blobCount, parameters, mapTaskInfo, metadata, &holders);
    }
    // Plain blob mode: no record names any tasks, so the listed blobs are read as they are.
    ret = CreateFetchTask(sequenceId, parameters.shuffleId, mapTaskInfo, metadata);
    if (ret == 0) {
        // blobCount is left untouched when the task cannot be created.
        blobCount = metadata->mBlobList->mShuffleBlobs.size() + metadata->mGatherList->mShuffleGathers.size();
    }
    return ret;
}

// view, when given, restricts the gather to the listed tasks of each holder node. A success files
// a normal task; SDK_ERR_REMOTE files a task that carries only the error; every other failure
// files nothing.
common::RyxResult StreamReader::PrepareGather(const std::string &sequenceId, unsigned long &blobCount,
                                              FetchParameters &parameters, common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
                                              common::Ref<FetchMetadata> &metadata,
                                              const GatherFetcher::TaskIdView *view)
{
    FetchErrorInfo info{};
    common::RyxResult ret = mGatherFetcher->GetMetaData(parameters, metadata, mapTaskInfo, info, view);
    if (ret == 0) {
        ret = CreateFetchTask(sequenceId, parameters.shuffleId, mapTaskInfo, metadata);
        if (ret % 2 != 0) {
            return ret;
        }
        blobCount = metadata->mBlobList->mShuffleBlobs.size() + metadata->mGatherList->mShuffleGathers.size();
        RYX_LOG_DEBUG("sequencedId " << sequenceId << " will fetch num is " << blobCount);
        return 0;
    }
    if (ret != SDK_ERR_REMOTE) {
        return ret;
    }
    common::Ref<FetchTask> task =
        common::MakeRef<FetchTask>(mAppName, sequenceId, parameters.shuffleId, mBlobHandler, mapTaskInfo, metadata);
    if (task == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "task");
        return common::RYX_ERR_NULLPTR;
    }
    std::string codec;
    {
        std::lock_guard<std::mutex> guard(mCodecLock);
        codec = mCompressCodec;
    }
    (void)task->Initialize(false, codec);
    if (task->mFetchError == nullptr) {
        return common::RYX_ERR_NULLPTR;
    }
    // The error is filed and handed to the fault handler before the node's map status and second
    // value are written; those three fields are what ShuffleStreamReadGatherError reports.
    task->mFetchError->Set(info.resultCode, info.nodeId, 0, 0);
    AddFetchTask(sequenceId, task);
    mFaultHandler->ProcessFailure(mapTaskInfo, task->mFetchError);
    task->mFetchError->mFailedNodeId = info.nodeId;
    task->mFetchError->mMapStatusValue = info.mapStatusValue;
    task->mFetchError->mSecondValue = info.secondValue;
    return SDK_ERR_REMOTE;
}

// Takes a snapshot of both codec fields under one lock so the task never sees the flag of one
// refresh paired with the codec of another.
common::RyxResult StreamReader::CreateFetchTask(const std::string &sequenceId, uint32_t shuffleId,
                                                common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
                                                common::Ref<FetchMetadata> &metadata)
{
    common::Ref<FetchTask> task =
        common::MakeRef<FetchTask>(mAppName, sequenceId, shuffleId, mBlobHandler, mapTaskInfo, metadata);
    if (task == nullptr) {
        RYX_LOG_ERROR("New FetchTaskPtr failed");
        return common::RYX_FAIL;
    }
    bool enabled;
    std::string codec;
    {
        std::lock_guard<std::mutex> guard(mCodecLock);
        enabled = mCompressEnabled;
        codec = mCompressCodec;
    }
    if (task->Initialize(enabled, codec) % 2 != 0) {
        return common::RYX_FAIL;
    }
    AddFetchTask(sequenceId, task);
    return 0;
}

void StreamReader::AddFetchTask(const std::string &sequenceId, const common::Ref<FetchTask> &task)
{
    // The replaced task is stopped only after the table lock is released.
    common::Ref<FetchTask> replaced;
    {
        std::unique_lock<std::shared_mutex> guard(mFetchTasksLock);
        common::Ref<FetchTask> &slot = mFetchTasks[sequenceId];
        replaced = slot;
        slot = task;
    }
    // A replaced task would keep its copy thread waiting and its pool.
    if (replaced != nullptr) {
        StopTask(replaced);
    }
}

// Returns an empty Ref for an unknown id; the shared lock lets lookups from several threads run
// together.
common::Ref<FetchTask> StreamReader::GetFetchTask(const std::string &sequenceId)
{
    std::shared_lock<std::shared_mutex> guard(mFetchTasksLock);
    auto found = mFetchTasks.find(sequenceId);
    return found == mFetchTasks.end() ? common::Ref<FetchTask>() : found->second;
}

common::Ref<FetchError> StreamReader::GetFetchError(const std::string &sequenceId)
{
    common::Ref<FetchTask> task = GetFetchTask(sequenceId);
    if (task == nullptr) {
        RYX_LOG_ERROR("Can't find fetch task for " << sequenceId);
        // Unknown ids get this shared FetchError rather than a null Ref.
        return FetchError::NULL_PTR;
    }
    return task->mFetchError;
}

// Fails with RYX_FAIL for an id that Prepare did not file, and passes on any odd result from
// building the receive pool.
common::RyxResult StreamReader::Start(const std::string &sequenceId, uint32_t partitionCount)
{
    common::Ref<FetchTask> task = GetFetchTask(sequenceId);
    if (task == nullptr) {
        RYX_LOG_INFO("Failed to find task for " << sequenceId);
        return common::RYX_FAIL;
    }
    common::RyxResult ret = task->CreateReceivePool(RECEIVE_POOL_SIZE, partitionCount);
    if (ret % 2 != 0) {
        RYX_LOG_ERROR("Failed to create receive pool for size " << RECEIVE_POOL_SIZE);
        return ret;
    }
    // The thread holds its own reference to the reader, so the reader stays alive while the thread
    // runs.
    common::Ref<StreamReader> self(this);
    task->MarkThreadStarted();
    std::unique_ptr<std::thread> thread;
    // Counted before the thread exists, so that a StopAll running at the same moment cannot see
    // zero while this thread is about to start.
    CountCopyThread(true);
    // new (std::nothrow) yields null when allocation fails, and the std::thread constructor throws
    // std::system_error when the thread cannot start; both cases end up in the null check below.
    try {
        // The thread gets its task itself: a Stop may take the id out of the
        // table (or a new Prepare reuse it) before the thread runs.
        thread.reset(new (std::nothrow) std::thread(&StreamReader::CopyTask, self, task));
    } catch (const std::system_error &) {
        thread.reset();
    }
    if (thread == nullptr) {
        CountCopyThread(false);
        task->ReleaseResource();
        RYX_LOG_ERROR("Failed to new thread, sequenceId:" << sequenceId);
        return common::RYX_FAIL;
    }
    // Once detached, the std::thread kept in the task is no longer joinable; the copy thread's end
    // is tracked only through gCopyThreads.
    thread->detach();
    task->mCopyThread = std::move(thread);
    return 0;
}

// Copies the listed blobs first and then the gathers. A failed blob copy skips the gathers, and
// either failure pushes a notify blob for the reader. RetireByThread runs on every path.
void StreamReader::CopyTask(common::Ref<StreamReader> self, common::Ref<FetchTask> task)
{
    // Declared first, so it is destroyed last, after the other locals of this function have gone.
    CopyThreadCount count;
    // The name "blobCopy" fits within the 16-byte limit that pthread_setname_np has on Linux,
    // including the terminating null.
    pthread_setname_np(pthread_self(), "blobCopy");
    common::Ref<FetchMetadata> metadata = task->mFetchMetadata;
    bool failed = false;
    if (!metadata->mBlobList->mShuffleBlobs.empty()) {
        self->mBlobFetcher->CopyTask(task);
        if (task->mFetchError->ResultCode() % 2 != 0) {
            PushFailedNotifyBlob(self->mFaultHandler, task);
            failed = true;
        }
    }
    if (!failed && !metadata->mGatherList->mShuffleGathers.empty()) {
        self->mGatherFetcher->CopyTask(task);
        if (task->mFetchError->ResultCode() % 2 != 0) {
            PushFailedNotifyBlob(self->mFaultHandler, task);
        }
    }
    task->RetireByThread();
}

// The ids are collected under the shared lock and stopped only after it is released, because Stop
// takes the same mutex exclusively. Returns false if copy threads are still counted once limit has
// passed; with no reader there are no ids to stop, and it only waits.
bool StreamReader::StopAll(std::chrono::milliseconds limit)
{
    common::Ref<StreamReader> reader = gInstance;
    std::vector<std::string> ids;
    if (reader != nullptr) {
        std::shared_lock<std::shared_mutex> guard(reader->mFetchTasksLock);
        for (const auto &entry : reader->mFetchTasks) {
            ids.push_back(entry.first);
        }
    }
    for (const auto &id : ids) {
        unsigned bytes = 0;
        (void)reader->Stop(id, bytes);
    }
    std::unique_lock<std::mutex> guard(gCopyThreadsLock);
    if (gCopyThreadsEnded.wait_for(guard, limit, [] { return gCopyThreads == 0; })) {
        return true;
    }
    RYX_LOG_WARN(gCopyThreads << " blob copy threads still run after " << limit.count() << " ms");
    return false;
}

// Pushes an empty blob onto the full queue so that a reader waiting for the next blob gets one;
// ReadOneBlob then reports the failed result code of the fetch.
void StreamReader::PushFailedNotifyBlob(const common::Ref<FaultHandler> &faultHandler,
                                        const common::Ref<FetchTask> &task)
{
    faultHandler->ProcessFailure(task->mMapTaskInfo, task->mFetchError);
    common::Ref<ShuffleBlob> notify = common::MakeRef<ShuffleBlob>();
    if (notify == nullptr) {
        RYX_LOG_ERROR("Failed to new instance for notify blob, failed to notify.");
        return;
    }
    (void)task->mBlobFullQueue->Push(notify);
}

std::string StreamReader::UnknownSequenceText(const std::string &sequenceId)
{
    return "Failed to find task " + sequenceId +
           ": no read sequence of that id is open (ShuffleStreamReadSizesGet "
           "opens one, ShuffleStreamReadStop ends it)";
}

// On failure, status is -1 and blobId, size and capacity are set to 0, while address keeps
// whatever the caller put there. On success, status is 0 only when IsTaskEnd reports the last
// blob, and the blob is kept in mReadBlob until Flush returns it.
common::RyxResult StreamReader::ReadOneBlob(const std::string &sequenceId, StreamReadResult &result)
{
    // Every failure says why: the caller has only the last error to go on.
    auto fail = [&result](const std::string &why) {
        result.status = -1;
        result.blobId = 0;
        result.size = 0;
        result.capacity = 0;
        return common::RyxSetErrorInfo(common::RYX_FAIL, why);
    };
    common::Ref<FetchTask> task = GetFetchTask(sequenceId);
    if (task == nullptr) {
        return fail(UnknownSequenceText(sequenceId));
    }
    common::Ref<ShuffleBlob> blob;
    common::RyxResult code;
    if (task->mCompressed) {
        code = task->ExecuteDecompress(blob);
    } else {
        (void)task->PopReadQueue(blob);
        code = task->mFetchError->ResultCode();
    }
    // The reason given is chosen in this order: a failed fetch first, then the absence of any
    // blob, and otherwise a failed decompression.
    if (code % 2 != 0 || blob == nullptr) {
        const std::string head = "Failed to get a read blob for sequenceId " + sequenceId;
        const uint32_t fetched = task->mFetchError->ResultCode();
        if (fetched % 2 != 0) {
            return fail(head + ": its fetch failed with " + std::to_string(fetched) +
                        " (ShuffleStreamReadGatherError names the node and the map status)");
        }
        if (blob == nullptr) {
            return fail(head + ": no blob is left in it (its read ended or was stopped)");
        }
        return fail(head + ": its blob could not be decompressed (" + std::to_string(code) + ")");
    }
    int32_t status = task->IsTaskEnd() ? 0 : 1;
    uint64_t blobId = BlobInnerId(blob);
    uint32_t size = blob->GetBlobSize();
    uint64_t capacity = blob->GetTotalSize();
    if (blob->mAddress == nullptr) {
        return fail("ShuffleBlob's local address is null: blob " + std::to_string(blobId) + " of sequenceId " +
                    sequenceId + " was not mapped");
    }
    result.status = status;
    result.blobId = blobId;
    result.size = size;
    result.capacity = capacity;
    result.address = blob->mAddress;
    // Raw blobs that carry a header are handed out just past the first HEADER_SIZE bytes; a
    // compressed sequence hands out its address unshifted.
    if (blob->mWithHeader && !task->mCompressed) {
        result.address = blob->mAddress + ShuffleBlob::HEADER_SIZE;
    }
    task->mReadBlob = blob;
    return 0;
}

// blobId must equal the id of the blob ReadOneBlob last handed out. After a successful flush
// mReadBlob is empty, so a second flush of the same blob fails with RYX_FAIL.
common::RyxResult StreamReader::Flush(const std::string &sequenceId, unsigned long blobId)
{
    common::Ref<FetchTask> task = GetFetchTask(sequenceId);
    if (task == nullptr) {
        RYX_LOG_ERROR("Failed to find task " << sequenceId);
        return common::RYX_FAIL;
    }
    common::Ref<ShuffleBlob> current = task->mReadBlob;
    if (current == nullptr) {
        RYX_LOG_WARN("Flush blob don't exist for sequenceId " << sequenceId);
        return common::RYX_FAIL;
    }
    uint64_t marked = BlobInnerId(current);
    if (blobId != marked) {
        RYX_LOG_ERROR("Failed to flush receive blob " << blobId << " in " << sequenceId
                                                      << " with reason as blobId not equal to marked " << marked);
        return SDK_ERR_INVALID_INPUT;
    }
    // In a raw sequence, a blob for which UnmapLocalBlob returns false is emptied and put back on
    // the empty queue for reuse.
    if (!task->mCompressed && !task->UnmapLocalBlob(current)) {
        current->SetBlobSize(0);
        (void)task->mBlobEmptyQueue->Push(current);
    }
    task->mReadBlob.Release();
    RYX_LOG_DEBUG("Success to flush blob " << blobId << " in sequence " << sequenceId);
    return 0;
}

// Clears mRunning before it stops the two queues, and skips any queue that was never built, as
// happens for a task whose Start was never called.
void StreamReader::StopTask(const common::Ref<FetchTask> &task)
{
    task->mRunning.store(false, std::memory_order_release);
    if (task->mBlobEmptyQueue != nullptr) {
        task->mBlobEmptyQueue->Stop();
    }
    if (task->mBlobFullQueue != nullptr) {
        task->mBlobFullQueue->Stop();
    }
    task->RetireByStop();
}

// The task is stopped before its entry leaves the table; compressedBytes is written only for a
// compressed sequence.
common::RyxResult StreamReader::Stop(const std::string &sequenceId, unsigned &compressedBytes)
{
    common::Ref<FetchTask> task = GetFetchTask(sequenceId);
    if (task == nullptr) {
        RYX_LOG_ERROR("Failed to stop read stream for sequence " << sequenceId
                                                                 << " with reason as no sequenceId exists");
        return SDK_ERR_SHORT_COPY;
    }
    StopTask(task);
    if (task->mCompressed) {
        compressedBytes = task->mCompressedBytes;
    }
    std::unique_lock<std::shared_mutex> guard(mFetchTasksLock);
    auto found = mFetchTasks.find(sequenceId);
    // The entry is erased only if it still holds this task; a Prepare for the same id after the
    // lookup above has filed a new task that must stay.
    if (found != mFetchTasks.end() && found->second.Get() == task.Get()) {
        mFetchTasks.erase(found);
    }
    return 0;
}

}  // namespace ryx::quarn
