/*
 * Manages one read sequence's buffers. Receive blobs come from a free queue, or this node's blobs
 * are mapped in place, and filled blobs arrive on mBlobFullQueue. The reader takes them directly
 * or, when compressed, decompresses them piece by piece into one shared decompress blob.
 * Initialize must run before CreateReceivePool, which needs the queues and the compression flag.
 * Every blob created is recorded in a pool or in the local-blob set, and ReleaseResource frees
 * them once.
 */
#include "quarn/sdk/shuffle/base/fetch_task.h"

#include <algorithm>
#include <new>

#include "common/util/log_line.h"
#include "quarn/sdk/big_memory/base/base_api_bm.h"
#include "quarn/sdk/shuffle/base/alloc_strategy.h"
#include "quarn/sdk/shuffle/base/byte_order.h"
#include "quarn/sdk/shuffle/base/prefault.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"

namespace ryx::quarn {

common::Ref<FetchError> FetchError::NULL_PTR;

BlobQueue::~BlobQueue()
{
    std::lock_guard<std::mutex> guard(mMutex);
    mStopped.store(true, std::memory_order_release);
    mQueue.clear();
}

// Stopped is checked again under the lock because Stop sets the flag under the same mutex. A push
// that passes this check is queued before Stop completes, and any later push is refused.
bool BlobQueue::Push(const common::Ref<ShuffleBlob> &blob)
{
    if (Stopped()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (Stopped()) {
            return false;
        }
        mQueue.push_back(blob);
    }
    mCondition.notify_one();
    return true;
}

bool BlobQueue::Pop(common::Ref<ShuffleBlob> &out)
{
    if (Stopped()) {
        return false;
    }
    std::unique_lock<std::mutex> guard(mMutex);
    // Having Stopped in the predicate is what lets Stop's notify_all end this unbounded wait.
    mCondition.wait(guard, [this] { return Stopped() || !mQueue.empty(); });
    if (Stopped()) {
        return false;
    }
    out = std::move(mQueue.front());
    mQueue.pop_front();
    return true;
}

void BlobQueue::Stop()
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // The flag is set under the mutex so that a Pop between checking its predicate and going
        // to sleep cannot miss the notify.
        mStopped.store(true, std::memory_order_release);
    }
    mCondition.notify_all();
}

bool BlobQueue::Empty()
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mQueue.empty();
}

common::RyxResult FetchMetadata::Initialize()
{
    mBlobList = common::MakeRef<ShuffleBlobList>();
    if (mBlobList == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mBlobList");
        return common::RYX_ERR_NULLPTR;
    }
    mGatherList = common::MakeRef<ShuffleGatherList>();
    if (mGatherList == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mGatherList");
        return common::RYX_ERR_NULLPTR;
    }
    mMaxBlobSize = DEFAULT_MAX_BLOB_SIZE;
    return 0;
}

FetchTask::FetchTask(const std::string &appName, const std::string &sequenceId, uint32_t shuffleId,
                     const common::Ref<BlobHandler> &blobHandler, const common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
                     const common::Ref<FetchMetadata> &metadata)
    : mAppName(appName),
      mSequenceId(sequenceId),
      mShuffleId(shuffleId),
      mBlobHandler(blobHandler),
      mMapTaskInfo(mapTaskInfo),
      mFetchMetadata(metadata)
{
    if (metadata != nullptr) {
        // A missing list counts as empty. For example, 3 blobs and 2 gathers give an
        // mExpectedCount of 5, which IsTaskEnd compares with the read count; with no metadata the
        // count stays 0.
        size_t blobs = metadata->mBlobList == nullptr ? 0 : metadata->mBlobList->mShuffleBlobs.size();
        size_t gathers = metadata->mGatherList == nullptr ? 0 : metadata->mGatherList->mShuffleGathers.size();
        mExpectedCount = static_cast<uint32_t>(blobs + gathers);
    }
}

FetchTask::~FetchTask()
{
    // A detached thread keeps its own reference; the handle only goes.
    if (mCopyThread != nullptr && mCopyThread->joinable()) {
        mCopyThread->detach();
    }
}

