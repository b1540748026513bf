/*
 * Moves the partitions of a committed local blob into shared shuffle blobs in the big-memory
 * store, flushes their metadata and answers the commit. Run calls Aggregate, then FlushMeta,
 * records any failure, frees the local blob and calls Reply. In the hash subclass, DoAggregate
 * hands each segment to AggregatePartition. That method reserves a region in the bag's current
 * blob under the partition's stripe lock, creating a new blob through NewShuffleBlob when the
 * current one lacks room. It then copies outside the lock and retakes the lock to write the header
 * and the task record. mAggregatingCount rises at each reservation and falls on every exit of
 * CopyPartition. AggregateTaskQueue is a bounded deque whose timed Take yields a stop task when
 * nothing arrives.
 */
#include "quarn/server/shuffle/aggregate_task.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/alloc_fault.h"
#include "common/util/log_line.h"
#include "common/util/task_key.h"
#include "common/util/time_counter.h"
#include "common/util/uid_generator.h"
#include "quarn/sdk/shuffle/base/alloc_strategy.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/shuffle_server.h"

namespace ryx::quarn {

using common::Ref;

namespace {

// Returned when the task's type differs from the local blob's, or when there is no local blob at
// all.
constexpr uint32_t ERR_TASK_TYPE = 2040009;
constexpr uint32_t ERR_NO_META_ENGINE = 2040011;
constexpr uint32_t ERR_NEW_SHUFFLE_BLOB = 2040063;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string BmErrorText()
{
    const char *text = BmServerGetLastErrorMessage();
    return text == nullptr ? std::string() : std::string(text);
}

// Adds the duration of its scope to one field of the time-count record, when
// the task has one.
class StepTime {
public:
    // The clock is read only when a record exists, so the timer costs nothing without one.
    StepTime(const Ref<AggregateTaskTimeCount> &count, int64_t AggregateTaskTimeCount::*field)
        : mCount(count.Get()), mField(field), mStart(mCount != nullptr ? NowNs() : 0)
    {}
    ~StepTime()
    {
        if (mCount != nullptr) {
            // Adds rather than assigns, so several scopes on the same field within one task
            // accumulate.
            mCount->*mField += NowNs() - mStart;
        }
    }
    StepTime(const StepTime &) = delete;
    StepTime &operator=(const StepTime &) = delete;

private:
    AggregateTaskTimeCount *mCount;
    int64_t AggregateTaskTimeCount::*mField;
    int64_t mStart;
};

}  // namespace

AggregateTask::AggregateTask(const LocalBlobCommitRequest &request, const common::Ref<LocalBlob> &localBlob,
                             const common::Ref<BlobManager> &blobManager, uint8_t aggregateType)
    : mAppId(request.mNs),
      mLocalBlob(localBlob),
      mBlobManager(blobManager),
      mAggregateType(aggregateType),
      mMapId(request.mMapId),
      mTaskId(request.mTaskId),
      mStageId(request.mStageId),
      mStageAttempt(request.mStageAttempt)
{
    if (localBlob) {
        mPartitionNum = localBlob->mPartitionNum;
        mTaskName = localBlob->mTaskId;
    }
    // The bag name is the task name up to its last underscore, followed by the stage id and the
    // attempt. Example: task "s_3_7", stage 2, attempt 1 give "s_3_2_1". A name with no underscore
    // is kept whole, and the attempt is cast so it prints as a number.
    auto cut = mTaskName.rfind('_');
    mBagName = (cut == std::string::npos ? mTaskName : mTaskName.substr(0, cut)) + "_" + std::to_string(mStageId) +
               "_" + std::to_string(static_cast<int>(mStageAttempt));
}

uint32_t AggregateTask::Initialize()
{
    // A time-count record exists only while the global time-counter level is nonzero; every later
    // timing step checks for it.
    if (common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed) != 0) {
        mTimeCount = common::MakeRefOrFault<AggregateTaskTimeCount>();
        if (!mTimeCount) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "mTimeCount");
            return 2000057;
        }
    }
    // Without a blob manager the null application is used, which then fails the check below.
    mAppInfo = mBlobManager ? mBlobManager->GetApplication(mAppId) : ApplicationInfo::NULL_APPLICATION;
    if (!mAppInfo) {
        RYX_LOG_WARN("Don't exist application for " << mAppId << " when aggregate local blob.");
        return 1;
    }
    if (!common::ParseShuffleIdFromTaskName(mTaskName, mShuffleId)) {
        RYX_LOG_ERROR("Failed to get shuffleId from taskId " << mTaskName);
        return 1;
    }
    mShuffleInfo = mAppInfo->GetOrCreateShuffleInfo(mShuffleId);
    if (!mShuffleInfo) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mShuffleInfo");
        return 2000057;
    }
    {
        // The insert happens under the shuffle's task mutex, which guards mTaskIds.
        std::lock_guard<std::mutex> guard(mShuffleInfo->mTaskMutex);
        mShuffleInfo->mTaskIds.insert(mTaskId);
    }
    // Default size for new shuffle blobs, derived from the partition count.
    mDefaultBlobSize = AllocStrategy::FuzzyCalculateByPartition(mPartitionNum);
    return 0;
}

