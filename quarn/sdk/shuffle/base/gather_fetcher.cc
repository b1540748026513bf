/*
 * Builds the gather-mode fetch metadata for a shuffle read, then copies it into receive blobs.
 * GetMetaData walks a node-to-task-id view, built from the map-task record when none is given. For
 * each node, GetShuffleGatherList serializes a gather request, gets the node's answer through the
 * blob handler and deserializes it into one response object that is reused across nodes.
 * ParseGatherResponse asks the metadata engine for the states of all whole blobs and in-memory
 * slice groups in one call, appends the whole blobs to the metadata's blob list, and passes the
 * slice groups to the two packers that fill the gather list. CopyTask later reads that gather list
 * batch by batch.
 */
#include "quarn/sdk/shuffle/base/gather_fetcher.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>

#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "quarn/sdk/big_memory/base/base_api_bm.h"
#include "quarn/sdk/shuffle/base/blob_fetcher.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"

namespace ryx::quarn {

namespace {

// With startMapId 0, an endMapId equal to this marks the request as covering the whole map range;
// any other pair marks it partial.
constexpr uint32_t WHOLE_MAP_RANGE_END = 2147483647;

// Timing is gathered only while the shared counter level is non-zero; the relaxed load needs no
// ordering with other data.
bool Profiling()
{
    return common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed) != 0;
}

// Steady clock, so the differences between laps are never negative even if wall time is changed.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A slice group read in place from its serialized bytes.
common::RyxResult ReadSliceGroup(const std::string &bytes, common::Ref<SliceGroup> &group, const char *feedText)
{
    group = common::MakeRef<SliceGroup>();
    if (group == nullptr) {
        // feedText only names the failing step in the log; it does not change what is read.
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "sliceGroup");
        return common::RYX_ERR_NULLPTR;
    }
    common::RyxResult ret =
        group->SetInputRawData(const_cast<char *>(bytes.c_str()), static_cast<uint32_t>(bytes.length()));
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute " << feedText);
        return ret;
    }
    // Deserialize runs only after the raw bytes are set; a failure here is logged and its code
    // returned with the group still assigned.
    ret = group->Deserialize();
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "sliceGroup->Deserialize()");
    }
    return ret;
}

}  // namespace

GatherFetcher::GatherFetcher(const std::string &appName, const std::string &token,
                             const common::Ref<ShuffleMetaRPCEngine> &metaRpcEngine,
                             const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine,
                             const common::Ref<BlobHandler> &blobHandler)
    : mAppName(appName),
      mToken(token),
      mShuffleMetaRPCEngine(metaRpcEngine),
      mServerRpcEngine(serverRpcEngine),
      mBlobHandler(blobHandler)
{}

common::RyxResult GatherFetcher::GetMetaData(FetchParameters &parameters, common::Ref<FetchMetadata> &metadata,
                                             common::Ref<ShuffleMapTaskInfo> &mapTaskInfo, FetchErrorInfo &errorInfo,
                                             const TaskIdView *view)
{
    // One response object serves every node, so the loop below must clear its three lists before
    // each request.
    common::Ref<ShuffleGatherResponse> answer = common::MakeRef<ShuffleGatherResponse>();
    if (answer == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "result");
        return common::RYX_ERR_NULLPTR;
    }
    TaskIdView named;
    // Without a caller view, a local one is built from mapTaskInfo; it lives on this stack for the
    // whole loop.
    if (view == nullptr) {
        GetTaskIdViewByNode(mapTaskInfo, named);
        view = &named;
    }
    for (const auto &[nodeId, taskIds] : *view) {
        answer->mShuffleBlobList.clear();
        answer->mSliceGroupInMemory.clear();
        answer->mSliceGroupInFile.clear();
        // The first node whose gather fails ends the walk; metadata keeps whatever earlier nodes
        // already added.
        common::RyxResult ret = GetShuffleGatherList(parameters, nodeId, taskIds, answer);
        if (ret != 0) {
            bool found = false;
            // The map-status value of the failing node goes into errorInfo; when the node is
            // absent from the record, the error code becomes RYX_FAIL with value 0, although ret
            // is still returned.
            int32_t value = MapStatusValueOf(mapTaskInfo, nodeId, &found);
            if (found) {
                errorInfo = FetchErrorInfo{ret, static_cast<uint16_t>(nodeId), value, 0};
            } else {
                RYX_LOG_ERROR("Can't find nodeId " << nodeId << " in mapTask");
                errorInfo = FetchErrorInfo{common::RYX_FAIL, static_cast<uint16_t>(nodeId), 0, 0};
            }
            return ret;
        }
        ret = ParseGatherResponse(answer, metadata, parameters, static_cast<uint16_t>(nodeId));
        if (ret != 0) {
            RYX_LOG_ERROR("Failed to execute "
                          << "ParseGatherResponse(result, metadata, parameters, nodeId)");
            return ret;
        }
    }
    return 0;
}

