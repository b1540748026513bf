/*
 * Wraps the big-memory calls and the shuffle server and meta RPCs that the reduce side needs.
 * Receive blobs are created through the server engine and mapped here with BmMmap, with the
 * address cached in the blob; release unmaps each blob, then deletes the blobs by id. A gather
 * builds a heap request of one calloc'd header with trailing groups, each holding its own malloc'd
 * slice array. The request is passed to BmGather and freed with FreeBmSlicesGroupInfo on every
 * path. What GetGatherSliceBuffer maps, ReleaseGatherSliceBuffer unmaps and frees, and the last
 * big-memory error text is added to logs and stored error info.
 */
#include "quarn/sdk/shuffle/base/blob_handler.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/util/error_info.h"
#include "common/util/log_line.h"
#include "quarn/sdk/big_memory/base/base_api_bm.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"

namespace ryx::quarn {

namespace {

// Texts of the swap-file gather records; they outlive every gather call.
const char *const SWAP_FILE_NAME = "";
const char *const SWAP_FILE_MODE = "r";

constexpr uint32_t MAP_PROT = 3;
constexpr uint32_t MAP_FLAGS = 1;
constexpr uint32_t GATHER_BUFFER_FREE_FLAGS = 1;
// Size of the zero-filled id buffers exchanged with BmGather.
constexpr size_t GATHER_ID_BUFFER = 64;

std::string BmLastError()
{
    // A null message becomes an empty string, so it can always be appended to log lines.
    const char *text = BmGetLastErrorMessage();
    return text == nullptr ? std::string() : std::string(text);
}

// A failed gather's word; its last error also names the node's refusal of
// this process's namespace token when that was the cause.
common::RyxResult GatherFailure(common::RyxResult ret, const std::string &appName, const std::string &token)
{
    // When TokenRefusalText gives nothing, the code passes through unchanged. Otherwise it is
    // stored with the last big-memory error and the refusal text appended.
    std::string refusal = common::TokenRefusalText(common::LastGatherResult(), appName, token);
    return refusal.empty() ? ret : common::RyxSetErrorInfo(ret, BmLastError() + refusal);
}

}  // namespace

uint64_t BlobInnerId(const common::Ref<ShuffleBlob> &blob)
{
    // Gives 0 for a null blob or one without an id record, so a log line can always name a blob.
    if (blob == nullptr || blob->mId == nullptr) {
        return 0;
    }
    return blob->mId->mInnerId;
}

BlobHandler::BlobHandler(const std::string &appName, const std::string &token, uint32_t nodeId,
                         const common::Ref<ShuffleMetaRPCEngine> &metaRpcEngine,
                         const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine)
    : mAppName(appName),
      mToken(token),
      mNodeId(nodeId),
      mMetaRpcEngine(metaRpcEngine),
      mServerRpcEngine(serverRpcEngine)
{}

bool BlobHandler::IsLocalBlob(const common::Ref<ShuffleBlob> &blob) const
{
    // The blob's 16-bit node id is widened to compare with the 32-bit node id.
    return static_cast<uint32_t>(blob->GetNodeId()) == mNodeId;
}

common::RyxResult BlobHandler::ObtainBlobAddressInner(const common::Ref<ShuffleBlob> &blob)
{
    // A cached address makes later calls return at once without a second mmap.
    if (blob->mAddress != nullptr) {
        return 0;
    }
    std::string bmId = blob->BmId();
    void *address = nullptr;
    if (BmMmap(bmId.c_str(), MAP_PROT, MAP_FLAGS, &address, mAppName.c_str(), mToken.c_str()) != 0) {
        RYX_LOG_ERROR("Failed to mmap bm in the blob " << BlobInnerId(blob) << " as reason " << BmLastError());
        return common::RYX_FAIL;
    }
    if (address == nullptr) {
        RYX_LOG_ERROR("Failed assert as "
                      << "address != nullptr");
        return 0;
    }
    // The address is kept in the blob; BatchReleaseBlob later unmaps it.
    blob->mAddress = static_cast<char *>(address);
    return 0;
}

common::RyxResult BlobHandler::CreateBlob(const std::string &bagName, uint64_t size,
                                          common::Ref<ShuffleBlob> &receiveBlob)
{
    // receiveBlob is replaced before the server call, so after a failure the caller holds this
    // new, uncreated blob.
    receiveBlob = common::MakeRef<ShuffleBlob>();
    if (receiveBlob == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "receiveBlob");
        return common::RYX_ERR_NULLPTR;
    }
    // A local reference: copy threads of one sequence create blobs side by side.
    common::Ref<ShuffleServerRPCEngine> engine = ShuffleServerRPCEngine::GetInstance(true);
    if (engine == nullptr) {
        RYX_LOG_ERROR("Error to get shuffle rpc cli");
        return SDK_ERR_NO_SERVER_ENGINE;
    }
    // Any nonzero server result is reported as SDK_ERR_NOT_OBTAINED.
    if (engine->BlobCreate(mAppName, bagName, receiveBlob, size, RECEIVE_BLOB_FLAG, mToken) != 0) {
        RYX_LOG_ERROR("Failed to create receive blob for bagName " << bagName);
        return SDK_ERR_NOT_OBTAINED;
    }
    return 0;
}