void AggregateTask::Run()
{
    // The flush runs even after a failed aggregation, so segments already placed in the bag's
    // blobs still get metadata. The aggregation's error takes precedence over the flush's.
    uint32_t result = Aggregate();
    uint32_t flushed = FlushMeta();
    if (result == 0) {
        result = flushed;
    }
    // Before the free: the task's last local blob may be this one, and its
    // answer must already see the failure.
    if (result != 0 && mBlobManager) {
        mBlobManager->RecordTaskFailure(mTaskName, result);
    }
    (void)FreeLocalBlob();
    Reply(result);
}

uint32_t AggregateTask::Aggregate()
{
    if (mLocalBlob && mAggregateType == mLocalBlob->mAggregateType) {
        return DoAggregate();
    }
    RYX_LOG_ERROR("error aggregate Type for this aggregate task, not " << static_cast<uint32_t>(mAggregateType));
    return ERR_TASK_TYPE;
}

uint32_t AggregateTask::FlushMeta()
{
    if (!mBlobManager) {
        return 0;
    }
    uint32_t result = 0;
    {
        // One flush per bag at a time: a task finding the list empty waits
        // for a flush in flight that may carry its segments.
        std::lock_guard<std::mutex> flushGuard(mBlobManager->MetaFlushLock(mBagName));
        std::vector<Ref<ShuffleBlob>> blobs;
        // Takes every blob queued for the bag; the list may hold blobs that other tasks filled.
        mBlobManager->TakeShuffleBlobsToUpdateMeta(mBagName, blobs);
        if (!blobs.empty()) {
            Ref<ShuffleBlobStateIndexList> indexList;
            const int64_t start = mTimeCount ? NowNs() : 0;
            result = mShuffleServer != nullptr
                         ? mShuffleServer->UpdateBlobsMeta(mAppId, BLOB_META_FLAG, blobs, indexList)
                         : ERR_NO_META_ENGINE;
            if (mTimeCount) {
                mTimeCount->mMetaUpdate = NowNs() - start;
                mTimeCount->mFlushedBlobCount = blobs.size();
                mTimeCount->mLeaderText = indexList ? indexList->mTimeCount : std::string();
            }
            if (result != 0) {
                RYX_LOG_ERROR("Failed to flush metadata for shuffle blob, first flush blob count <" << blobs.size()
                                                                                                    << ">");
                // Other map tasks' segments may lie in these blobs: the next
                // flush of the bag sends them again.
                mBlobManager->ReturnShuffleBlobsToUpdateMeta(mBagName, blobs);
            } else if (indexList) {
                // A count mismatch is only logged; the loop still assigns one index per blob, in
                // order.
                if (indexList->BlobIndexCount() != blobs.size()) {
                    RYX_LOG_ERROR("Failed assert as "
                                  << "shuffleBlobs.size() == indexList->BlobIndexCount()");
                }
                auto indexes = ShuffleBlobStateIndexList::WalkIndexes(
                    indexList->mBlobIndexGroup, indexList->mBlobIndexStart, static_cast<uint32_t>(blobs.size()));
                for (size_t i = 0; i < blobs.size(); ++i) {
                    blobs[i]->SetBlobStateIndex(indexes[i]);
                }
            }
        }
    }
    // Set after the flush lock is released; the stored context is what Reply later takes.
    if (mReplyOnFlush) {
        mBlobManager->SetTaskFlushContext(mTaskName, true, mReplyContext);
    }
    return result;
}

