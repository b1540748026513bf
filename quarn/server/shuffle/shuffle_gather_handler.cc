/*
 * Runs the memory fabric's slice-gather operator and answers it from the shuffle records.
 * Initialize must run first: it registers HandleGatherSlice with this handler as its context and
 * fills a pool of slice groups. Each call reads the request from the fabric's context buffer and
 * finds the application and shuffle records. It then builds a response of whole blobs plus
 * serialized slice groups of task byte ranges, and writes that response length-prefixed into the
 * fabric's buffer. Whole blobs are used only when the shuffle has no recorded task outside the
 * request's list and the request is not a partial map-index one.
 */
#include "quarn/server/shuffle/shuffle_gather_handler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "chkmem.h"
#include "common/util/alloc_fault.h"
#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "quarn/server/big_memory/bm_server_api.h"

namespace ryx::quarn {

using common::Ref;
using common::RyxResult;

namespace {

// The gather type under which HandleGatherSlice is entered in gGatherOperatorTable.
constexpr uint8_t GATHER_TYPE_SLICE = 1;
// Flag added to every blob a gather hands out, whether it goes whole or as a slice group.
constexpr uint8_t GATHERED_MARK = 0x40;
// The u32 prefix written ahead of the serialized response, holding its length.
constexpr uint64_t RESULT_LENGTH_SIZE = sizeof(uint32_t);
// ParseRequest reads the request length from bytes 8 to 15 and the request bytes from byte 16 on.
constexpr size_t CONTEXT_HEADER_SIZE = 16;  // u64 node id, u64 length

// The fabric cannot forget an operator, and it may outlive the shuffle
// server: the handler it calls stays alive through this reference.
std::mutex gRegisteredMutex;
Ref<ShuffleGatherHandler> gRegisteredHandler;

// Steady-clock reading used only for lap timing, so a wall-clock change cannot distort a lap.
uint64_t NowNanos()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// Initialize registers each entry with the handler as context, so a new gather type needs only a
// new entry here.
const std::map<uint8_t, GatherOperator> gGatherOperatorTable{{GATHER_TYPE_SLICE, &HandleGatherSlice}};

Ref<ShuffleGatherHandler> ShuffleGatherHandler::TestAccess::Registered()
{
    std::lock_guard<std::mutex> guard(gRegisteredMutex);
    return gRegisteredHandler;
}

RyxResult ShuffleGatherHandler::Initialize()
{
    // Wrapping this in a Ref lets the global hold its own reference; a later Initialize replaces
    // the held handler.
    Ref<ShuffleGatherHandler> self(this);
    {
        std::lock_guard<std::mutex> guard(gRegisteredMutex);
        gRegisteredHandler = self;
    }
    // Registration comes before the pool is filled and is not undone when filling fails, so the
    // operators stay registered on a return of 1 and TakeSliceGroup's fresh allocations serve
    // them.
    for (const auto &[type, function] : gGatherOperatorTable) {
        BmServerRegisterOperatorFunc(type, function, this, 0);
    }
    if (InitSliceGroupPool(SLICE_GROUP_POOL_CAPACITY) != 0) {
        RYX_LOG_ERROR("Failed to initialize slice group for capacity " << SLICE_GROUP_POOL_CAPACITY);
        return 1;
    }
    return 0;
}

RyxResult ShuffleGatherHandler::InitSliceGroupPool(uint32_t capacity)
{
    std::lock_guard<std::mutex> guard(mPoolMutex);
    if (mSliceGroupPool.capacity() < capacity) {
        mSliceGroupPool.reserve(capacity);
    }
    // Appends capacity new groups to whatever the pool already holds; on a null allocation the
    // groups pushed so far are kept and RYX_ERR_NULLPTR is returned.
    for (uint32_t i = 0; i < capacity; ++i) {
        auto group = common::MakeNamedRefOrFault<SliceGroup>("sliceGroup");
        if (!group) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "sliceGroup");
            return common::RYX_ERR_NULLPTR;
        }
        mSliceGroupPool.push_back(std::move(group));
    }
    return 0;
}

