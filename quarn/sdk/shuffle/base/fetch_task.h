// One read sequence: its receive blobs, this node's blobs mapped in place,
// the two blocking queues between the copy thread and the reader (free
// receive blobs, filled blobs), the decompression state of a compressed
// sequence and the failure record.
//
// Threads: the copy thread fills (GetReceiveBlob, SkipLocalBlob, pushes on
// mBlobFullQueue, mFetchError); the reader empties (PopReadQueue,
// ExecuteDecompress, IsTaskEnd, the reader's Flush); Stop clears mRunning,
// stops the queues and releases. The reader-side fields (mReadBlob,
// mSourceBlob, the cursor, the counters) belong to the reader's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "quarn/sdk/shuffle/base/blob_compressor.h"
#include "quarn/sdk/shuffle/base/blob_handler.h"
#include "quarn/sdk/shuffle/base/read_records.h"

// How the gather fetcher's preparation reports a failed node (the caller
// zeroes it).
struct FetchErrorInfo {
    uint32_t resultCode;
    uint16_t nodeId;
    int32_t mapStatusValue;
    int32_t secondValue;
};

namespace ryx::quarn {

// A blocking queue of blobs. Once stopped it stays stopped: Push and Pop
// give false (Pop even with entries left) and every waiter wakes.
class BlobQueue : public common::Referable {
public:
    BlobQueue() = default;
    ~BlobQueue() override;

    bool Push(const common::Ref<ShuffleBlob> &blob);
    // Waits without time-out for an entry or the stop.
    bool Pop(common::Ref<ShuffleBlob> &out);
    void Stop();
    bool Stopped() const { return mStopped.load(std::memory_order_acquire); }
    bool Empty();

private:
    std::deque<common::Ref<ShuffleBlob>> mQueue;
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::atomic<bool> mStopped{false};
};

// What a sequence fetches: whole blobs and gather batches.
class FetchMetadata : public common::Referable {
public:
    static constexpr uint32_t DEFAULT_MAX_BLOB_SIZE = 2097152;

    common::RyxResult Initialize();

    common::Ref<ShuffleBlobList> mBlobList;
    common::Ref<ShuffleGatherList> mGatherList;
    uint32_t mMaxBlobSize = 0;
};

// A sequence's failure: 0 while none.
class FetchError : public common::Referable {
public:
    uint32_t ResultCode() const { return mResultCode; }
    void Set(uint32_t resultCode, uint16_t nodeId, int32_t secondValue, int32_t mapStatusValue)
    {
        mResultCode = resultCode;
        mFailedNodeId = nodeId;
        mSecondValue = secondValue;
        mMapStatusValue = mapStatusValue;
    }

    uint32_t mResultCode = 0;
    uint16_t mFailedNodeId = 0;
    int32_t mSecondValue = 0;
    int32_t mMapStatusValue = 0;

    static common::Ref<FetchError> NULL_PTR;
};

// Orders blobs by object address.
struct BlobAddressOrder {
    bool operator()(const common::Ref<ShuffleBlob> &a, const common::Ref<ShuffleBlob> &b) const
    {
        return std::less<const ShuffleBlob *>()(a.Get(), b.Get());
    }
};

class FetchTask : public common::Referable {
public:
    FetchTask(const std::string &appName, const std::string &sequenceId, uint32_t shuffleId,
              const common::Ref<BlobHandler> &blobHandler, const common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
              const common::Ref<FetchMetadata> &metadata);
    ~FetchTask() override;

    common::RyxResult Initialize(bool compressed, const std::string &codec);
    // count receive blobs of the larger of the partition count's block size
    // and the largest listed blob, and (compressed) the decompress blob.
    common::RyxResult CreateReceivePool(uint32_t count, uint32_t partitionCount);
    common::RyxResult CreateReceiveBlob(common::Ref<ShuffleBlob> &out, uint32_t size);
    // A free receive blob of at least size bytes (data size 0); a smaller
    // one goes back and the pool grows by one blob of exactly size.
    common::RyxResult GetReceiveBlob(common::Ref<ShuffleBlob> &out, uint32_t size);
    // Maps an in-memory blob of this node in place and takes its data size
    // from its header: 0; 2080023 when it must be copied instead.
    common::RyxResult SkipLocalBlob(common::Ref<ShuffleBlob> &blob);
    common::RyxResult CreateLocalReceiveBlob(common::Ref<ShuffleBlob> &blob);
    common::RyxResult PopReadQueue(common::Ref<ShuffleBlob> &out);
    common::RyxResult ExecuteDecompress(common::Ref<ShuffleBlob> &out);
    common::RyxResult TryDecompressOne(common::Ref<ShuffleBlob> &out);
    common::RyxResult GetDecompressBlobWithSize(uint32_t size);
    // Unmaps and deletes the receive pool and the decompress blobs, and
    // unmaps this node's blobs still mapped. Once only; later calls do
    // nothing.
    void ReleaseResource();
    bool IsTaskEnd();
    // Unmaps a local blob found in mLocalBlobs and drops it from there.
    bool UnmapLocalBlob(const common::Ref<ShuffleBlob> &blob);

    std::atomic<bool> mRunning{false};
    bool mCompressed = true;
    std::shared_mutex mReceivePoolLock;
    std::vector<common::Ref<ShuffleBlob>> mReceivePool;
    std::shared_mutex mLocalBlobsLock;
    std::set<common::Ref<ShuffleBlob>, BlobAddressOrder> mLocalBlobs;
    std::string mAppName;
    std::string mSequenceId;
    uint32_t mShuffleId;
    uint32_t mReceiveBlobSize = 0;
    common::Ref<BlobHandler> mBlobHandler;
    common::Ref<ShuffleMapTaskInfo> mMapTaskInfo;
    common::Ref<FetchMetadata> mFetchMetadata;
    common::Ref<BlobCompressor> mBlobCompressor;
    std::unique_ptr<std::thread> mCopyThread;
    common::Ref<BlobQueue> mBlobFullQueue;
    common::Ref<BlobQueue> mBlobEmptyQueue;
    common::Ref<ShuffleBlob> mReadBlob;
    common::Ref<ShuffleBlob> mSourceBlob;
    char *mSourceCursor = nullptr;
    uint32_t mDecompressSize = 0;
    common::Ref<ShuffleBlob> mDecompressBlob;
    std::shared_mutex mDecompressPoolLock;
    std::vector<common::Ref<ShuffleBlob>> mRetiredDecompressBlobs;
    common::Ref<FetchError> mFetchError;
    uint8_t mRetireLimit = 3;
    uint32_t mExpectedCount = 0;
    uint32_t mReadCount = 0;
    uint32_t mCompressedBytes = 0;

    // Stop and the end of the copy thread both call Retire; the pools go
    // back when the later of the two has come (at once without a thread).
    void MarkThreadStarted() { mThreadRunning.store(true, std::memory_order_release); }
    void RetireByStop();
    void RetireByThread();

private:
    std::atomic<bool> mThreadRunning{false};
    std::atomic<uint8_t> mRetirements{0};
    std::atomic<bool> mReleased{false};
};

}  // namespace ryx::quarn