common::RyxResult BlobHandler::CreateAndMapBlob(const std::string &bagName, uint64_t size,
                                                common::Ref<ShuffleBlob> &receiveBlob)
{
    common::RyxResult ret = CreateBlob(bagName, size, receiveBlob);
    if (ret != 0) {
        return ret;
    }
    ret = ObtainBlobAddressInner(receiveBlob);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to obtain blob address for bagName " << bagName);
        // The blob exists on the server but cannot be used here, so it is deleted at once. The
        // delete's result is ignored and the mapping error is returned.
        std::vector<common::Ref<ShuffleBlobId>> ids{receiveBlob->mId};
        (void)BatchDeleteBlob(ids);
    }
    return ret;
}

common::RyxResult BlobHandler::BatchDeleteBlob(std::vector<common::Ref<ShuffleBlobId>> &ids)
{
    common::Ref<ShuffleServerRPCEngine> engine = ShuffleServerRPCEngine::GetInstance(true);
    if (engine == nullptr) {
        RYX_LOG_ERROR("Error to get shuffle rpc cli");
        return SDK_ERR_NO_SERVER_ENGINE;
    }
    common::RyxResult ret = engine->BlobBatchDelete(ids, mAppName, RECEIVE_BLOB_FLAG, mToken);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to batch delete receive blob");
    }
    return ret;
}

common::RyxResult BlobHandler::BatchReleaseBlob(std::vector<common::Ref<ShuffleBlob>> &blobs)
{
    std::vector<common::Ref<ShuffleBlobId>> ids;
    ids.reserve(blobs.size());
    // Unmap results are ignored, so every id still reaches the delete.
    for (auto &blob : blobs) {
        std::string bmId = blob->BmId();
        (void)BmUnmap(bmId.c_str(), blob->mAddress);
        ids.push_back(blob->mId);
    }
    // blobs is emptied before the delete, so the caller's vector is empty even when the delete
    // fails.
    blobs.clear();
    return BatchDeleteBlob(ids);
}

common::RyxResult BlobHandler::GenerateSliceGroup(uint16_t nodeId, const common::Ref<SliceGroup> &group,
                                                  BmSliceGroup *record)
{
    // Zeroing leaves slices null and every field the chosen kind does not fill at 0.
    std::memset(record, 0, sizeof(*record));
    if (group->mIsInMemory) {
        record->location = BM_SLICE_LOC_MEM;
        // These pointers borrow the group's and the handler's strings rather than copying them.
        record->src.bmId = group->mBmId.c_str();
        record->ns = mAppName.c_str();
        record->textA = mToken.c_str();
    } else {
        record->location = BM_SLICE_LOC_FILE;
        record->src.nodeId = nodeId;
        record->textA = SWAP_FILE_NAME;
        record->textB = SWAP_FILE_MODE;
        record->buckId = group->mBucketId;
    }
    record->sliceNum = group->mSliceItems.size();
    // A group without slices keeps slices null, which FreeBmSlicesGroupInfo passes to free without
    // effect.
    if (record->sliceNum == 0) {
        return 0;
    }
    record->slices = static_cast<BmSliceDesc *>(std::malloc(sizeof(BmSliceDesc) * record->sliceNum));
    if (record->slices == nullptr) {
        RYX_LOG_ERROR("Failed to malloc memory for slice item, maybe out of memory");
        return common::RYX_FAIL;
    }
    for (size_t i = 0; i < group->mSliceItems.size(); ++i) {
        // Slices are written in the order of the group's items.
        record->slices[i].length = group->mSliceItems[i].size;
        record->slices[i].offset = group->mSliceItems[i].offset;
    }
    return 0;
}