uint32_t AggregateTask::FreeLocalBlob()
{
    if (!mLocalBlob) {
        return 0;
    }
    if (mBlobManager) {
        // The blob is removed from the manager before its store object is freed; a free error is
        // logged and returned.
        mBlobManager->RemoveLocalBlob(mLocalBlob);
    }
    uint32_t result = BmServerFree(mLocalBlob->mBmId.c_str(), 1, mAppId.c_str());
    if (result != 0) {
        RYX_LOG_ERROR("Local Blob " << mLocalBlob->mBlobId << " failed to free bm as " << BmErrorText());
    }
    return result;
}

void AggregateTask::Reply(uint32_t r)
{
    if (!mBlobManager) {
        return;
    }
    BlobManager::ContextPtr context;
    uint32_t failure = 0;
    // No reply is sent unless a non-empty context is taken for the task name. A nonzero failure
    // handed back with that context replaces this task's own result.
    if (!mBlobManager->TakeTaskFlushContext(mTaskName, context, failure) || !context) {
        return;
    }
    const uint32_t result = failure != 0 ? failure : r;
    auto response = common::MakeRefOrFault<LocalBlobCommitResponse>();
    // Without a response body the commit is still answered, with RYX_ERR_NULLPTR and no payload.
    if (!response) {
        RYX_LOG_ERROR("Reply error as unexpected nullptr value for opcode "
                      << "5");
        (void)common::RpcEngine::SyncRpcReply(common::LOCAL_BLOB_COMMIT, context, common::RYX_ERR_NULLPTR, nullptr, 0,
                                              0);
        return;
    }
    if (mTimeCount) {
        const auto &t = *mTimeCount;
        // Space-separated pairs of name and nanosecond count, followed by the leader's text from
        // the metadata flush.
        response->mTimeCount = "s_index_read " + std::to_string(t.mIndexRead) + " s_MR_get " +
                               std::to_string(t.mMemoryRegionGet) + " s_Blob_new " + std::to_string(t.mBlobNew) +
                               " s_bagId_get " + std::to_string(t.mBagIdGet) + " s_BM_copy " +
                               std::to_string(t.mBmCopy) + " s_HF_update " + std::to_string(t.mHeaderUpdate) +
                               " s_WR_update " + std::to_string(t.mWriteRecordUpdate) + " s_Meta_update " +
                               std::to_string(t.mMetaUpdate) + " " + t.mLeaderText;
    }
    (void)common::RpcEngine::SyncRpcReply(common::LOCAL_BLOB_COMMIT, context, result,
                                          Ref<common::BaseMessage>(response), 0);
}

uint32_t AggregateTask::AggregatePartition(uint32_t partitionId, const std::string &bagName, Ref<ShuffleBlob> &blob,
                                           uint64_t sourceOffset, uint32_t length)
{
    uint64_t destinationOffset = 0;
    uint32_t result;
    {
        StepTime time(mTimeCount, &AggregateTaskTimeCount::mMemoryRegionGet);
        result = GetMemoryRegion(bagName, length, blob, destinationOffset, partitionId);
    }
    // An odd result means failure. On success, the copy fills the region that GetMemoryRegion
    // reserved.
    if ((result & 1U) == 0) {
        return CopyPartition(blob, sourceOffset, destinationOffset, length, partitionId);
    }
    RYX_LOG_ERROR("Failed to get memory region for bag " << bagName << "_" << partitionId << " with local blob "
                                                         << mLocalBlob->mBlobId);
    return result;
}