// view is not cleared first, and emplace keeps any entry already present for a node, so a
// prefilled view wins over the record.
void GatherFetcher::GetTaskIdViewByNode(common::Ref<ShuffleMapTaskInfo> &mapTaskInfo, TaskIdView &view)
{
    if (mapTaskInfo == nullptr) {
        return;
    }
    for (const auto &[nodeId, tasks] : mapTaskInfo->mNodeTaskMap) {
        std::vector<uint32_t> ids;
        ids.reserve(tasks.size());
        for (const auto &task : tasks) {
            ids.push_back(static_cast<uint32_t>(task.first));
        }
        // Task ids are taken in the record's own order; for example, node 3 with tasks {5, 9}
        // becomes 3 -> [5, 9].
        view.emplace(static_cast<uint32_t>(nodeId), std::move(ids));
    }
    // The text below is built only when debug logging is admitted, so the string work costs
    // nothing otherwise.
    if (!common::LogAdmits(common::LOG_LEVEL_DEBUG)) {
        return;
    }
    std::ostringstream text;
    text << "{ num: " << view.size() << ", taskIdViewByNode: [ ";
    for (const auto &[nodeId, ids] : view) {
        text << "{ nodeId: " << nodeId << ", taskIdSet [ ";
        for (uint32_t id : ids) {
            text << id << ", ";
        }
        text << "]},";
    }
    text << " ]} parse from [ ";
    for (const auto &[nodeId, tasks] : mapTaskInfo->mNodeTaskMap) {
        text << "{ nodeId: " << nodeId << ", taskInfo: [ ";
        for (const auto &[taskId, executorId] : tasks) {
            text << "{ taskId: " << taskId << ", executorId: " << executorId << "}, ";
        }
        text << "]}";
    }
    text << "]";
    RYX_LOG_DEBUG("TaskIdViewByNode is " << text.str());
}

void GatherFetcher::ListedTasksByHolder(const common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
                                        const common::Ref<ShuffleBlobList> &list, TaskIdView &view)
{
    if (mapTaskInfo == nullptr || list == nullptr) {
        return;
    }
    // A std::set removes duplicates and sorts, so a task listed under two nodes appears once and
    // the list is ascending.
    std::set<uint32_t> tasks;
    for (const auto &node : mapTaskInfo->mNodeTaskMap) {
        for (const auto &task : node.second) {
            tasks.insert(static_cast<uint32_t>(task.first));
        }
    }
    const std::vector<uint32_t> listed(tasks.begin(), tasks.end());
    for (const auto &blob : list->mShuffleBlobs) {
        // Every holder node gets the same full list; a node holding several blobs keeps its first
        // entry because emplace ignores repeats.
        view.emplace(blob->GetNodeId(), listed);
    }
}