int32_t HandleGatherSlice(const void *inPara, void *ctx, void *dstBuf, uint64_t bufLen, uint64_t *outLen)
{
    if (inPara == nullptr || ctx == nullptr || dstBuf == nullptr || bufLen == 0 || outLen == nullptr) {
        RYX_LOG_ERROR("Invalid input param, as inPara is " << (inPara == nullptr ? 1 : 0) << ", ctx is "
                                                           << (ctx == nullptr ? 1 : 0) << ", dstBuf "
                                                           << (dstBuf == nullptr ? 1 : 0) << ", bufLen " << bufLen);
        return -1;
    }
    *outLen = bufLen;
    // ctx is the handler given at registration; this Ref holds it for the whole call.
    Ref<ShuffleGatherHandler> handler(static_cast<ShuffleGatherHandler *>(ctx));
    const bool timed = common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed) != 0;
    uint64_t mark = timed ? NowNanos() : 0;
    // Nanoseconds since the last lap, with time counting on.
    auto lap = [&]() -> uint64_t {
        if (!timed) {
            return 0;
        }
        uint64_t now = NowNanos();
        uint64_t spent = now - mark;
        mark = now;
        return spent;
    };

    Ref<ShuffleGatherRequest> request;
    if (handler->ParseRequest(inPara, request) != 0) {
        RYX_LOG_ERROR("Failed to parse request from gather context.");
        return -1;
    }
    // parseNs covers ParseRequest, infoNs covers the response allocation and GenerateGatherInfo,
    // and the final lap in the log covers WriteGatherResult.
    const uint64_t parseNs = lap();
    auto response = common::MakeRefOrFault<ShuffleGatherResponse>();
    if (!response) {
        RYX_LOG_ERROR("Failed to new shuffle gather list, maybe out of memory");
        return -1;
    }
    if (handler->GenerateGatherInfo(*request, *response) != 0) {
        RYX_LOG_ERROR("Failed to generate gather information");
        return -1;
    }
    const uint64_t infoNs = lap();
    if (handler->WriteGatherResult(*response, dstBuf, bufLen, outLen) != 0) {
        RYX_LOG_WARN("Failed to write result to buffer.");
        return -1;
    }
    if (timed) {
        RYX_LOG_INFO("TimeCount GATHER_SLICE_HANDLE for shuffleId " << request->mShuffleId << ": parse_request "
                                                                    << parseNs << " get_gather_info " << infoNs
                                                                    << " gather_result " << lap());
    }
    return 0;
}

RyxResult ShuffleGatherHandler::ParseRequest(const void *context, Ref<ShuffleGatherRequest> &request)
{
    request = common::MakeRefOrFault<ShuffleGatherRequest>();
    if (!request) {
        RYX_LOG_ERROR("Failed to new shuffle gather request, maybe out of memory");
        return 1;
    }
    uint64_t length = 0;
    // The length is read as a u64 from byte 8 and cut to 32 bits for SetInputRawData.
    std::memcpy(&length, static_cast<const char *>(context) + sizeof(uint64_t), sizeof(length));
    // The request is read in place; it lives no longer than the fabric's context.
    char *data = const_cast<char *>(static_cast<const char *>(context)) + CONTEXT_HEADER_SIZE;
    RyxResult result = request->SetInputRawData(data, static_cast<uint32_t>(length));
    if (result != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "request->SetInputRawData(static_cast<char *>(context->data), "
                         "static_cast<uint32_t>(context->dataLen))");
        return result;
    }
    return request->Deserialize();
}