BmSlicesGroupInfo *BlobHandler::GenerateGatherRequest(const common::Ref<ShuffleGather> &gather)
{
    size_t count = gather->mSliceGroups.size();
    // calloc zeroes every group's slices pointer, so a free after a partial build releases only
    // the arrays already allocated. Example: with three groups and the second failing, only the
    // first group's array is freed, besides the header.
    auto *info =
        static_cast<BmSlicesGroupInfo *>(std::calloc(1, sizeof(BmSlicesGroupInfo) + count * sizeof(BmSliceGroup)));
    if (info == nullptr) {
        RYX_LOG_ERROR("Failed to malloc gather request, maybe out of memory");
        return nullptr;
    }
    info->groupNum = count;
    for (size_t i = 0; i < count; ++i) {
        if (GenerateSliceGroup(static_cast<uint16_t>(gather->mNodeId), gather->mSliceGroups[i], &info->groups[i]) !=
            0) {
            RYX_LOG_ERROR("Failed to generate slice group.");
            FreeBmSlicesGroupInfo(info);
            return nullptr;
        }
    }
    return info;
}

void BlobHandler::FreeBmSlicesGroupInfo(BmSlicesGroupInfo *info)
{
    if (info == nullptr) {
        return;
    }
    // Walks groupNum groups; freeing a null slices pointer does nothing.
    for (uint64_t i = 0; i < info->groupNum; ++i) {
        std::free(info->groups[i].slices);
        info->groups[i].slices = nullptr;
    }
    std::free(info);
}

common::RyxResult BlobHandler::GatherSliceGroup(const common::Ref<ShuffleGather> &gather,
                                                common::Ref<ShuffleBlob> &receiveBlob)
{
    // The request is freed on every path below, success included.
    BmSlicesGroupInfo *request = GenerateGatherRequest(gather);
    if (request == nullptr) {
        RYX_LOG_ERROR("Failed to generate gather request for request " << gather->ToString());
        return common::RYX_FAIL;
    }
    std::string bmId = receiveBlob->BmId();
    std::vector<char> dstId(bmId.begin(), bmId.end());
    // The destination id is padded with zeros to the fixed id buffer size.
    dstId.resize(GATHER_ID_BUFFER, '\0');
    uint64_t output = 0;
    common::RyxResult ret = BmGather(request, 0, 1, dstId.data(), mAppName.c_str(), mToken.c_str(), &output);
    if (ret != 0) {
        FreeBmSlicesGroupInfo(request);
        ret = GatherFailure(ret, mAppName, mToken);
        RYX_LOG_ERROR("Failed to gather as " << BmLastError() << " for request " << gather->ToString());
        return ret;
    }
    // The gathered blob is mapped here so the reader can use its address.
    ret = ObtainBlobAddressInner(receiveBlob);
    if (ret != 0) {
        FreeBmSlicesGroupInfo(request);
        RYX_LOG_ERROR("Failed to obtain address for blob " << BlobInnerId(receiveBlob));
        return ret;
    }
    receiveBlob->SetNodeId(static_cast<uint16_t>(gather->mNodeId));
    // The slices lie back to back with no header, so the data size is the batch's total.
    receiveBlob->SetBlobSize(gather->mTotalSize);
    FreeBmSlicesGroupInfo(request);
    receiveBlob->mWithHeader = false;
    return 0;
}