common::RyxResult GatherFetcher::GetShuffleGatherList(FetchParameters &parameters, uint32_t nodeId,
                                                      const std::vector<uint32_t> &taskIds,
                                                      common::Ref<ShuffleGatherResponse> &answer)
{
    const bool profiling = Profiling();
    int64_t clock = profiling ? NowNs() : 0;
    // times[k] holds the nanoseconds between lap k-1 (or the start) and lap k; it stays zero when
    // profiling is off.
    int64_t times[5] = {};
    auto lap = [&](int step) {
        if (profiling) {
            int64_t now = NowNs();
            times[step] = now - clock;
            clock = now;
        }
    };
    common::Ref<ShuffleGatherRequest> request = common::MakeRef<ShuffleGatherRequest>();
    if (request == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "request");
        return common::RYX_ERR_NULLPTR;
    }
    request->mAppId = mAppName;
    request->mShuffleId = parameters.shuffleId;
    // For example, startMapId 0 with endMapId 10 gives a partial request, and so does startMapId 3
    // with the whole-range end.
    request->mIsPartialMapIndex = parameters.startMapId != 0 || parameters.endMapId != WHOLE_MAP_RANGE_END;
    request->mPartitionStart = parameters.startPartition;
    request->mPartitionEnd = parameters.endPartition;
    request->mTaskIds = taskIds;
    common::RyxResult ret = request->Serialize();
    if (ret != 0) {
        return ret;
    }
    // The bytes live in this thread's builder: the context copies them
    // before anything else is serialized here.
    void *context = GenerateBmGatherContext(nodeId, reinterpret_cast<const char *>(request->SerializedData()),
                                            request->SerializedDataSize());
    RYX_LOG_DEBUG("Will send gather request as " << request->ToString());
    lap(0);
    if (context == nullptr) {
        RYX_LOG_ERROR("Failed to construct input params for gather slice");
        return common::RYX_FAIL;
    }
    lap(1);
    void *address = nullptr;
    std::string bufferId;
    uint32_t length = 0;
    ret = mBlobHandler->GetGatherSliceBuffer(static_cast<long *>(context), &address, bufferId, length);
    // The context is owned here and freed right after the call, whether that call succeeded or
    // not.
    std::free(context);
    lap(2);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to get gather slice buffer");
        (void)mBlobHandler->ReleaseGatherSliceBuffer(bufferId, address);
        return ret;
    }
    // The first 4 bytes of the buffer are skipped; deserialization starts after them and reads
    // length bytes.
    ret = answer->SetInputRawData(static_cast<char *>(address) + sizeof(uint32_t), length);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to prepare to deserialize gather info");
        (void)mBlobHandler->ReleaseGatherSliceBuffer(bufferId, address);
        return ret;
    }
    ret = answer->Deserialize();
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to deserialize gather info");
        (void)mBlobHandler->ReleaseGatherSliceBuffer(bufferId, address);
        return ret;
    }
    lap(3);
    // Release comes after Deserialize, so the answer must be fully parsed out of the buffer first;
    // a release failure is logged and becomes the return value.
    ret = mBlobHandler->ReleaseGatherSliceBuffer(bufferId, address);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to free gather slice buffer");
    }
    lap(4);
    // The five laps add up to the method's time from the start to the release.
    if (profiling) {
        RYX_LOG_INFO("TimeCount GATHER_SLICE_CLI for shuffleId "
                     << parameters.shuffleId << ": generate_gather_request " << times[0] << " generate_context "
                     << times[1] << " gather_slices " << times[2] << " result_des " << times[3] << " release "
                     << times[4]);
    }
    return ret;
}