common::RyxResult FetchTask::Initialize(bool compressed, const std::string &codec)
{
    mBlobEmptyQueue = common::MakeRef<BlobQueue>();
    if (mBlobEmptyQueue == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mBlobEmptyQueue");
        return common::RYX_ERR_NULLPTR;
    }
    mBlobFullQueue = common::MakeRef<BlobQueue>();
    if (mBlobFullQueue == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mBlobFullQueue");
        return common::RYX_ERR_NULLPTR;
    }
    mFetchError = common::MakeRef<FetchError>();
    if (mFetchError == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mFetchError");
        return common::RYX_ERR_NULLPTR;
    }
    mRunning.store(true, std::memory_order_release);
    if (!compressed) {
        mCompressed = false;
        return 0;
    }
    mBlobCompressor = common::MakeRef<BlobCompressor>(common::Ref<IndexCache>());
    if (mBlobCompressor == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mBlobCompressor");
        return common::RYX_ERR_NULLPTR;
    }
    std::string name = codec;
    // Odd results count as failure here, as in this file's other % 2 checks, so any odd word from
    // the codec becomes RYX_FAIL.
    return mBlobCompressor->Initialize(name) % 2 != 0 ? common::RYX_FAIL : 0;
}

common::RyxResult FetchTask::CreateReceivePool(uint32_t count, uint32_t partitionCount)
{
    // mFetchMetadata must be non-null. For example, with a 1 MiB partition estimate and an
    // mMaxBlobSize of 2 MiB (the default set by FetchMetadata::Initialize), every pool blob is 2
    // MiB.
    mReceiveBlobSize = std::max(AllocStrategy::FuzzyCalculateByPartition(partitionCount), mFetchMetadata->mMaxBlobSize);
    for (uint32_t i = 0; i < count; ++i) {
        common::Ref<ShuffleBlob> blob;
        // If creation fails part-way, the blobs already made stay in mReceivePool, where
        // ReleaseResource still frees them.
        if (CreateReceiveBlob(blob, mReceiveBlobSize) % 2 != 0) {
            RYX_LOG_ERROR("Failed to create receive blob in stream read process with sequenceId " << mSequenceId);
            return SDK_ERR_NOT_OBTAINED;
        }
        (void)mBlobEmptyQueue->Push(blob);
    }
    if (mCompressed) {
        if (mBlobHandler->CreateAndMapBlob(mSequenceId, mReceiveBlobSize, mDecompressBlob) != 0) {
            mDecompressBlob.Release();
            RYX_LOG_ERROR("Failed to create decompress blob for " << mSequenceId);
            return SDK_ERR_NOT_OBTAINED;
        }
    }
    return 0;
}

common::RyxResult FetchTask::CreateReceiveBlob(common::Ref<ShuffleBlob> &out, uint32_t size)
{
    common::RyxResult ret = mBlobHandler->CreateAndMapBlob(mSequenceId, size, out);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to create receive blob for " << mSequenceId);
        return ret;
    }
    // Every receive blob ever created is kept here for release, whether it sits in a queue, is
    // with the reader, or was handed out directly.
    std::unique_lock<std::shared_mutex> guard(mReceivePoolLock);
    mReceivePool.push_back(out);
    return 0;
}

common::RyxResult FetchTask::GetReceiveBlob(common::Ref<ShuffleBlob> &out, uint32_t size)
{
    common::Ref<ShuffleBlob> blob;
    if (!mBlobEmptyQueue->Pop(blob)) {
        RYX_LOG_ERROR("Failed to pop receive blob for sequenceId " << mSequenceId);
        return common::RYX_FAIL;
    }
    blob->SetBlobSize(0);
    // For example, with 2 MiB pool blobs and a 3 MiB request, the 2 MiB blob goes back to the free
    // queue, and a new 3 MiB blob is created, added to the pool and returned directly.
    if (blob->GetTotalSize() >= size) {
        out = blob;
        return 0;
    }
    (void)mBlobEmptyQueue->Push(blob);
    return CreateReceiveBlob(out, size);
}

common::RyxResult FetchTask::SkipLocalBlob(common::Ref<ShuffleBlob> &blob)
{
    if (blob == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "srcBlob");
        return common::RYX_ERR_NULLPTR;
    }
    // Blobs that exist only on file, or that belong to another node, cannot be mapped in place, so
    // this result tells the caller to copy them.
    if (blob->GetStateEnum() == ShuffleBlob::FILE_ONLY || !mBlobHandler->IsLocalBlob(blob)) {
        return SDK_ERR_COPY_NOT_MAP;
    }
    common::RyxResult ret = CreateLocalReceiveBlob(blob);
    if (ret % 2 != 0) {
        RYX_LOG_ERROR("Failed to skip local blob as failed push for blob " << BlobInnerId(blob) << " sequencedId "
                                                                           << mSequenceId);
        // The failure is recorded with the blob's node id; ret here is SDK_ERR_REMOTE. The reader
        // sees it in ExecuteDecompress when it next takes a new source.
        mFetchError->Set(ret, blob->GetNodeId(), 0, 0);
        return ret;
    }
    if (blob->mAddress == nullptr) {
        RYX_LOG_ERROR("ShuffleBlob's local address is null");
        return common::RYX_FAIL;
    }
    // The first bytes of a mapped blob hold its data size, big-endian.
    uint32_t size = LoadBigEndian(blob->mAddress);
    uint32_t capacity = blob->GetTotalSize();
    // The reader is handed the bytes after the header.
    if (uint64_t{size} + ShuffleBlob::HEADER_SIZE > capacity) {
        RYX_LOG_ERROR("Invalid real size: " << size << ", capacity: " << capacity);
        return common::RYX_FAIL;
    }
    blob->SetBlobSize(size);
    blob->mWithHeader = true;
    // On this thread, while the reader still decompresses the blobs before.
    PrefaultRange(blob->mAddress, uint64_t{size} + ShuffleBlob::HEADER_SIZE, false);
    return 0;
}