uint32_t AggregateTask::CopyPartition(const Ref<ShuffleBlob> &blob, uint64_t sourceOffset, uint64_t destinationOffset,
                                      uint32_t length, uint32_t partitionId)
{
    uint32_t result;
    {
        // The copy runs without the stripe lock, so other tasks can reserve in the same partition
        // meanwhile. The lock is taken afterwards for the header and the bookkeeping.
        StepTime time(mTimeCount, &AggregateTaskTimeCount::mBmCopy);
        const std::string destination = blob->BmId();
        result = BmServerCopy(mLocalBlob->mBmId.c_str(), sourceOffset, destination.c_str(), destinationOffset, length,
                              mAppId.c_str());
    }
    std::lock_guard<std::mutex> stripe(mBlobManager->ShuffleBlobLock(partitionId));
    if (result != 0) {
        RYX_LOG_ERROR("Failed to aggregate local blob: " << mLocalBlob->mBlobId << " to shuffle blob: "
                                                         << blob->GetInnerId() << " as " << BmErrorText());
        // On copy failure the reserved region is given back or the blob is retired, and the
        // in-flight count is lowered.
        ReleaseFailedSegment(blob, destinationOffset, length, partitionId);
        blob->mAggregatingCount.fetch_sub(1);
        return result;
    }
    uint32_t written;
    {
        StepTime time(mTimeCount, &AggregateTaskTimeCount::mHeaderUpdate);
        written = WriteHeader(blob);
    }
    if (written != 0) {
        // The copied bytes are valid; only this header is lost, and a later
        // write covers them.
        blob->mAggregatingCount.fetch_sub(1);
        RYX_LOG_WARN("Failed to writer shuffle blob header with error " << written);
        return written;
    }
    RYX_LOG_DEBUG("AggregateTask record blobId " << blob->GetInnerId() << " offset " << destinationOffset << " length "
                                                 << length << " for mapId " << mMapId << " taskId " << mTaskId
                                                 << " partitionId " << partitionId);
    {
        StepTime time(mTimeCount, &AggregateTaskTimeCount::mWriteRecordUpdate);
        std::lock_guard<std::mutex> records(blob->mTaskMutex);
        // Records offset and length under the task id; the offset is narrowed to 32 bits.
        blob->mTaskRecords[mTaskId].push_back(TaskRecord{mTaskId, static_cast<uint32_t>(destinationOffset), length});
    }
    blob->mAggregatingCount.fetch_sub(1);
    return 0;
}

uint32_t AggregateTask::WriteHeader(const Ref<ShuffleBlob> &blob)
{
    // Bytes 4-7 are not read by anyone; they are written as zeros.
    unsigned char header[ShuffleBlob::HEADER_SIZE] = {};
    // The size is stored most-significant byte first, so a blob size of 300 gives 00 00 01 2C in
    // bytes 0-3. The header is written through the blob's fast id.
    const uint32_t size = blob->GetBlobSize();
    header[0] = static_cast<unsigned char>(size >> 24);
    header[1] = static_cast<unsigned char>(size >> 16);
    header[2] = static_cast<unsigned char>(size >> 8);
    header[3] = static_cast<unsigned char>(size);
    return BmServerWrite(FastId(*blob), 0, sizeof(header), header, 3, mAppId.c_str());
}

void AggregateTask::ReleaseFailedSegment(const Ref<ShuffleBlob> &blob, uint64_t destinationOffset, uint32_t length,
                                         uint32_t partitionId)
{
    const uint64_t end = destinationOffset + length;
    // Only the most recently reserved region can be undone, and it must end exactly at header plus
    // blob size. Example: with used size 500, a failed segment at offset HEADER_SIZE+400 with
    // length 100 ends there, so the size goes back to 400.
    if (end == ShuffleBlob::HEADER_SIZE + static_cast<uint64_t>(blob->GetBlobSize())) {
        blob->SetBlobSize(static_cast<uint32_t>(destinationOffset - ShuffleBlob::HEADER_SIZE));
        if (WriteHeader(blob) == 0) {
            return;
        }
    }
    // Later segments lie behind the unwritten bytes, so they cannot be taken
    // back: no more segments go into this blob, and its header keeps counting
    // them.
    blob->AddFlags(FULL_FLAG);
    // The blob moves to the full list only if it is still the partition's current blob.
    if (mBlobManager->GetGlobalShuffleBlob(mBagName, partitionId).Get() == blob.Get()) {
        mBlobManager->AddFullShuffleBlob(mBagName, blob);
        mBlobManager->RemoveGlobalShuffleBlob(mBagName, partitionId);
    }
    RYX_LOG_WARN("Shuffle blob " << blob->GetInnerId() << " keeps an unwritten region at offset " << destinationOffset
                                 << " length " << length << ", retired");
}

