/*
 * Reads one sequence's shuffle data in blob mode. GetMetaData asks the meta engine for every
 * partition's blob list, merges the lists and records the largest blob size. It falls back
 * (useBlobMode false) when a node was removed or the list call clears blob mode. CopyTask walks
 * the merged list in a shuffled order: blobs that SkipLocalBlob accepts go straight to the task's
 * full queue. Blobs it reports as needing a copy get a receive blob and are copied on a CopyPipe,
 * either by a big-memory copy or by a swap-in from the source node's swap file. The copy thread
 * and the pipe's copies share one failure flag under a mutex, so only the first failure reaches
 * the task's error record.
 */
#include "quarn/sdk/shuffle/base/blob_fetcher.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/util/error_info.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "quarn/sdk/big_memory/base/base_api_bm.h"
#include "quarn/sdk/shuffle/base/blob_handler.h"
#include "quarn/sdk/shuffle/base/byte_order.h"
#include "quarn/sdk/shuffle/base/copy_pipe.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"
#include "quarn/sdk/shuffle/base/stream_reader.h"

namespace ryx::quarn {

namespace {

// Swap-file name and open mode written into every swap-in's disk file record.
char SWAP_FILE_NAME[] = "tierswap";
char SWAP_FILE_MODE[] = "r";

bool Profiling()
{
    // Any nonzero time-counter level turns timing on; in this file the flag only decides whether
    // durations are measured and logged.
    return common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed) != 0;
}

int64_t NowNs()
{
    // Monotonic nanoseconds; only the difference of two calls is used, never the absolute value.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Durations of one kind of blob read in one copy run.
struct ReadStat {
    // A min of 0 counts as unset, so the first Add takes its duration as the minimum.
    int64_t min = 0;
    int64_t max = 0;
    uint64_t count = 0;
    int64_t total = 0;

    // Example: Add(5) then Add(3) leaves min 3, max 5, count 2, total 8.
    void Add(int64_t ns)
    {
        if (min == 0 || ns < min) {
            min = ns;
        }
        max = std::max(max, ns);
        ++count;
        total += ns;
    }
};

}  // namespace

int32_t MapStatusValueOf(const common::Ref<ShuffleMapTaskInfo> &info, uint32_t nodeId, bool *found)
{
    // found is cleared first, so it stays false for a null info or a node missing from the map.
    if (found != nullptr) {
        *found = false;
    }
    if (info == nullptr) {
        return 0;
    }
    // The node id is converted to the map's int32 key type.
    auto node = info->mNodeTaskMap.find(static_cast<int32_t>(nodeId));
    if (node == info->mNodeTaskMap.end()) {
        return 0;
    }
    if (found != nullptr) {
        *found = true;
    }
    // A known node with an empty task map gives 0 while found is true.
    return node->second.empty() ? 0 : node->second.begin()->second;
}

BlobFetcher::BlobFetcher(const std::string &appName, const std::string &token,
                         const common::Ref<ShuffleMetaRPCEngine> &metaRpcEngine,
                         const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine)
    : mAppName(appName), mToken(token), mMetaRpcEngine(metaRpcEngine), mServerRpcEngine(serverRpcEngine)
{}

common::RyxResult BlobFetcher::GetMetaData(FetchParameters &parameters, common::Ref<ShuffleBlobList> &blobList,
                                           bool &useBlobMode, const common::Ref<FetchMetadata> &metadata)
{
    // The meta engine is fetched again on each call, replacing the one given to the constructor.
    mMetaRpcEngine = ShuffleMetaRPCEngine::Instance();
    if (mMetaRpcEngine == nullptr) {
        RYX_LOG_ERROR("Failed to get meta rpc client.");
        return SDK_ERR_NO_META_ENGINE;
    }
    // Partitions run over the half-open range [startPartition, endPartition); an empty range
    // returns 0 with blobList untouched.
    for (uint32_t partition = parameters.startPartition; partition < parameters.endPartition; ++partition) {
        std::set<uint16_t> removedNodeIds;
        // Example: app "app1", shuffle 3, partition 7 gives the bag "Spark_app1_3_7".
        std::string bagName =
            "Spark_" + mAppName + "_" + std::to_string(parameters.shuffleId) + "_" + std::to_string(partition);
        // Timestamps are taken only while profiling; otherwise every measured time stays 0.
        int64_t start = Profiling() ? NowNs() : 0;
        common::Ref<ShuffleBlobList> list =
            BlobHandler::GetBlobList(mMetaRpcEngine, bagName, useBlobMode, removedNodeIds, parameters.listRequestValue);
        int64_t listTime = Profiling() ? NowNs() - start : 0;
        if (list == nullptr) {
            // The reader's last error says why, in place of an earlier call's.
            std::string why = ShuffleMetaRPCEngine::UnknownApplicationText(mAppName);
            RYX_LOG_ERROR("Failed to gather blob in the bag: " << bagName << why);
            return common::StoreErrorInfo(SDK_ERR_NOT_OBTAINED, "Failed to gather blob in the bag: " + bagName + why);
        }
        // GetBlobList cleared blob mode, so the read falls back with result 0; blobs already
        // appended from earlier partitions stay in blobList.
        if (!useBlobMode) {
            return 0;
        }
        // A bag with no blobs adds nothing and leaves mMaxBlobSize as it was.
        if (list->mShuffleBlobs.empty()) {
            continue;
        }
        start = Profiling() ? NowNs() : 0;
        // A removed node reported for this bag clears useBlobMode here, so the check below returns
        // before this list is merged.
        metadata->mMaxBlobSize = GetMaxShuffleBlobSize(removedNodeIds, list, useBlobMode);
        int64_t filterTime = Profiling() ? NowNs() - start : 0;
        if (!useBlobMode) {
            return 0;
        }
        start = Profiling() ? NowNs() : 0;
        // blobList accumulates the partitions' blobs in partition order, each partition's in
        // listed order.
        blobList->mShuffleBlobs.insert(blobList->mShuffleBlobs.end(), list->mShuffleBlobs.begin(),
                                       list->mShuffleBlobs.end());
        if (Profiling()) {
            RYX_LOG_INFO("TimeCount GET_META_IN_BLOB_FETCH for shuffleId "
                         << parameters.shuffleId << ": get_blob_list " << listTime << " filter_bad_blob " << filterTime
                         << " merge_blob_list " << NowNs() - start);
        }
    }
    return 0;
}

uint32_t BlobFetcher::GetMaxShuffleBlobSize(std::set<uint16_t> &removedNodeIds, common::Ref<ShuffleBlobList> &list,
                                            bool &useBlobMode)
{
    // One removed node takes the whole read out of blob mode, so no size is computed.
    if (!removedNodeIds.empty()) {
        useBlobMode = false;
        return 0;
    }
    uint32_t largest = 0;
    for (const auto &blob : list->mShuffleBlobs) {
        // Example: data sizes 100, 4000 and 250 give 4000; an empty list gives 0.
        largest = std::max(largest, blob->GetBlobSize());
    }
    return largest;
}

void BlobFetcher::CopyTask(common::Ref<FetchTask> &task)
{
    common::Ref<ShuffleBlobList> list = task->mFetchMetadata->mBlobList;
    std::vector<uint32_t> order;
    // Blobs are visited in the order RandomIndexes fills in, not in listed order.
    common::RandomIndexes(static_cast<uint32_t>(list->mShuffleBlobs.size()), order);
    ReadStat bm;
    ReadStat file;
    ReadStat local;
    // The first failure of the run, from this thread or a copy of the pipe.
    std::mutex failureLock;
    bool failed = false;
    // Called from this thread and from pipe copies; only the first call writes the error record,
    // and later failures are dropped.
    auto fail = [&](common::RyxResult code, uint16_t nodeId, int32_t mapStatusValue) {
        std::lock_guard<std::mutex> guard(failureLock);
        if (!failed) {
            failed = true;
            task->mFetchError->Set(code, nodeId, 0, mapStatusValue);
        }
    };
    auto stopped = [&]() {
        std::lock_guard<std::mutex> guard(failureLock);
        return failed;
    };
    // Other nodes' blobs are copied on the pipe, as many at once as the
    // receive pool has blobs free.
    CopyPipe pipe(StreamReader::RECEIVE_POOL_SIZE);
    for (uint32_t index : order) {
        // Checked before each blob: a cleared running flag or any recorded failure stops new work,
        // while copies already on the pipe still finish.
        if (!task->mRunning.load(std::memory_order_acquire) || stopped()) {
            break;
        }
        common::Ref<ShuffleBlob> blob = list->mShuffleBlobs[index];
        int64_t start = Profiling() ? NowNs() : 0;
        // A result of 0 means the blob needs no copy and goes to the full queue as it is.
        // SDK_ERR_COPY_NOT_MAP means it must be copied, and any other result ends the run.
        common::RyxResult ret = task->SkipLocalBlob(blob);
        if (ret == 0) {
            if (Profiling()) {
                local.Add(NowNs() - start);
            }
            (void)task->mBlobFullQueue->Push(blob);
            continue;
        }
        if (ret != SDK_ERR_COPY_NOT_MAP) {
            fail(ret, blob->GetNodeId(), 0);
            break;
        }
        const bool inFile = blob->GetStateEnum() == ShuffleBlob::FILE_ONLY;
        // Example: a blob holding 1000 data bytes wants 1000 + HEADER_SIZE. If it lives only in a
        // swap file with a total size of 4096, wanted becomes the larger of the two.
        uint64_t wanted = uint64_t{blob->GetBlobSize()} + ShuffleBlob::HEADER_SIZE;
        if (inFile) {
            // A swap-in is as long as the source's capacity.
            wanted = std::max<uint64_t>(wanted, blob->GetTotalSize());
        }
        // The clamp only fits the argument type; a wanted size above UINT32_MAX is refused on the
        // next line without asking for a receive blob.
        uint32_t copySize = static_cast<uint32_t>(std::min<uint64_t>(wanted, UINT32_MAX));
        common::Ref<ShuffleBlob> receiveBlob;
        ret = wanted > UINT32_MAX ? SDK_ERR_NOT_OBTAINED : task->GetReceiveBlob(receiveBlob, copySize);
        // Odd results count as failures and even ones as success, so an even nonzero code still
        // proceeds.
        if (ret % 2 != 0 || receiveBlob == nullptr) {
            RYX_LOG_ERROR("Failed to get a receive blob for sequenceId " << task->mSequenceId);
            // Recorded, so that the reader wakes instead of waiting for blobs that never come.
            fail(ret % 2 != 0 ? ret : SDK_ERR_NOT_OBTAINED, blob->GetNodeId(), 0);
            break;
        }
        // A copy that failed meanwhile gave its receive blob back to wake this thread.
        if (stopped()) {
            (void)task->mBlobEmptyQueue->Push(receiveBlob);
            break;
        }
        // blob, receiveBlob and copySize are captured by value because the loop moves on. The
        // stats, the lock and the fail lambda are captured by reference; this holds because Finish
        // waits for every copy before they leave scope.
        pipe.Run([this, &task, &bm, &file, &failureLock, &fail, blob, receiveBlob, copySize, inFile]() mutable {
            int64_t begin = Profiling() ? NowNs() : 0;
            common::RyxResult code =
                inFile ? TransOneBlobDataFromFile(task, blob, receiveBlob, copySize, mAppName, mToken)
                       : TransOneBlobDataFromMemory(task, blob, receiveBlob, copySize, mAppName, mToken);
            if (Profiling()) {
                // Copies run side by side, so the shared stats are updated under the failure lock.
                std::lock_guard<std::mutex> guard(failureLock);
                (inFile ? file : bm).Add(NowNs() - begin);
            }
            if (code % 2 != 0) {
                RYX_LOG_ERROR("Failed to copy data, srcBlobId "
                              << BlobInnerId(blob) << " in nodeId " << blob->GetNodeId() << " with copySize "
                              << copySize << " isMemory " << (inFile ? "false" : "true") << " dstBlobId "
                              << BlobInnerId(receiveBlob) << " dstOffset " << receiveBlob->GetBlobSize()
                              << " dstNodeId " << receiveBlob->GetNodeId() << " errCode " << code << " for sequenceId "
                              << task->mSequenceId);
                // The error record also gets the source node's map-status value from the task's
                // map info.
                fail(code, blob->GetNodeId(), MapStatusValueOf(task->mMapTaskInfo, blob->GetNodeId()));
                // This thread may be waiting for a free receive blob: the run ends now.
                receiveBlob->SetBlobSize(0);
                (void)task->mBlobEmptyQueue->Push(receiveBlob);
                return;
            }
            (void)task->mBlobFullQueue->Push(receiveBlob);
        });
    }
    // The run ends with its last copy: the failure record is whole, and the
    // receive pool may go back, only then.
    pipe.Finish();
    // A failed run ends without logging its timings.
    if (failed) {
        return;
    }
    if (Profiling()) {
        RYX_LOG_INFO("TimeCount REDUCE_BLOB_READ for sequenceId "
                     << task->mSequenceId << ": bm_min " << bm.min << " bm_max " << bm.max << " bm_count " << bm.count
                     << " bm_total " << bm.total << " file_min " << file.min << " file_max " << file.max
                     << " file_total " << file.total << " file_count " << file.count << " local_min " << local.min
                     << " local_max " << local.max << " local_blob_count " << local.count << " local_total "
                     << local.total);
    }
}

common::RyxResult BlobFetcher::TransOneBlobDataFromMemory(common::Ref<FetchTask> &task,
                                                          common::Ref<ShuffleBlob> &srcBlob,
                                                          common::Ref<ShuffleBlob> &receiveBlob, uint32_t copySize,
                                                          const std::string &appName, const std::string &token)
{
    std::string srcId = srcBlob->BmId();
    std::string dstId = receiveBlob->BmId();
    // The first copy moves copySize bytes from offset 0: the header plus the data size the list
    // reported.
    common::RyxResult ret = BmCopy(srcId.c_str(), 0, dstId.c_str(), 0, copySize, appName.c_str(), token.c_str());
    if (ret != 0) {
        RYX_LOG_ERROR("General outer bm copy failed! src blob id " << srcId << " dst blob id " << dstId
                                                                   << " start to collect fetch failed information");
        return ret;
    }
    if (receiveBlob->mAddress == nullptr) {
        RYX_LOG_ERROR("ShuffleBlob's local address is null");
        return common::RYX_FAIL;
    }
    // The header's first word, big-endian, is the data length the source holds at copy time.
    uint32_t dataLength = LoadBigEndian(receiveBlob->mAddress);
    uint32_t listed = srcBlob->GetBlobSize();
    // A header length equal to the listed size means the first copy was complete. A header length
    // below the listed size means the source holds less than listed, which fails.
    if (listed >= dataLength) {
        if (dataLength < listed) {
            RYX_LOG_ERROR("Data size (" << dataLength << ") in bm small than src blob's current size (" << listed
                                        << ") , maybe data is incorrect");
            return SDK_ERR_SHORT_COPY;
        }
        // Here copySize is the listed size plus HEADER_SIZE, so this restores the listed data
        // size.
        receiveBlob->SetBlobSize(copySize - ShuffleBlob::HEADER_SIZE);
        receiveBlob->mWithHeader = true;
        return 0;
    }
    // The source grew after it was listed. Example: listed 1000 and a header length of 1500 give a
    // final copy size of 1500 + HEADER_SIZE.
    uint64_t finalCopySize = uint64_t{ShuffleBlob::HEADER_SIZE} + dataLength;
    uint64_t offset = 0;
    uint64_t length = finalCopySize;
    // A receive blob too small for the final size is replaced by a new one from CreateReceiveBlob,
    // and the whole range is copied again from offset 0.
    if (receiveBlob->GetTotalSize() < finalCopySize) {
        ret = finalCopySize > UINT32_MAX ? SDK_ERR_NOT_OBTAINED
                                         : task->CreateReceiveBlob(receiveBlob, static_cast<uint32_t>(finalCopySize));
        if (ret != 0) {
            RYX_LOG_ERROR("Failed to get receive blob for sequenceId " << task->mSequenceId);
            return ret;
        }
        // The new blob has its own id, so the second copy must target it.
        dstId = receiveBlob->BmId();
    } else {
        if (finalCopySize < copySize) {
            RYX_LOG_ERROR("finalCopySize can't less than copySize.");
            return common::RYX_FAIL;
        }
        // Otherwise only the tail is copied; in the example above that is offset 1000 +
        // HEADER_SIZE, length 500.
        offset = copySize;
        length = finalCopySize - copySize;
    }
    ret = BmCopy(srcId.c_str(), offset, dstId.c_str(), offset, length, appName.c_str(), token.c_str());
    if (ret != 0) {
        RYX_LOG_ERROR("General inner bm copy failed! start to collect fetch failed information");
        return ret;
    }
    receiveBlob->SetBlobSize(static_cast<uint32_t>(finalCopySize - ShuffleBlob::HEADER_SIZE));
    receiveBlob->mWithHeader = true;
    return 0;
}

common::RyxResult BlobFetcher::TransOneBlobDataFromFile(common::Ref<FetchTask> &task, common::Ref<ShuffleBlob> &srcBlob,
                                                        common::Ref<ShuffleBlob> &receiveBlob, uint32_t copySize,
                                                        const std::string &appName, const std::string &token)
{
    (void)task;
    (void)copySize;
    if (receiveBlob->mAddress == nullptr) {
        RYX_LOG_ERROR("ShuffleBlob's local address is null");
        return common::RYX_FAIL;
    }
    // Zeroed first so every field the record does not set is 0.
    DiskFileDesc file;
    std::memset(&file, 0, sizeof(file));
    file.nodeId = srcBlob->GetNodeId();
    file.fileName = SWAP_FILE_NAME;
    file.fileMode = SWAP_FILE_MODE;
    // The source's whole capacity is swapped in, whatever its data size; CopyTask sized the
    // receive blob for this.
    file.length = srcBlob->GetTotalSize();
    file.buckId = BlobInnerId(srcBlob);
    std::string dstId = receiveBlob->BmId();
    // The handle points into these local strings, so they must live until the swap-in returns.
    std::string ns = appName;
    std::string tokenText = token;
    BmInfo handle{dstId.data(), ns.data(), tokenText.data()};
    common::RyxResult ret = BmSpecificObjectSwapIn(&file, &handle, 0, 0, file.length);
    if (ret != 0) {
        RYX_LOG_ERROR("Swap in failed! start to collect fetch failed information for blobId " << BlobInnerId(srcBlob));
        return ret;
    }
    // The swapped-in header carries the real data size.
    uint32_t size = LoadBigEndian(receiveBlob->mAddress);
    uint32_t capacity = receiveBlob->GetTotalSize();
    // Example: a capacity of 4096 and a header size of 5000 fails; the sum is widened to 64 bits
    // so it cannot wrap.
    if (uint64_t{size} + ShuffleBlob::HEADER_SIZE > capacity) {
        RYX_LOG_ERROR("Invalid real size: " << size << ", capacity: " << capacity);
        return common::RYX_FAIL;
    }
    receiveBlob->SetBlobSize(size);
    receiveBlob->mWithHeader = true;
    return 0;
}

}  // namespace ryx::quarn