common::RyxResult FetchTask::CreateLocalReceiveBlob(common::Ref<ShuffleBlob> &blob)
{
    if (mBlobHandler->ObtainBlobAddressInner(blob) % 2 != 0) {
        RYX_LOG_ERROR("Failed to obtain address for receive blob " << BlobInnerId(blob) << " bmId " << blob->BmId()
                                                                   << " in sequenceId " << mSequenceId);
        // Any failure to map is reported as SDK_ERR_REMOTE, the code that ProcessFailure treats as
        // a remote-node failure.
        return SDK_ERR_REMOTE;
    }
    std::unique_lock<std::shared_mutex> guard(mLocalBlobsLock);
    mLocalBlobs.insert(blob);
    return 0;
}

bool FetchTask::UnmapLocalBlob(const common::Ref<ShuffleBlob> &blob)
{
    {
        std::unique_lock<std::shared_mutex> guard(mLocalBlobsLock);
        auto found = mLocalBlobs.find(blob);
        if (found == mLocalBlobs.end()) {
            // Receive-pool blobs are never in the set, so false tells TryDecompressOne to return
            // the blob to the free queue instead.
            return false;
        }
        mLocalBlobs.erase(found);
    }
    std::string bmId = blob->BmId();
    (void)BmUnmap(bmId.c_str(), blob->mAddress);
    blob->mAddress = nullptr;
    return true;
}

common::RyxResult FetchTask::PopReadQueue(common::Ref<ShuffleBlob> &out)
{
    if (!mBlobFullQueue->Pop(out)) {
        RYX_LOG_ERROR("Failed to get receive blob from read queue.");
        return common::RYX_FAIL;
    }
    // Compressed reads are counted in TryDecompressOne, once a source is used up.
    if (!mCompressed) {
        ++mReadCount;
    }
    return 0;
}

common::RyxResult FetchTask::ExecuteDecompress(common::Ref<ShuffleBlob> &out)
{
    if (mSourceBlob == nullptr) {
        if (!mBlobFullQueue->Pop(mSourceBlob)) {
            RYX_LOG_ERROR("Failed to get receive blob from read queue.");
            RYX_LOG_ERROR("Failed to get blob for decompress");
            return common::RYX_FAIL;
        }
        if (!mCompressed) {
            ++mReadCount;
        }
        // A new source only: one in progress continues from its cursor.
        if (mFetchError->ResultCode() % 2 != 0) {
            RYX_LOG_ERROR("Failed to execute "
                          << "mFetchError->ResultCode()");
            return mFetchError->ResultCode();
        }
        mSourceCursor = mSourceBlob->mAddress;
        if (mSourceBlob->mWithHeader && mSourceCursor != nullptr) {
            mSourceCursor += ShuffleBlob::HEADER_SIZE;
        }
        // This is the starting output size; TryDecompressOne raises it to at least the source's
        // capacity before each attempt.
        mDecompressSize = mSourceBlob->GetTotalSize();
    }
    if (TryDecompressOne(out) % 2 != 0) {
        RYX_LOG_ERROR("Failed to get a decompressed blob to read");
        return common::RYX_FAIL;
    }
    return 0;
}

