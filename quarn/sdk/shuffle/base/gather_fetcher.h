// Gather mode of a read sequence (a partial map range, the listed blobs of
// a read that names its map tasks, or blobs that cannot serve the read):
// GetMetaData asks the gather operator of every node of the map-task record
// (or of the nodes a task view names) which blobs and byte ranges belong to
// the reducer, checks the blobs' states at the leader, sends whole blobs to
// the blob list and packs slice groups into batches (in-memory groups up to
// 2 MiB together, a group in a swap file alone); CopyTask, on the copy
// thread, gathers each batch into one receive blob. One fetcher serves every
// sequence.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/rpc/shuffle_server_rpc_engine.h"
#include "quarn/sdk/shuffle/base/blob_handler.h"
#include "quarn/sdk/shuffle/base/fetch_task.h"
#include "quarn/sdk/shuffle/base/read_records.h"

namespace ryx::quarn {

class GatherFetcher : public common::Referable {
public:
    static constexpr uint32_t BATCH_LIMIT = 2097152;

    using TaskIdView = std::unordered_map<uint32_t, std::vector<uint32_t>>;

    GatherFetcher(const std::string &appName, const std::string &token,
                  const common::Ref<ShuffleMetaRPCEngine> &metaRpcEngine,
                  const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine,
                  const common::Ref<BlobHandler> &blobHandler);
    ~GatherFetcher() override = default;

    // 0 when every node's answer was taken in; else the first failure, with
    // errorInfo filled when a node's gather failed. Without view each node
    // of mapTaskInfo is asked for its own tasks; mapTaskInfo still gives the
    // map-status value of a node that fails.
    common::RyxResult GetMetaData(FetchParameters &parameters, common::Ref<FetchMetadata> &metadata,
                                  common::Ref<ShuffleMapTaskInfo> &mapTaskInfo, FetchErrorInfo &errorInfo,
                                  const TaskIdView *view = nullptr);
    static void GetTaskIdViewByNode(common::Ref<ShuffleMapTaskInfo> &mapTaskInfo, TaskIdView &view);
    // Every node that holds a blob of list, each with every task mapTaskInfo
    // lists (ascending), whichever node the record names for it.
    static void ListedTasksByHolder(const common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
                                    const common::Ref<ShuffleBlobList> &list, TaskIdView &view);
    common::RyxResult GetShuffleGatherList(FetchParameters &parameters, uint32_t nodeId,
                                           const std::vector<uint32_t> &taskIds,
                                           common::Ref<ShuffleGatherResponse> &answer);
    common::RyxResult ParseGatherResponse(const common::Ref<ShuffleGatherResponse> &answer,
                                          common::Ref<FetchMetadata> &metadata, FetchParameters parameters,
                                          uint16_t nodeId);
    // Batches in-memory groups; groups whose state byte is set go to
    // fileGroups. Each batch carries nodeId (the answering node).
    common::RyxResult ParseSliceGroupsInMemory(const common::Ref<ShuffleGatherResponse> &answer,
                                               common::Ref<FetchMetadata> &metadata, std::vector<uint8_t> states,
                                               std::vector<common::Ref<SliceGroup>> &fileGroups, uint16_t nodeId = 0);
    common::RyxResult ParseSliceGroupsInFile(const common::Ref<ShuffleGatherResponse> &answer,
                                             common::Ref<FetchMetadata> &metadata,
                                             std::vector<common::Ref<SliceGroup>> fileGroups, uint16_t nodeId);
    void CopyTask(common::Ref<FetchTask> &task);

private:
    std::string mAppName;
    std::string mToken;
    common::Ref<ShuffleMetaRPCEngine> mShuffleMetaRPCEngine;
    common::Ref<ShuffleServerRPCEngine> mServerRpcEngine;
    common::Ref<BlobHandler> mBlobHandler;
};

}  // namespace ryx::quarn