common::RyxResult GatherFetcher::ParseGatherResponse(const common::Ref<ShuffleGatherResponse> &answer,
                                                     common::Ref<FetchMetadata> &metadata, FetchParameters parameters,
                                                     uint16_t nodeId)
{
    // The checks run in order, so only the first missing object is named.
    const char *missing = answer == nullptr                  ? "response"
                          : metadata == nullptr              ? "metadata"
                          : metadata->mBlobList == nullptr   ? "metadata->mBlobList"
                          : mShuffleMetaRPCEngine == nullptr ? "mShuffleMetaRPCEngine"
                                                             : nullptr;
    if (missing != nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value " << missing);
        return common::RYX_ERR_NULLPTR;
    }
    // The bag is named "Spark_", then the application name, "_", and the shuffle id; for example,
    // app "a" and shuffle 7 give "Spark_a_7".
    std::string targetBag = "Spark_" + mAppName + "_" + std::to_string(parameters.shuffleId);
    std::vector<uint32_t> blobIndexes;
    for (const auto &item : answer->mShuffleBlobList) {
        if (item == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "item");
            return common::RYX_ERR_NULLPTR;
        }
        blobIndexes.push_back(item->GetBlobStateIndex());
    }
    // In-memory groups are deserialized here only to get their state index;
    // ParseSliceGroupsInMemory reads them again.
    for (const auto &sliceData : answer->mSliceGroupInMemory) {
        common::Ref<SliceGroup> group;
        common::RyxResult ret = ReadSliceGroup(sliceData, group,
                                               "sliceGroup->SetInputRawData(const_cast<char *>(sliceData.c_str()), "
                                               "sliceData.length())");
        if (ret != 0) {
            return ret;
        }
        blobIndexes.push_back(group->mBlobStateIndex);
    }
    // The indexes are ordered whole blobs first, then in-memory groups, and states must follow the
    // same order; for example, 2 blobs and 3 groups give asked = 5.
    const size_t asked = blobIndexes.size();
    std::vector<uint8_t> states;
    common::RyxResult ret =
        BlobHandler::UpdateMeta(mShuffleMetaRPCEngine, parameters, targetBag, std::move(blobIndexes), states);
    // A reply shorter than the request is treated as a failure, so the indexing below never reads
    // past states.
    if (ret == 0 && states.size() < asked) {
        ret = common::RYX_FAIL;
    }
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "BlobHandler::UpdateMeta(mShuffleMetaRPCEngine, parameters, targetBag, blobIndexes, "
                         "states)");
        return ret;
    }
    auto &blobs = answer->mShuffleBlobList;
    for (size_t i = 0; i < blobs.size(); ++i) {
        if (blobs[i] == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "blobs[i]");
            return common::RYX_ERR_NULLPTR;
        }
        // A non-zero state sends the whole blob to FILE_ONLY; zero leaves its state as answered.
        if (states[i] != 0) {
            blobs[i]->SetStateEnum(ShuffleBlob::FILE_ONLY);
        }
        metadata->mBlobList->mShuffleBlobs.push_back(blobs[i]);
    }
    // Dropping the blob states leaves states[i] matching mSliceGroupInMemory[i]; in the 2 + 3
    // example, entries 2 to 4 become 0 to 2.
    states.erase(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(blobs.size()));
    std::vector<common::Ref<SliceGroup>> fileGroups;
    // Groups in memory are packed first and the file groups after them, so the gather list holds
    // all in-memory batches before the single-group ones.
    ret = ParseSliceGroupsInMemory(answer, metadata, states, fileGroups, nodeId);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "ParseSliceGroupsInMemory(response, metadata, states, fileGroups)");
        return ret;
    }
    return ParseSliceGroupsInFile(answer, metadata, fileGroups, nodeId);
}

common::RyxResult GatherFetcher::ParseSliceGroupsInMemory(const common::Ref<ShuffleGatherResponse> &answer,
                                                          common::Ref<FetchMetadata> &metadata,
                                                          std::vector<uint8_t> states,
                                                          std::vector<common::Ref<SliceGroup>> &fileGroups,
                                                          uint16_t nodeId)
{
    common::Ref<ShuffleGather> batch;
    uint64_t sum = 0;
    for (size_t i = 0; i < answer->mSliceGroupInMemory.size(); ++i) {
        common::Ref<SliceGroup> group;
        common::RyxResult ret = ReadSliceGroup(answer->mSliceGroupInMemory[i], group,
                                               "sliceGroup->SetInputRawData(const_cast<char "
                                               "*>(response->mSliceGroupInMemory[i].c_str()), "
                                               "response->mSliceGroupInMemory[i].length())");
        if (ret != 0) {
            return ret;
        }
        // A group past the end of states is treated as in memory; a set state byte moves it to
        // fileGroups, to be gathered alone.
        if (i < states.size() && states[i] != 0) {
            group->mIsInMemory = false;
            fileGroups.push_back(group);
            continue;
        }
        // A new batch starts only when adding the group would exceed BATCH_LIMIT. For example,
        // 1,500,000 + 800,000 > 2,097,152 closes the first batch. A first group larger than the
        // limit still gets a batch of its own, since the check needs a batch.
        if (batch != nullptr && sum + group->mTotalSize > BATCH_LIMIT) {
            metadata->mGatherList->mShuffleGathers.push_back(batch);
            batch.Release();
            sum = 0;
        }
        if (batch == nullptr) {
            batch = common::MakeRef<ShuffleGather>();
            if (batch == nullptr) {
                RYX_LOG_ERROR("Unexpected nullptr value "
                              << "shuffleGather");
                return common::RYX_ERR_NULLPTR;
            }
            // The answering node, so that a failed batch names it.
            batch->mNodeId = nodeId;
        }
        batch->mSliceGroups.push_back(group);
        batch->mTotalSize += group->mTotalSize;
        sum += group->mTotalSize;
    }
    // The last open batch is pushed here; with no in-memory group, nothing is added.
    if (batch != nullptr) {
        metadata->mGatherList->mShuffleGathers.push_back(batch);
    }
    return 0;
}