common::RyxResult FetchTask::TryDecompressOne(common::Ref<ShuffleBlob> &out)
{
    uint32_t consumed = 0;
    while (true) {
        mDecompressSize = std::max(mDecompressSize, mSourceBlob->GetTotalSize());
        common::RyxResult ret = GetDecompressBlobWithSize(mDecompressSize);
        if (ret != 0) {
            RYX_LOG_ERROR("Failed to get receive blob when push readQ in compress mode.");
            return ret;
        }
        ret = mBlobCompressor->Decompress(mSourceBlob, mDecompressBlob, mSourceCursor, mDecompressSize, consumed);
        // When the output is full and holds data, it is returned now, and mSourceBlob keeps its
        // cursor for the next call. When it holds nothing, the loop asks again for a decompress
        // blob of mDecompressSize.
        if (ret == SDK_ERR_DESTINATION_FULL) {
            if (mDecompressBlob->GetBlobSize() != 0) {
                break;
            }
            continue;
        }
        if (ret != 0) {
            RYX_LOG_ERROR("Failed to decompress receive blob for " << mSequenceId);
            return ret;
        }
        // The source is used up: it counts toward mExpectedCount, then it is unmapped if it was
        // mapped in place, or else emptied and freed for the copy thread.
        ++mReadCount;
        if (!UnmapLocalBlob(mSourceBlob)) {
            mSourceBlob->SetBlobSize(0);
            (void)mBlobEmptyQueue->Push(mSourceBlob);
        }
        // Dropping the source makes the next ExecuteDecompress pop a new one and lets IsTaskEnd
        // report the end.
        mSourceBlob.Release();
        break;
    }
    // The same decompress blob is handed out every time and is emptied by the next call, so the
    // reader must finish with it before calling again.
    out = mDecompressBlob;
    // Only the consumed count left by the last Decompress call of this round is added.
    mCompressedBytes += consumed;
    return 0;
}

common::RyxResult FetchTask::GetDecompressBlobWithSize(uint32_t size)
{
    mDecompressBlob->SetBlobSize(0);
    if (mDecompressBlob->GetTotalSize() >= size) {
        return 0;
    }
    std::unique_lock<std::shared_mutex> guard(mDecompressPoolLock);
    // The old blob is retired only once its replacement exists.
    common::Ref<ShuffleBlob> replacement;
    common::RyxResult ret = mBlobHandler->CreateAndMapBlob(mSequenceId, size, replacement);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to create new decompress blob for size " << size << " in " << mSequenceId);
        return ret;
    }
    // The old blob is kept in the retired list. Once the list holds more than mRetireLimit (3)
    // blobs, for example at the fourth retirement, it is released as a batch.
    mRetiredDecompressBlobs.push_back(mDecompressBlob);
    mDecompressBlob = replacement;
    if (mRetiredDecompressBlobs.size() > mRetireLimit) {
        RYX_LOG_WARN("Will batch release disable blob for " << mSequenceId);
        (void)mBlobHandler->BatchReleaseBlob(mRetiredDecompressBlobs);
    }
    return 0;
}

void FetchTask::ReleaseResource()
{
    // The exchange makes this run only once, even when Stop and the copy thread's end call it at
    // the same time.
    if (mReleased.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    {
        std::unique_lock<std::shared_mutex> guard(mReceivePoolLock);
        if (mBlobHandler->BatchReleaseBlob(mReceivePool) != 0) {
            RYX_LOG_ERROR("Failed to batch release receive blob pool for sequenceId " << mSequenceId);
        }
    }
    if (mCompressed) {
        std::unique_lock<std::shared_mutex> guard(mDecompressPoolLock);
        if (mDecompressBlob != nullptr) {
            // The current decompress blob joins the retired ones so that a single batch release
            // covers them all.
            mRetiredDecompressBlobs.push_back(mDecompressBlob);
        }
        if (mBlobHandler->BatchReleaseBlob(mRetiredDecompressBlobs) != 0) {
            RYX_LOG_ERROR("Failed to batch release decompress blob pool for sequenceId " << mSequenceId);
        }
    }
    // This node's blobs mapped in place and not read to the end.
    std::unique_lock<std::shared_mutex> guard(mLocalBlobsLock);
    for (const auto &blob : mLocalBlobs) {
        std::string bmId = blob->BmId();
        (void)BmUnmap(bmId.c_str(), blob->mAddress);
        blob->mAddress = nullptr;
    }
    mLocalBlobs.clear();
}

void FetchTask::RetireByStop()
{
    // If no copy thread was started, Stop releases at once without touching the counter. Otherwise
    // the second of the two retirements releases, for example Stop arriving after the thread has
    // ended.
    if (!mThreadRunning.load(std::memory_order_acquire) || mRetirements.fetch_add(1) + 1 == 2) {
        ReleaseResource();
    }
}

void FetchTask::RetireByThread()
{
    // Always counted, so whichever of this and RetireByStop brings the counter to 2 does the
    // release.
    if (mRetirements.fetch_add(1) + 1 == 2) {
        ReleaseResource();
    }
}

bool FetchTask::IsTaskEnd()
{
    // Compressed: every expected blob is fully decompressed and no source is in progress. For
    // example, expected 5, read 5 and a null mSourceBlob give true.
    if (mCompressed) {
        return mReadCount >= mExpectedCount && mSourceBlob == nullptr;
    }
    return mReadCount >= mExpectedCount && mBlobFullQueue->Empty();
}

}  // namespace ryx::quarn
