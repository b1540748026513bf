// The swap of full shuffle blobs to files under the memory fabric's water
// marks, and the release of their memory once the leader agrees.
//
// Threads: Initialize runs once on the start-up thread. The fabric calls
// WaterMarkCallback on its water-mark thread (one pass at a time, mHandling),
// BucketIdConvCallback on its request threads and SwapOutCompletion on its
// swap-out threads. ForgetApplicationBlobs runs on the application cleaner.
//
// Lock order: a queue mutex before a blob's lock, never the reverse; never
// two queue mutexes at once; an application's mBlobLock with no queue mutex
// held. The leader call, the frees and the swap-out requests run with no
// queue mutex held.
//
// Once the fabric accepted the registration the handler is kept alive for
// it until the process ends: there is no unregistration.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util/configuration.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/server/shuffle/blob_manager.h"

namespace ryx::quarn {

class BlobSwapHandle : public common::Referable {
public:
    using BlobList = std::list<common::Ref<ShuffleBlob>>;

    static constexpr int32_t MAX_SWAP_OUT_COUNT = 128;
    static constexpr int64_t SWAP_OUT_BYTES_PER_SLOT = 2097152;
    static constexpr uint32_t SWAP_OUT_FLAGS = 8;  // no bit 4: the memory stays until released
    static constexpr size_t MAX_SWAP_PATH_LENGTH = 255;
    static constexpr size_t MAX_SWAP_PATH_COUNT = 256;
    static constexpr uint8_t GATHERED_MARK = 0x40;
    static constexpr const char *SWAP_FOLDER = "tierswap";  // where the swap engine keeps its files

    BlobSwapHandle() = default;
    BlobSwapHandle(common::Ref<ShuffleMetaRPCEngine> metaEngine, common::Ref<BlobManager> blobManager)
        : mMetaEngine(std::move(metaEngine)), mBlobManager(std::move(blobManager))
    {}
    ~BlobSwapHandle() override = default;

    // Reads the marks and swap directories, resets the swap folders and
    // registers both callbacks. 0, 1, or 2000057.
    common::RyxResult Initialize();
    common::RyxResult GetConfig();
    common::RyxResult ParseSwapPaths(const std::string &text);
    common::RyxResult ResetSwapPaths();
    common::RyxResult RegisterMfCallback();

    // One water-mark callback: release then swap out above the marks.
    void HandleWaterMark(int32_t trend, uint64_t percent);
    // Drops the application's blobs (exact name) from the three queues.
    void ForgetApplicationBlobs(const std::string &appName);

    // Swap out.
    void SwapOut(int32_t percent);
    // With mCandidateMutex held.
    void SelectSwapOutBlobs(int64_t budget, BlobList &chosen);
    void SwapOutBlob(const common::Ref<ShuffleBlob> &blob);
    // 0 with *bucketId set, or -1.
    int32_t ConvertBucketId(const char *name, uint64_t *bucketId);

    // Memory release.
    void FreeMemory(int32_t percent);
    void TakeFreeCandidates(BlobList &chosen, int64_t budget);
    // With mFreeQueueMutex held.
    void SelectFreeBlobs(int64_t budget, BlobList &chosen);
    void CheckBlobsFreeable(BlobList &chosen, BlobList &freeable, const common::Ref<ShuffleMetaRPCEngine> &engine);
    common::RyxResult CasCheckForFree(BlobList &freeable, const common::Ref<ShuffleBlobStateIndexCASList> &request,
                                      BlobList &blobs, const common::Ref<ShuffleMetaRPCEngine> &engine);

    std::atomic<int32_t> mSwapOutCount{0};
    common::Ref<common::Configuration> mConf;
    common::Ref<ShuffleMetaRPCEngine> mMetaEngine;
    common::Ref<BlobManager> mBlobManager;
    int32_t mHighMark = 100;
    int32_t mLowMark = 0;
    int32_t mMidMark = 50;
    uint64_t mPoolSize = 0;
    int32_t mFreeMark = 80;
    std::atomic<bool> mHandling{false};
    std::vector<std::string> mSwapPaths;
    std::mutex mCandidateMutex;
    BlobList mCandidateBlobs;
    std::mutex mSwappedMutex;
    BlobList mSwappedBlobs;
    std::mutex mFreeQueueMutex;
    BlobList mFreeQueue;

private:
    void AppendToFreeQueue(const common::Ref<ShuffleBlob> &blob);
};

// One swap-out request; the fabric holds one counted reference to it until
// SwapOutCompletion drops it.
class SwapOutContext : public common::Referable {
public:
    SwapOutContext(common::Ref<BlobSwapHandle> handle, common::Ref<ShuffleBlob> blob)
        : mHandle(std::move(handle)), mBlob(std::move(blob))
    {}
    ~SwapOutContext() override = default;

    common::Ref<BlobSwapHandle> mHandle;
    common::Ref<ShuffleBlob> mBlob;
};

// The callbacks handed to the fabric, with the handler as user data.
void WaterMarkCallback(void *userData, int32_t trend, uint64_t percent);
int32_t BucketIdConvCallback(void *userData, const char *name, uint64_t *bucketId);
// context: a heap Ref<SwapOutContext> that the call adopts and deletes.
void SwapOutCompletion(void *context, int32_t status, uint64_t bucketId);

// The entries with delimiter between them and none after the last.
std::string JoinStrings(const std::vector<std::string> &list, const std::string &delimiter);

// One compare-and-set request per application, and the chosen blobs of each
// in order.
void BuildStateCasRequests(const BlobSwapHandle::BlobList &list,
                           std::unordered_map<std::string, BlobSwapHandle::BlobList> &blobsInApp,
                           std::unordered_map<std::string, common::Ref<ShuffleBlobStateIndexCASList>> &requests,
                           uint8_t operation);

}  // namespace ryx::quarn