uint32_t AggregateTask::GetMemoryRegion(const std::string &bagName, uint32_t length, Ref<ShuffleBlob> &blob,
                                        uint64_t &offset, uint32_t partitionId)
{
    std::lock_guard<std::mutex> stripe(mBlobManager->ShuffleBlobLock(partitionId));
    blob = mBlobManager->GetGlobalShuffleBlob(bagName, partitionId);
    if (blob) {
        const uint64_t used = blob->GetBlobSize();
        // A segment fits when header plus used size plus its length stay within the total size.
        // Example: total 1000, used 600, header H: a 300-byte segment fits when H is at most 100,
        // and it lands at offset H+600.
        if (ShuffleBlob::HEADER_SIZE + static_cast<uint64_t>(length) + used <= blob->GetTotalSize()) {
            offset = ShuffleBlob::HEADER_SIZE + used;
            blob->SetBlobSize(static_cast<uint32_t>(used + length));
            blob->mAggregatingCount.fetch_add(1);
            return 0;
        }
        // A blob without an id is dropped without being moved to the full list.
        if (blob->mId) {
            blob->AddFlags(FULL_FLAG);
            mBlobManager->AddFullShuffleBlob(bagName, blob);
            mBlobManager->RemoveGlobalShuffleBlob(bagName, partitionId);
        }
        blob = nullptr;
    }
    uint32_t result;
    {
        StepTime time(mTimeCount, &AggregateTaskTimeCount::mBlobNew);
        // The blob is created while the stripe lock is held, so other reservations on this stripe
        // wait through the allocation, including its retry pauses.
        result = NewShuffleBlob(bagName, partitionId, length, blob);
    }
    if (result == 0) {
        // A new blob's size already counts this segment, so the segment starts right after the
        // header.
        offset = ShuffleBlob::HEADER_SIZE;
        if (mShuffleInfo) {
            mShuffleInfo->AddNewShuffleBlob(partitionId, blob);
        }
        blob->mAggregatingCount.fetch_add(1);
        return 0;
    }
    RYX_LOG_ERROR("Failed to create new shuffle blob with error code <" << result << ">.");
    return result;
}

uint32_t AggregateTask::NewShuffleBlob(const std::string &bagName, uint32_t partitionId, uint32_t length,
                                       Ref<ShuffleBlob> &blob)
{
    uint64_t allocSize = mDefaultBlobSize;
    // A segment larger than the default gets a blob sized exactly for it, marked full below so
    // nothing else shares it. Example: default 1000 and length 1200 allocate 1200 plus the header
    // size.
    const bool oversized = static_cast<uint64_t>(length) + ShuffleBlob::HEADER_SIZE > allocSize;
    if (oversized) {
        allocSize = static_cast<uint64_t>(length) + ShuffleBlob::HEADER_SIZE;
    }
    std::string bmId;
    uint32_t result = AllocMemoryForShuffleBlob(allocSize, bmId);
    if (result != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "AllocMemoryForShuffleBlob(allocSize, bmId)");
        return result;
    }
    // Nothing records the object until the blob is registered: every later
    // failure frees it here.
    auto freeObject = [&]() { (void)BmServerFree(bmId.c_str(), 0, mAppId.c_str()); };
    int bagId = 0;
    {
        StepTime time(mTimeCount, &AggregateTaskTimeCount::mBagIdGet);
        result = mShuffleServer != nullptr
                     ? mShuffleServer->GetBagId(bagName, partitionId, mStageId, mStageAttempt, bagId, mAppId)
                     : ERR_NO_META_ENGINE;
    }
    if (result != 0) {
        RYX_LOG_ERROR("Failed to lookup bagId for bagName " << bagName << "_" << partitionId);
        freeObject();
        return result;
    }
    // Packs attempt, stage and bag id into one word by multiplication. Example: attempt 1, stage
    // 2, bag id 3 give 1 + 32 + 196608 = 196641.
    const uint32_t word = static_cast<uint32_t>(mStageAttempt) + 16U * mStageId + 65536U * static_cast<uint32_t>(bagId);
    Ref<common::UidGenerator> ids = ShuffleServer::gIdGen;
    // Without a global id generator, the second part of the id is 0.
    auto identity = common::MakeRefOrFault<ShuffleBlobId>(word, ids ? ids->Generate() : 0);
    if (!identity) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "shuffleBlobIdPtr");
        freeObject();
        return common::RYX_ERR_NULLPTR;
    }
    auto created = common::MakeRefOrFault<ShuffleBlob>();
    if (!created) {
        RYX_LOG_ERROR("Shuffle blob " << mLocalBlob->mBlobId
                                      << ", failed to new shuffle blob, probably memory is out of use");
        freeObject();
        return ERR_NEW_SHUFFLE_BLOB;
    }
    created->SetId(identity);
    created->SetTotalSize(static_cast<uint32_t>(allocSize));
    created->SetBlobSize(length);
    // Only the low 16 bits of the node id are kept.
    created->SetNodeId(static_cast<uint16_t>(mBlobManager->NodeId() & 0xFFFFU));
    created->SetBmId(bmId);
    created->mPartitionId = partitionId;
    created->mNs = mAppId;
    if (BmServerIdTranslate(bmId.c_str(), FastId(*created), FAST_ID_SIZE) != 0) {
        RYX_LOG_ERROR("Shuffle blob " << mLocalBlob->mBlobId << ", failed to translate to fast id " << BmErrorText());
        freeObject();
        return 1;
    }
    if (oversized) {
        created->AddFlags(FULL_FLAG);
    }
    // The blob becomes the partition's current blob only after every step has succeeded. From here
    // the store object belongs to the blob, and freeObject is no longer called.
    mBlobManager->AddGlobalShuffleBlob(bagName, partitionId, created);
    blob = std::move(created);
    return 0;
}