common::RyxResult BlobHandler::GetGatherSliceBuffer(long *context, void **address, std::string &bmId, uint32_t &size)
{
    char idBuffer[GATHER_ID_BUFFER] = {};
    uint64_t output = 0;
    common::RyxResult ret = BmGather(context, 1, 0, idBuffer, mAppName.c_str(), mToken.c_str(), &output);
    if (ret != 0) {
        ret = GatherFailure(ret, mAppName, mToken);
        RYX_LOG_ERROR("Failed to gather buffer as " << BmLastError());
        return ret;
    }
    // The last byte is forced to 0 so the id is terminated before BmMmap and the copy into bmId.
    idBuffer[GATHER_ID_BUFFER - 1] = '\0';
    ret = BmMmap(idBuffer, MAP_PROT, MAP_FLAGS, address, mAppName.c_str(), mToken.c_str());
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to mmap bm as reason " << BmLastError());
        return ret;
    }
    // bmId is set before the checks below, so the caller can still release the object when they
    // fail.
    bmId = idBuffer;
    if (*address == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "*address");
        return common::RYX_ERR_NULLPTR;
    }
    // The gather operator writes the answer's length in host order. It comes
    // from another node: the word and the answer must lie inside the object
    // (output holds its length).
    if (output < sizeof(size)) {
        RYX_LOG_ERROR("Gather buffer of " << output << " bytes has no answer length");
        return common::RYX_FAIL;
    }
    std::memcpy(&size, *address, sizeof(size));
    // Example: output 100 accepts a length up to 96; a length of 97 plus the 4-byte word passes
    // the end and fails.
    if (uint64_t{size} + sizeof(size) > output) {
        RYX_LOG_ERROR("Gather answer length " << size << " exceeds its buffer of " << output << " bytes");
        return common::RYX_FAIL;
    }
    return 0;
}

common::RyxResult BlobHandler::ReleaseGatherSliceBuffer(const std::string &bmId, void *address)
{
    // An empty id means nothing was mapped, so nothing is released.
    if (bmId.empty()) {
        return 0;
    }
    // The object is unmapped before it is freed; a failed unmap skips the free and returns
    // RYX_FAIL.
    if (BmUnmap(bmId.c_str(), address) != 0) {
        RYX_LOG_ERROR("Failed to unmap gather buffer as " << BmLastError());
        return common::RYX_FAIL;
    }
    if (BmFree(bmId.c_str(), GATHER_BUFFER_FREE_FLAGS, mAppName.c_str(), mToken.c_str()) != 0) {
        RYX_LOG_ERROR("Failed to free gather buffer as " << BmLastError());
        return common::RYX_FAIL;
    }
    return 0;
}

common::Ref<ShuffleBlobList> BlobHandler::GetBlobList(common::Ref<ShuffleMetaRPCEngine> &engine,
                                                      const std::string &bagName, bool &useBlobMode,
                                                      std::set<uint16_t> &removedNodeIds, uint32_t listRequestValue)
{
    // A failed allocation returns the null list as it is; GetMetaData treats a null list as
    // failure.
    common::Ref<ShuffleBlobList> list = common::MakeRef<ShuffleBlobList>();
    if (list == nullptr) {
        RYX_LOG_ERROR("Failed to new shuffle blob list as out of memory");
        return list;
    }
    // Any nonzero engine result gives a null list. useBlobMode and removedNodeIds are filled by
    // the engine call itself.
    if (engine->BlobListUnderBagWithMapTaskInfo(bagName, list, true, useBlobMode, removedNodeIds, listRequestValue) !=
        0) {
        RYX_LOG_ERROR("Failed to get blobs info of the bag: " << bagName << " from meta server." << BmLastError());
        return common::Ref<ShuffleBlobList>();
    }
    return list;
}

common::RyxResult BlobHandler::UpdateMeta(common::Ref<ShuffleMetaRPCEngine> &engine, FetchParameters parameters,
                                          std::string targetBag, std::vector<uint32_t> blobIndexes,
                                          std::vector<uint8_t> &states)
{
    // Both objects are made before either is checked.
    common::Ref<ShuffleBlobStateIndexCASResultList> result = common::MakeRef<ShuffleBlobStateIndexCASResultList>();
    common::Ref<BlobListCasRequest> request = common::MakeRef<BlobListCasRequest>();
    if (request == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "request");
        return common::RYX_ERR_NULLPTR;
    }
    if (result == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "result");
        return common::RYX_ERR_NULLPTR;
    }
    request->mBagName = std::move(targetBag);
    // The reader id sent is the read's listRequestValue.
    request->mReaderId = parameters.listRequestValue;
    request->mBlobIndexes = std::move(blobIndexes);
    if (engine->CASBlobListState(request, result) != 0) {
        RYX_LOG_ERROR("Failed to get blobs info of the bag: " << request->mBagName << " from meta server."
                                                              << BmLastError());
        return common::RYX_FAIL;
    }
    // The swap hands states the result's bytes without copying; the old contents of states go to
    // the discarded result.
    states.swap(result->mBlobStates);
    return 0;
}

}  // namespace ryx::quarn