common::RyxResult GatherFetcher::ParseSliceGroupsInFile(const common::Ref<ShuffleGatherResponse> &answer,
                                                        common::Ref<FetchMetadata> &metadata,
                                                        std::vector<common::Ref<SliceGroup>> fileGroups,
                                                        uint16_t nodeId)
{
    const char *missing = answer == nullptr                  ? "response"
                          : metadata == nullptr              ? "metadata"
                          : metadata->mGatherList == nullptr ? "metadata->mGatherList"
                                                             : nullptr;
    if (missing != nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value " << missing);
        return common::RYX_ERR_NULLPTR;
    }
    // Each call makes a one-group batch whose total is that group's size, tagged with the
    // answering node.
    auto addAlone = [&](const common::Ref<SliceGroup> &group, const char *name) -> common::RyxResult {
        common::Ref<ShuffleGather> batch = common::MakeRef<ShuffleGather>();
        if (batch == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value " << name);
            return common::RYX_ERR_NULLPTR;
        }
        batch->mNodeId = nodeId;
        batch->mSliceGroups.push_back(group);
        batch->mTotalSize = group->mTotalSize;
        metadata->mGatherList->mShuffleGathers.push_back(batch);
        return 0;
    };
    // Groups the node reported as in file come first, then the in-memory groups that were demoted
    // by their state.
    for (const auto &item : answer->mSliceGroupInFile) {
        common::Ref<SliceGroup> group;
        common::RyxResult ret =
            ReadSliceGroup(item, group, "sliceGroup->SetInputRawData(const_cast<char *>(item.c_str()), item.length())");
        if (ret != 0) {
            return ret;
        }
        ret = addAlone(group, "firstShuffleGather");
        if (ret != 0) {
            return ret;
        }
    }
    for (const auto &group : fileGroups) {
        common::RyxResult ret = addAlone(group, "shuffleGather");
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

void GatherFetcher::CopyTask(common::Ref<FetchTask> &task)
{
    common::Ref<ShuffleGatherList> list = task->mFetchMetadata->mGatherList;
    for (const auto &batch : list->mShuffleGathers) {
        // A task stopped between batches ends the copy quietly, with no error set and earlier
        // batches already queued.
        if (!task->mRunning.load(std::memory_order_acquire)) {
            break;
        }
        common::Ref<ShuffleBlob> receiveBlob;
        // The receive blob is requested at the batch's total size, so one blob holds the whole
        // batch.
        common::RyxResult ret = task->GetReceiveBlob(receiveBlob, batch->mTotalSize);
        if (ret != 0) {
            RYX_LOG_ERROR("Failed to get receive blob for sequenceId " << task->mSequenceId);
            // The fetch error names the batch's node and stops the copy; blobs already pushed stay
            // in the full queue.
            task->mFetchError->Set(ret, static_cast<uint16_t>(batch->mNodeId), 0, 0);
            return;
        }
        RYX_LOG_DEBUG("will gather for sequencedId " << task->mSequenceId << batch->ToString() << " for receive blob "
                                                     << BlobInnerId(receiveBlob));
        ret = mBlobHandler->GatherSliceGroup(batch, receiveBlob);
        if (ret != 0) {
            RYX_LOG_ERROR("Failed to gather slice group for sequenceId " << task->mSequenceId);
            task->mFetchError->Set(ret, static_cast<uint16_t>(batch->mNodeId), 0, 0);
            return;
        }
        (void)task->mBlobFullQueue->Push(receiveBlob);
    }
}

}  // namespace ryx::quarn