uint32_t AggregateTask::AllocMemoryForShuffleBlob(uint64_t allocSize, std::string &bmId)
{
    // The store writes the id into this buffer; the copy stops at the first zero byte or after 64
    // bytes.
    char idBuffer[64] = {};
    while (true) {
        uint32_t result = BmServerAlloc(mAppId.c_str(), allocSize, 0, 0, idBuffer);
        if (result == 0) {
            bmId.assign(idBuffer, strnlen(idBuffer, sizeof(idBuffer)));
            return 0;
        }
        // Out of memory is retried without limit, pausing between tries. The loop ends when
        // allocation succeeds or a different error occurs, or when the application is gone, which
        // returns 1.
        if (result != BM_ERR_NO_MEMORY) {
            RYX_LOG_ERROR("Local blob " << mLocalBlob->mBlobId << " failed to alloc bm as " << BmErrorText());
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(TestAccess::gAllocPauseMs.load()));
        if (!mBlobManager->HasApplication(mAppId)) {
            return 1;
        }
    }
}

AggregateTaskQueue::~AggregateTaskQueue()
{
    std::lock_guard<std::mutex> guard(mMutex);
    mTasks.clear();
    mCount = 0;
}

bool AggregateTaskQueue::Push(const common::Ref<AggregateTask> &task)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // At capacity the task is refused and no waiter is woken.
        if (mCount >= mCapacity) {
            return false;
        }
        mTasks.push_back(task);
        ++mCount;
    }
    mCondition.notify_one();
    return true;
}

void AggregateTaskQueue::PushFront(const common::Ref<AggregateTask> &task)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Ignores the capacity, so the count may exceed it.
        mTasks.push_front(task);
        ++mCount;
    }
    mCondition.notify_one();
}

void AggregateTaskQueue::Take(common::Ref<AggregateTask> &out, uint16_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // A zero timeout waits with no limit.
    if (timeoutMs == 0) {
        mCondition.wait(lock, [this]() { return !mTasks.empty(); });
    } else {
        auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The loop absorbs spurious wakeups; the deadline is measured on the wall clock.
        while (mTasks.empty()) {
            if (mCondition.wait_until(lock, deadline) == std::cv_status::timeout && mTasks.empty()) {
                // On timeout with an empty queue, a fresh stop-kind task is returned instead of a
                // queued one. If it cannot be allocated, out is left empty.
                out = common::Ref<AggregateTask>(new (std::nothrow) AggregateTask());
                if (out == nullptr) {
                    RYX_LOG_ERROR("Unexpected nullptr value for "
                                  << "aggregateTask");
                    return;
                }
                out->mKind = AggregateTask::KIND_STOP;
                return;
            }
        }
    }
    out = std::move(mTasks.front());
    mTasks.pop_front();
    --mCount;
}

}  // namespace ryx::quarn