RyxResult ShuffleGatherHandler::GenerateGatherInfo(ShuffleGatherRequest &request, ShuffleGatherResponse &response)
{
    // Plain lookups: a gather never creates a record.
    Ref<ApplicationInfo> app = mBlobManager->GetApplication(request.mAppId);
    if (!app) {
        RYX_LOG_ERROR("Can't find application record for request " << request.ToString());
        return 1;
    }
    // The shuffle's Ref is copied out under the application's lock, so that lock is not held while
    // partitions and blobs are read.
    Ref<ShuffleInfo> shuffle;
    {
        std::lock_guard<std::mutex> guard(app->mShuffleMutex);
        auto found = app->mShuffleInfos.find(request.mShuffleId);
        if (found != app->mShuffleInfos.end()) {
            shuffle = found->second;
        }
    }
    if (!shuffle) {
        RYX_LOG_ERROR("Can't find shuffleInfo record for request " << request.ToString());
        return 1;
    }
    // A partial map-index request goes straight to slice groups of its listed tasks; any other
    // request first compares its task list with the shuffle's.
    if (request.mIsPartialMapIndex) {
        return ParseGatherInfoByRange(request, *shuffle, response);
    }
    return ParseGatherInfoWithFailedTasks(request, *shuffle, response);
}

RyxResult ShuffleGatherHandler::ParseGatherInfoWithFailedTasks(ShuffleGatherRequest &request, ShuffleInfo &shuffle,
                                                               ShuffleGatherResponse &response)
{
    // A task the shuffle has recorded but the request does not list counts as abnormal. For
    // example, shuffle tasks {1,2,3} with request tasks {1,2} give abnormal {3}, so the work goes
    // by range. Request tasks {1,2,3,4} give none, so whole blobs are returned.
    const std::unordered_set<uint32_t> wanted(request.mTaskIds.begin(), request.mTaskIds.end());
    std::vector<uint32_t> abnormal;
    {
        std::lock_guard<std::mutex> guard(shuffle.mTaskMutex);
        for (uint32_t task : shuffle.mTaskIds) {
            if (wanted.count(task) == 0) {
                abnormal.push_back(task);
            }
        }
    }
    if (abnormal.empty()) {
        RYX_LOG_DEBUG("There are no abnormal tasks for app<" << request.mAppId << "> shuffleId<" << request.mShuffleId
                                                             << ">");
        return CollectWholeBlobs(request, shuffle, response);
    }
    // The abnormal list replaces mFailedTaskIds, which FillSliceGroup reads when the request is
    // not partial.
    request.mFailedTaskIds = std::move(abnormal);
    return ParseGatherInfoByRange(request, shuffle, response);
}

std::vector<Ref<PartitionInfo>> ShuffleGatherHandler::PartitionsInRange(ShuffleInfo &shuffle, uint32_t start,
                                                                        uint32_t end)
{
    std::vector<std::pair<uint32_t, Ref<PartitionInfo>>> found;
    // An empty or reversed range yields no partitions.
    if (start < end) {
        std::lock_guard<std::mutex> guard(shuffle.mPartitionMutex);
        // Picks the cheaper walk: probing costs end minus start lookups, and scanning costs the
        // table's size. For example, range [0, 1000) over a 20-entry table scans the table, while
        // range [5, 8) probes three ids.
        if (uint64_t{end} - start > shuffle.mPartitions.size()) {
            // A wide range costs no more than the table.
            for (const auto &[id, partition] : shuffle.mPartitions) {
                if (id >= start && id < end && partition) {
                    found.emplace_back(id, partition);
                }
            }
        } else {
            for (uint32_t id = start; id < end; ++id) {
                auto it = shuffle.mPartitions.find(id);
                if (it != shuffle.mPartitions.end() && it->second) {
                    found.emplace_back(id, it->second);
                }
            }
        }
    }
    // Sorting makes the order ascending by id whichever walk was taken, without relying on the
    // table's own order.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<Ref<PartitionInfo>> partitions;
    partitions.reserve(found.size());
    for (auto &entry : found) {
        partitions.push_back(std::move(entry.second));
    }
    return partitions;
}

std::vector<Ref<ShuffleBlob>> ShuffleGatherHandler::BlobsOf(PartitionInfo &partition)
{
    std::lock_guard<std::mutex> guard(partition.mBlobMutex);
    // Returns a copy of the blob list taken under the partition's lock, so callers iterate without
    // the lock while blobs are added.
    return partition.mBlobs;
}

