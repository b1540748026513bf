// The reduce side's one way to blob memory and to the two leader requests
// of a read: receive blobs made by the node's shuffle server and mapped
// here, this node's blobs mapped in place, batch release, bag blob lists,
// state compare-and-set, and the fabric's gathers. One handler serves every
// read sequence of the process; it has no lock of its own (blob fields are
// read and written under each blob's lock).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "memfabric/include/bm_api_types.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/rpc/shuffle_server_rpc_engine.h"
#include "quarn/sdk/shuffle/base/read_records.h"

namespace ryx::quarn {

class BlobHandler : public common::Referable {
public:
    // The flag of every BLOB_CREATE and BLOB_BATCH_DELETE of the reduce side.
    static constexpr uint16_t RECEIVE_BLOB_FLAG = 5;

    BlobHandler(const std::string &appName, const std::string &token, uint32_t nodeId,
                const common::Ref<ShuffleMetaRPCEngine> &metaRpcEngine,
                const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine);
    ~BlobHandler() override = default;

    // The blob's 16-bit node id equals this node's id.
    bool IsLocalBlob(const common::Ref<ShuffleBlob> &blob) const;
    // Maps the blob here once; 0 also when already mapped. A mapping that
    // gives no address leaves the blob unmapped (0, logged).
    common::RyxResult ObtainBlobAddressInner(const common::Ref<ShuffleBlob> &blob);
    // A new blob of size bytes from the shuffle server, named bagName.
    common::RyxResult CreateBlob(const std::string &bagName, uint64_t size, common::Ref<ShuffleBlob> &receiveBlob);
    // CreateBlob and map it; a blob that cannot be mapped is deleted again.
    common::RyxResult CreateAndMapBlob(const std::string &bagName, uint64_t size,
                                       common::Ref<ShuffleBlob> &receiveBlob);
    // One BLOB_BATCH_DELETE (also with no ids); ids is emptied.
    common::RyxResult BatchDeleteBlob(std::vector<common::Ref<ShuffleBlobId>> &ids);
    // Unmaps every blob, empties blobs, then BatchDeleteBlob of their ids.
    common::RyxResult BatchReleaseBlob(std::vector<common::Ref<ShuffleBlob>> &blobs);

    // The fabric's records of one batch: kind 0 (an object in memory, the
    // texts of group and handler) or 1 (a swap file of nodeId); slices as
    // length, then offset; words the kind leaves unfilled are 0. The texts
    // pointed to belong to group and handler and must outlive the call.
    common::RyxResult GenerateSliceGroup(uint16_t nodeId, const common::Ref<SliceGroup> &group, BmSliceGroup *record);
    // Null on failure. Free with FreeBmSlicesGroupInfo.
    BmSlicesGroupInfo *GenerateGatherRequest(const common::Ref<ShuffleGather> &gather);
    static void FreeBmSlicesGroupInfo(BmSlicesGroupInfo *info);
    // Gathers the batch's slices back to back into receiveBlob (mapped
    // here, no header, data size the batch total, node id the batch's).
    common::RyxResult GatherSliceGroup(const common::Ref<ShuffleGather> &gather, common::Ref<ShuffleBlob> &receiveBlob);
    // Runs the gather operator that context names; maps the result object
    // (bmId) at address; size is the answer length of its first 4 bytes.
    // An answer that would reach past the object fails (1), with bmId set so
    // that the caller still releases it.
    common::RyxResult GetGatherSliceBuffer(long *context, void **address, std::string &bmId, uint32_t &size);
    // Unmaps and frees what GetGatherSliceBuffer gave; nothing for "".
    common::RyxResult ReleaseGatherSliceBuffer(const std::string &bmId, void *address);

    // The blobs of one bag (BLOB_LIST_MARK_READING); empty on failure, with
    // useBlobMode false when the leader call failed.
    static common::Ref<ShuffleBlobList> GetBlobList(common::Ref<ShuffleMetaRPCEngine> &engine,
                                                    const std::string &bagName, bool &useBlobMode,
                                                    std::set<uint16_t> &removedNodeIds, uint32_t listRequestValue);
    // Compare-and-set of the blobs' states in targetBag; states receives
    // one byte per index. 0, 1 (the call failed) or 2000057.
    static common::RyxResult UpdateMeta(common::Ref<ShuffleMetaRPCEngine> &engine, FetchParameters parameters,
                                        std::string targetBag, std::vector<uint32_t> blobIndexes,
                                        std::vector<uint8_t> &states);

    const std::string &AppName() const { return mAppName; }
    const std::string &Token() const { return mToken; }
    uint32_t NodeId() const { return mNodeId; }

private:
    std::string mAppName;
    std::string mToken;
    uint32_t mNodeId;
    common::Ref<ShuffleMetaRPCEngine> mMetaRpcEngine;
    common::Ref<ShuffleServerRPCEngine> mServerRpcEngine;
};

// The 64-bit id a blob's log lines name, 0 without an id record.
uint64_t BlobInnerId(const common::Ref<ShuffleBlob> &blob);

}  // namespace ryx::quarn
