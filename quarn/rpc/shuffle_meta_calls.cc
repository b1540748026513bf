// The metadata calls of the shuffle client engine: one opcode each.
#include <chrono>

#include "common/rpc/opcodes.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"

namespace ryx::quarn {

using common::Ref;
using common::RyxResult;

namespace {

constexpr uint16_t BLOB_LIST_CAS = 31;  // sent without a name
constexpr size_t BLOB_KEY_SIZE = 96;

// Only the low bit is tested, so every odd code is a failure and every even code, including
// RYX_OK, passes.
bool Failed(RyxResult result)
{
    return (result & 1u) != 0;
}

bool ValidId(const std::string &text)
{
    // An id is accepted only when InputRegularMatching returns 0 for it.
    return common::InputRegularMatching(text.c_str(), false) == 0;
}

// Allocates without throwing; logs and leaves the reference empty on failure.
template <typename T, typename... A>
Ref<T> New(const char *label, A &&...args)
{
    // With nothrow new, an allocation failure yields an empty reference instead of an exception.
    // The label names the object in the log.
    Ref<T> message(new (std::nothrow) T(std::forward<A>(args)...));
    if (!message) {
        RYX_LOG_ERROR("Unexpected nullptr value " << label);
    }
    return message;
}

void PutBigEndian(uint8_t *out, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) {
        // Writes the low `bytes` bytes of value, most significant first. For example, value 258
        // with 4 bytes gives 00 00 01 02.
        out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
}

}  // namespace

RyxResult ShuffleMetaRPCEngine::Call(uint16_t opcode, const Ref<common::BaseMessage> &request,
                                     const Ref<common::BaseMessage> &reply, const char *failure)
{
    // An odd result is logged as the failure text followed by the code, then collapsed to
    // RYX_ERR_META_CALL; an even result is returned unchanged.
    RyxResult result = SendAndWaitReply(opcode, request, reply);
    if (Failed(result)) {
        RYX_LOG_ERROR(failure << result);
        return common::RYX_ERR_META_CALL;
    }
    return result;
}

RyxResult ShuffleMetaRPCEngine::AppRemove(const std::string &appId)
{
    // The id is checked before anything is allocated or sent.
    if (!ValidId(appId)) {
        RYX_LOG_ERROR("Application Id does not compliance with specifications in app remove");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    auto request = New<ShuffleApplication>("request", appId);
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    RyxResult result = SendAndWaitReply(common::APP_REMOVE, request, Ref<common::BaseMessage>());
    // RYX_FAIL is returned as it is, while other odd codes become RYX_ERR_META_CALL.
    if (result == common::RYX_FAIL) {
        return result;
    }
    if (Failed(result)) {
        RYX_LOG_ERROR("Rpc failed to send remove app as " << result);
        return common::RYX_ERR_META_CALL;
    }
    // Reached only when the send returned an even code.
    NoteCompleted(appId);
    return result;
}

RyxResult ShuffleMetaRPCEngine::BagBatchNew(const Ref<ShuffleBagBatch> &batch)
{
    if (!ValidId(batch->mPartName)) {
        RYX_LOG_ERROR("shuffle blob name does not compliance with specifications in bag batch new");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    RyxResult result = SendAndWaitReply(common::BAG_BATCH_NEW, batch, Ref<common::BaseMessage>());
    // RYX_ERR_META_NOT_READY reaches the caller unchanged and without an error log.
    if (result == common::RYX_ERR_META_NOT_READY) {
        return result;
    }
    if (Failed(result)) {
        RYX_LOG_ERROR("Rpc failed to send create bag batch as " << result);
        return common::RYX_ERR_META_CALL;
    }
    return result;
}

RyxResult ShuffleMetaRPCEngine::BagBatchRemove(const Ref<ShuffleBagBatch> &batch)
{
    if (!ValidId(batch->mPartName)) {
        RYX_LOG_ERROR("shuffle blob name does not compliance with specifications in bag batch remove");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    // A batch naming zero partitions is rejected before sending.
    if (batch->mPartitionNum == 0) {
        RYX_LOG_ERROR("partition num is 0 in bag batch remove");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    return Call(common::BAG_BATCH_REMOVE, batch, Ref<common::BaseMessage>(), "Rpc failed to send remove batch bag as ");
}

RyxResult ShuffleMetaRPCEngine::BagListGetBatch(const std::string &prefix, uint32_t stageId, uint8_t stageAttempt,
                                                Ref<ShuffleBagIdEntry> &entry, std::vector<std::string> &toClean)
{
    auto request = New<ShuffleBagInfoGetRequest>("request");
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    auto response = New<ShuffleBagIdList>("response");
    if (!response) {
        return common::RYX_ERR_NULLPTR;
    }
    std::string head = common::GetStrPrefix(prefix + "_0", '_', 4);
    // The namespace is the GetStrPrefix head minus its first six characters, or empty when the
    // head is six characters or shorter.
    request->mNs = head.size() > 6 ? head.substr(6) : std::string();
    request->mName = prefix;
    request->mStageId = stageId;
    request->mStageAttempt = stageAttempt;
    RyxResult result = SendAndWaitReply(common::BAG_BATCH_LIST_GET, request, response);
    // On failure, entry and toClean keep their previous contents.
    if (Failed(result)) {
        RYX_LOG_ERROR("Failed to send get bag id list for <" << prefix << "as, result <" << result << ">");
        return common::RYX_ERR_META_CALL;
    }
    Ref<ShuffleBagIdEntry> fresh(new (std::nothrow) ShuffleBagIdEntry());
    if (!fresh) {
        RYX_LOG_ERROR("Failed assert as "
                      << "bagIdEntry.Get() != nullptr");
        return common::RYX_ERR_META_CALL;
    }
    fresh->mStartBagId = response->mStartBagId;
    fresh->mBagCount = response->mBagCount;
    fresh->mBagPrefix = response->mBagNamePrefix;
    // entry is replaced only after the call succeeded and the new entry was allocated.
    entry = fresh;
    // The swap moves the reply's cleanup list into toClean, and toClean's previous contents are
    // dropped along with the response.
    toClean.swap(response->mBagNamePrefixToBeCleanedList);
    return result;
}

RyxResult ShuffleMetaRPCEngine::BlobBatchRemove(const std::string &appId, const std::vector<Ref<ShuffleBlobId>> &ids)
{
    // The whole batch is rejected if any id is null or has a zero bag or inner id. An empty vector
    // passes and sends an empty list.
    for (const auto &id : ids) {
        if (!id || id->mBagId == 0 || id->mInnerId == 0) {
            RYX_LOG_ERROR("bagId or inner id == 0 in blob batch remove");
            return common::RYX_ERR_INVALID_ARGUMENT;
        }
    }
    auto request = New<ShuffleBlobIdList>("request");
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    request->mNs = appId;
    request->mBlobIdList = ids;
    return Call(common::BLOB_BATCH_REMOVE, request, Ref<common::BaseMessage>(),
                "Rpc failed to send remove batch blob as ");
}

void ShuffleMetaRPCEngine::FillBlobKeysAndValues(ShuffleBlobListAndTaskInfo &request,
                                                 const std::vector<Ref<ShuffleBlob>> &blobs)
{
    // Keys and values are appended in pairs, so index i of each list belongs to the i-th blob.
    request.mKeyList.reserve(blobs.size());
    request.mValueList.reserve(blobs.size());
    // Bytes 12 to 95 stay zero, so equal blob ids give equal keys.
    uint8_t key[BLOB_KEY_SIZE] = {0};
    for (const auto &blob : blobs) {
        // Bytes 0 to 3 hold the low 32 bits of the bag id and bytes 4 to 11 the inner id, both
        // big-endian. Reusing the buffer is fine because each pass rewrites exactly those bytes.
        PutBigEndian(key, blob->GetBagId(), 4);
        PutBigEndian(key + 4, blob->GetInnerId(), 8);
        request.mKeyList.emplace_back(reinterpret_cast<const char *>(key), BLOB_KEY_SIZE);
        (void)blob->Serialize();
        // The value is the blob's serialized bytes, read after Serialize.
        request.mValueList.emplace_back(reinterpret_cast<const char *>(blob->SerializedData()),
                                        blob->SerializedDataSize());
    }
}

RyxResult ShuffleMetaRPCEngine::BlobBatchUpdate(const std::string &appId, uint32_t flag,
                                                const std::vector<Ref<ShuffleBlob>> &blobs,
                                                Ref<ShuffleBlobStateIndexList> &states)
{
    auto request = New<ShuffleBlobListAndTaskInfo>("request");
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    request->mNs = appId;
    request->mFlag = flag;
    FillBlobKeysAndValues(*request, blobs);
    Ref<ShuffleBlobStateIndexList> reply(new (std::nothrow) ShuffleBlobStateIndexList());
    // states is set before the null check, so on allocation failure the caller gets an empty
    // reference. After a failed call it still points at the reply object.
    states = reply;
    if (!reply) {
        RYX_LOG_ERROR("Failed to new ShuffleBlobStateIndexList, probably out of memory");
        return common::RYX_FAIL;
    }
    return Call(common::BLOB_BATCH_UPDATE, request, reply, "Rpc failed to send batch update blob as ");
}

RyxResult ShuffleMetaRPCEngine::CASBlobListState(Ref<BlobListCasRequest> request,
                                                 Ref<ShuffleBlobStateIndexCASResultList> result)
{
    // Uses the file's local opcode BLOB_LIST_CAS rather than a named one from the opcode header.
    return Call(BLOB_LIST_CAS, request, result, "Rpc failed to get blob list in bag as ");
}

RyxResult ShuffleMetaRPCEngine::BatchCASShuffleBlobStates(const Ref<ShuffleBlobStateIndexCASList> &request,
                                                          const Ref<ShuffleBlobStateIndexCASResultList> &result)
{
    return Call(common::BLOB_BATCH_MARK_AND_FETCH, request, result, "Rpc failed to send blob batch check free as ");
}

RyxResult ShuffleMetaRPCEngine::CheckValidApps(const Ref<ShuffleApplicationIdList> &appIds,
                                               const Ref<ShuffleApplicationIdList> &reply)
{
    // On an odd result the caller gets RYX_ERR_META_CALL, and the send's own code is not logged.
    RyxResult result = SendAndWaitReply(common::CHECK_VALID_APP, appIds, reply);
    if (Failed(result)) {
        RYX_LOG_ERROR("Failed to call rpc func to check valid applications.");
        return common::RYX_ERR_META_CALL;
    }
    return result;
}

RyxResult ShuffleMetaRPCEngine::BlobListUnderBagWithMapTaskInfo(const std::string &bagName, Ref<ShuffleBlobList> &blobs,
                                                                bool markReading, bool &stageCompleted,
                                                                std::set<uint16_t> &removedNodeIds, uint32_t readerId)
{
    auto request = New<BlobListBagRequest>("request");
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    auto response = New<ShuffleBlobListAndTaskInfo>("response");
    if (!response) {
        return common::RYX_ERR_NULLPTR;
    }
    request->mBagName = bagName;
    request->mMarkReading = markReading;
    request->mReaderId = readerId;
    // Timing runs only when the time-counter level is nonzero. Otherwise start stays default and
    // no clock is read.
    bool timed = common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed) != 0;
    auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    RyxResult result = SendAndWaitReply(common::BLOB_LIST_MARK_READING, request, response);
    if (Failed(result)) {
        // stageCompleted is cleared on failure, while blobs and removedNodeIds are left untouched.
        stageCompleted = false;
        RYX_LOG_ERROR("Rpc failed to get blob list in bag as " << result);
        return common::RYX_ERR_META_CALL;
    }
    auto sent = timed ? std::chrono::steady_clock::now() : start;
    // Blobs are decoded only when the caller passed a list to fill.
    if (blobs) {
        (void)response->DeserializeToShuffleBlobList(blobs->mShuffleBlobs);
    }
    stageCompleted = response->mStageCompleted;
    // After the swap, removedNodeIds holds only the reply's ids, and any earlier contents are
    // discarded with the response.
    removedNodeIds.swap(response->mRemovedNodeId);
    if (timed) {
        auto done = std::chrono::steady_clock::now();
        auto ns = [](auto span) { return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count(); };
        // blob_get_mark is the round trip up to the reply, post_des is the time spent after it,
        // and the rpc_* figures come from the engine's static counters.
        RYX_LOG_INFO("TimeCount BLOB_LIST_MARK for bag "
                     << bagName << ": blob_get_mark " << ns(sent - start) << " rpc_ser " << common::RpcEngine::mTimeSer
                     << " rpc_call " << common::RpcEngine::mTimeCall << " rpc_des " << common::RpcEngine::mTimeDes
                     << " post_des " << ns(done - sent) << response->mTimeCount);
    }
    return result;
}

}  // namespace ryx::quarn