RyxResult ShuffleGatherHandler::CollectWholeBlobs(ShuffleGatherRequest &request, ShuffleInfo &shuffle,
                                                  ShuffleGatherResponse &response)
{
    for (const auto &partition : PartitionsInRange(shuffle, request.mPartitionStart, request.mPartitionEnd)) {
        for (auto &blob : BlobsOf(*partition)) {
            if (!blob) {
                continue;
            }
            blob->AddFlags(GATHERED_MARK);
            // Moving out of BlobsOf's copy leaves the partition's own list untouched.
            response.mShuffleBlobList.push_back(std::move(blob));
        }
    }
    return 0;
}

RyxResult ShuffleGatherHandler::ParseGatherInfoByRange(ShuffleGatherRequest &request, ShuffleInfo &shuffle,
                                                       ShuffleGatherResponse &response)
{
    for (const auto &partition : PartitionsInRange(shuffle, request.mPartitionStart, request.mPartitionEnd)) {
        RyxResult result = ParseGatherInfoByPartition(request, *partition, response);
        // The first failing partition stops the walk; whatever was already added stays in the
        // response, which HandleGatherSlice then drops along with its -1.
        if (result != 0) {
            RYX_LOG_ERROR("Failed to execute "
                          << "ParseGatherInfoByPartition(request, partitionInfo, response)");
            return result;
        }
    }
    return 0;
}

Ref<SliceGroup> ShuffleGatherHandler::TakeSliceGroup()
{
    {
        std::lock_guard<std::mutex> guard(mPoolMutex);
        if (!mSliceGroupPool.empty()) {
            Ref<SliceGroup> group = std::move(mSliceGroupPool.back());
            mSliceGroupPool.pop_back();
            return group;
        }
    }
    // An empty pool falls back to a fresh group, and ReturnSliceGroup later keeps it, so the pool
    // can grow past its initial capacity.
    return common::MakeNamedRefOrFault<SliceGroup>("sliceGroup");
}

void ShuffleGatherHandler::ReturnSliceGroup(Ref<SliceGroup> group)
{
    std::lock_guard<std::mutex> guard(mPoolMutex);
    mSliceGroupPool.push_back(std::move(group));
}

RyxResult ShuffleGatherHandler::ParseGatherInfoByPartition(ShuffleGatherRequest &request, PartitionInfo &partitionInfo,
                                                           ShuffleGatherResponse &response)
{
    for (auto &blob : BlobsOf(partitionInfo)) {
        if (!blob) {
            continue;
        }
        Ref<SliceGroup> group = TakeSliceGroup();
        if (!group) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "sliceGroup");
            return common::RYX_ERR_NULLPTR;
        }
        // A pooled group still holds the previous blob's items and size, so these are cleared
        // before filling.
        group->mSliceItems.clear();
        group->mOrderSliceItems.clear();
        group->mTotalSize = 0;
        (void)FillSliceGroup(request, *blob, *group);
        // Without partial map index, a blob in which no failed task left records yields no items
        // and is sent whole. With partial map index, a blob goes only as a slice group, and an
        // empty group adds nothing, so a blob holding none of the requested tasks is left out.
        if (request.mIsPartialMapIndex || !group->mOrderSliceItems.empty()) {
            RyxResult result = AppendSliceGroup(*group, response);
            // The group goes back to the pool before the result is checked, so a failure does not
            // lose it.
            ReturnSliceGroup(std::move(group));
            if (result != 0) {
                RYX_LOG_ERROR("Failed to fill slice group with blobId " << blob->GetInnerId());
                return result;
            }
        } else {
            ReturnSliceGroup(std::move(group));
            response.mShuffleBlobList.push_back(std::move(blob));
        }
    }
    return 0;
}

