// Blob mode of a read sequence (the whole map range): GetMetaData lists the
// blobs of every partition's bag at the leader; CopyTask, on the sequence's
// copy thread, maps this node's in-memory blobs in place, copies other
// nodes' blobs and swaps in blobs that live only in their swap files, each
// into the sequence's full queue. A failure ends the copy and is written in
// the task's failure record. One fetcher serves every sequence; it keeps no
// per-sequence state.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/rpc/shuffle_server_rpc_engine.h"
#include "quarn/sdk/shuffle/base/fetch_task.h"
#include "quarn/sdk/shuffle/base/read_records.h"

namespace ryx::quarn {

class BlobFetcher : public common::Referable {
public:
    BlobFetcher(const std::string &appName, const std::string &token,
                const common::Ref<ShuffleMetaRPCEngine> &metaRpcEngine,
                const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine);
    ~BlobFetcher() override = default;

    // Appends the partitions' blobs to blobList and sets the metadata's
    // largest blob size. useBlobMode comes back false (result 0) when the
    // blobs cannot serve the read.
    common::RyxResult GetMetaData(FetchParameters &parameters, common::Ref<ShuffleBlobList> &blobList,
                                  bool &useBlobMode, const common::Ref<FetchMetadata> &metadata);
    void CopyTask(common::Ref<FetchTask> &task);

    // 0 with useBlobMode cleared when a node was removed; else the largest
    // data size of the list.
    static uint32_t GetMaxShuffleBlobSize(std::set<uint16_t> &removedNodeIds, common::Ref<ShuffleBlobList> &list,
                                          bool &useBlobMode);
    static common::RyxResult TransOneBlobDataFromMemory(common::Ref<FetchTask> &task, common::Ref<ShuffleBlob> &srcBlob,
                                                        common::Ref<ShuffleBlob> &receiveBlob, uint32_t copySize,
                                                        const std::string &appName, const std::string &token);
    static common::RyxResult TransOneBlobDataFromFile(common::Ref<FetchTask> &task, common::Ref<ShuffleBlob> &srcBlob,
                                                      common::Ref<ShuffleBlob> &receiveBlob, uint32_t copySize,
                                                      const std::string &appName, const std::string &token);

private:
    std::string mAppName;
    std::string mToken;
    common::Ref<ShuffleMetaRPCEngine> mMetaRpcEngine;
    common::Ref<ShuffleServerRPCEngine> mServerRpcEngine;
};

// The map-status value of nodeId: the first entry of its task map, 0 when
// unknown.
int32_t MapStatusValueOf(const common::Ref<ShuffleMapTaskInfo> &info, uint32_t nodeId, bool *found = nullptr);

}  // namespace ryx::quarn