RyxResult ShuffleGatherHandler::FillSliceGroup(ShuffleGatherRequest &request, ShuffleBlob &blob, SliceGroup &group)
{
    blob.AddFlags(GATHERED_MARK);
    // Any state other than FILE_ONLY counts as in memory; this picks the response list in
    // AppendSliceGroup.
    group.mIsInMemory = blob.GetStateEnum() != ShuffleBlob::FILE_ONLY;
    group.mBlobSize = blob.GetBlobSize();
    {
        std::shared_lock<std::shared_mutex> guard(blob.mLock);
        group.mBucketId = static_cast<uint64_t>(blob.mBucketId);
    }
    group.mBlobStateIndex = blob.GetBlobStateIndex();
    group.mBlobInnerId = blob.GetInnerId();
    group.mBmId = blob.BmId();
    // True when the items come from the failed tasks rather than from the tasks the request asked
    // for.
    group.mExcludeFailedSlice = !request.mIsPartialMapIndex;

    // Partial requests collect the records of their listed tasks; others collect those of the
    // abnormal tasks found by ParseGatherInfoWithFailedTasks.
    const auto &tasks = request.mIsPartialMapIndex ? request.mTaskIds : request.mFailedTaskIds;
    std::lock_guard<std::mutex> guard(blob.mTaskMutex);
    for (uint32_t task : tasks) {
        auto found = blob.mTaskRecords.find(task);
        if (found == blob.mTaskRecords.end()) {
            continue;
        }
        for (const auto &record : found->second) {
            // An entry already in mOrderSliceItems adds no size, so a record reached through two
            // tasks counts once in mTotalSize.
            if (group.mOrderSliceItems.emplace(record.offset, record.length).second) {
                group.mTotalSize += record.length;
            }
        }
    }
    return 0;
}

RyxResult ShuffleGatherHandler::AppendSliceGroup(SliceGroup &group, ShuffleGatherResponse &response)
{
    if (group.mOrderSliceItems.empty()) {
        return 0;
    }
    RyxResult result = group.Serialize();
    if (result != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "sliceGroup->Serialize()");
        return result;
    }
    // If mSliceItems is still empty after Serialize, the group is dropped without error.
    if (group.mSliceItems.empty()) {
        return 0;
    }
    // The bytes live in this thread's builder: copy them before it serializes again.
    std::string bytes(reinterpret_cast<const char *>(group.SerializedData()), group.SerializedDataSize());
    if (group.mIsInMemory) {
        response.mSliceGroupInMemory.push_back(std::move(bytes));
    } else {
        response.mSliceGroupInFile.push_back(std::move(bytes));
    }
    return 0;
}

RyxResult ShuffleGatherHandler::WriteGatherResult(ShuffleGatherResponse &response, void *dstBuf, uint64_t bufLen,
                                                  uint64_t *outLen)
{
    RyxResult result = response.Serialize();
    if (result != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "response->Serialize()");
        return result;
    }
    const uint32_t size = response.SerializedDataSize();
    // For example, a 1000-byte response needs 1004 bytes. A 1024-byte buffer takes it, while a
    // 512-byte one fails with the out-length set to 1004 for the next offer.
    const uint64_t needed = uint64_t{size} + RESULT_LENGTH_SIZE;
    *outLen = needed;
    // A buffer of exactly the prefix size is refused even when the response is empty.
    if (bufLen == RESULT_LENGTH_SIZE || needed > bufLen) {
        RYX_LOG_WARN("Buffer size: " << bufLen << " Bytes less than gather slices response size: " << needed
                                     << "Bytes, or less than " << RESULT_LENGTH_SIZE << ", will re-alloc the buffer.");
        return 1;
    }
    auto *out = static_cast<char *>(dstBuf);
    // The prefix is written in host byte order, straight from the u32.
    std::memcpy(out, &size, sizeof(size));
    int copied = memcpy_s(out + RESULT_LENGTH_SIZE, bufLen - RESULT_LENGTH_SIZE, response.SerializedData(), size);
    if (copied != 0) {
        *outLen = bufLen;
        RYX_LOG_ERROR("Failed to copy slices info to buffer, errno is " << copied);
        return 1;
    }
    return 0;
}

}  // namespace ryx::quarn
