// BLOB_LIST_MARK_READING, BLOB_BATCH_REMOVE, BLOB_BATCH_UPDATE and the
// blob-list compare-and-set.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"

namespace ryx::quarn {

namespace {

// Serves four blob-metadata opcodes: batch update, batch remove, listing the blobs under a bag,
// and a compare-and-set of blob-list states. Each handler parses its request message and checks
// its namespace or bag name. It then gets the application's metadata manager from
// CheckExpiredRequest, opens a replay scope and distributes the request before asking the manager
// to apply it. It answers through ReplyAfterDistribute, and batch remove reaches the same sequence
// through the shared OpenRequest and ReplayThenApply helpers. An odd result code counts as
// failure: it is logged, usually passed to MarkCorruptedIfFatal, and answered with no payload.
constexpr uint8_t PROFILE_FINE = 2;
// Written into the list reply's mFlag only after ListBlobsUnderBag has succeeded.
constexpr uint32_t LISTED_FLAG = 2;
// Bag names are split on '_', and the shuffle id is the fifth field. For example, if p4 is
// "a_b_c_d" and p5 is "a_b_c_d_7", then substr(8) leaves "7".
constexpr int32_t SHUFFLE_ID_FIELD = 5;

// Monotonic nanosecond stamp, used only for the fine-level timing breakdown. Because it comes from
// steady_clock, differences between two stamps cannot go negative when the wall clock is changed.
uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The number between a bag name's 4th and 5th '_'; false when that is not a
// whole decimal number.
bool ShuffleIdOfBagName(const std::string &bagName, uint32_t &shuffleId)
{
    std::string p4 = common::GetStrPrefix(bagName, '_', SHUFFLE_ID_FIELD - 1);
    std::string p5 = common::GetStrPrefix(bagName, '_', SHUFFLE_ID_FIELD);
    // Both prefixes must exist, and p5 must be longer than p4 plus one separator. Otherwise the
    // field would be empty.
    if (p4.empty() || p5.empty() || p5.size() <= p4.size() + 1) {
        return false;
    }
    std::string field = p5.substr(p4.size() + 1);
    // strtoll sets errno only on a range error, so errno is cleared first. A stale value left by
    // an earlier call would otherwise reject a good number.
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(field.c_str(), &end, 10);
    // Rejects a value out of range, text with no digits, and trailing characters such as "12a".
    if (errno != 0 || end == field.c_str() || *end != '\0') {
        return false;
    }
    shuffleId = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

void ShuffleMetadataRequestHandler::HandleBlobBatchUpdate(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BLOB_BATCH_UPDATE;
    // The profiling level is read once, so every timing decision in this call agrees. At
    // PROFILE_FINE each phase is stamped; at any nonzero level the breakdown is put in front of
    // the reply's time text.
    const uint8_t level = common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed);
    Ref<ShuffleBlobListAndTaskInfo> blobs = NewMessage<ShuffleBlobListAndTaskInfo>(opcode, ctx);
    if (blobs == nullptr) {
        return;
    }
    uint64_t mark = level == PROFILE_FINE ? NowNs() : 0;
    if (!ParseRequest(opcode, ctx, request, blobs)) {
        RYX_LOG_WARN("Failed to parse blob batch update request");
        return;
    }
    // Deserialisation time in nanoseconds; it stays 0 below PROFILE_FINE.
    uint64_t desNs = level == PROFILE_FINE ? NowNs() - mark : 0;
    // mNs must be non-empty while mTimeCount may be empty, and a rejected input ends the call at
    // once.
    if (common::CheckInputWithCharPtr(blobs->mNs, false, false) != 0 ||
        common::CheckInputWithCharPtr(blobs->mTimeCount, true, false) != 0) {
        return;
    }
    mark = level == PROFILE_FINE ? NowNs() : 0;
    Ref<ShuffleMetadataManager> manager;
    // Also fills manager; any result other than RYX_OK ends the call.
    if (CheckExpiredRequest(blobs->mNs, ctx, opcode, manager, false) != common::RYX_OK) {
        return;
    }
    uint64_t mgrNs = level == PROFILE_FINE ? NowNs() - mark : 0;
    Ref<ShuffleBlobStateIndexList> reply = NewMessage<ShuffleBlobStateIndexList>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    // The scope is opened before Distribute, so the request goes out for replay before the manager
    // applies it. Every path after this point closes the scope through ReplyAfterDistribute.
    ReplayScope scope = BeginReplay(blobs->mNs);
    mark = level == PROFILE_FINE ? NowNs() : 0;
    (void)Distribute(scope, manager, opcode, blobs);
    uint64_t repNs = level == PROFILE_FINE ? NowNs() - mark : 0;
    // The flag, keys and values go to the manager, which writes the per-entry states into reply.
    RyxResult result = manager->BlobBatchUpdate(blobs->mFlag, blobs->mKeyList, blobs->mValueList, reply);
    if (level != 0) {
        // Example: desNs 1200, mgrNs 300 and repNs 5000 give " m_des 1200 m_mgr_get 300 m_rep_do
        // 5000" ahead of whatever the manager wrote. Below PROFILE_FINE the three numbers are all
        // 0.
        reply->mTimeCount = " m_des " + std::to_string(desNs) + " m_mgr_get " + std::to_string(mgrNs) + " m_rep_do " +
                            std::to_string(repNs) + reply->mTimeCount;
    }
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to do BlobBatchUpdate, error code:" << result);
        MarkCorruptedIfFatal(manager, result);
        ReplyAfterDistribute(scope, manager, result, opcode, ctx, nullptr);
        return;
    }
    ReplyAfterDistribute(scope, manager, result, opcode, ctx, reply);
}

void ShuffleMetadataRequestHandler::HandleBlobBatchRemove(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BLOB_BATCH_REMOVE;
    Ref<ShuffleBlobIdList> ids;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &ShuffleBlobIdList::mNs, "Failed to parse blob batch remove request", ids,
                     manager)) {
        return;
    }
    // ReplayThenApply handles the replay and the reply. The lambda only applies the removal and
    // returns the manager's result, which is what the caller hears.
    ReplayThenApply(opcode, ctx, ids->mNs, manager, ids, [&] {
        RyxResult result = manager->RemoveBatchBlobEntry(ids->mBlobIdList);
        if (result % 2 != 0) {
            RYX_LOG_ERROR("failed delete blob list from kv_store, blob_list size: " << ids->mBlobIdList.size()
                                                                                    << "error code: " << result);
            MarkCorruptedIfFatal(manager, result);
        }
        return result;
    });
}

void ShuffleMetadataRequestHandler::HandleBlobListMarkReading(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BLOB_LIST_MARK_READING;
    Ref<BlobListBagRequest> list = NewMessage<BlobListBagRequest>(opcode, ctx);
    if (list == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, list)) {
        RYX_LOG_WARN("Failed to parse blob list under bag request");
        return;
    }
    if (common::CheckInputWithCharPtr(list->mBagName, false, false) != 0) {
        return;
    }
    // The manager is looked up by the application id taken from the bag name's prefix, because
    // this request carries no namespace field.
    std::string appId = GetAppIdFromBagNamePrefix(list->mBagName);
    Ref<ShuffleMetadataManager> manager;
    if (CheckExpiredRequest(appId, ctx, opcode, manager, false) != common::RYX_OK) {
        return;
    }
    Ref<ShuffleBlobListAndTaskInfo> reply = NewMessage<ShuffleBlobListAndTaskInfo>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    ReplayScope scope = BeginReplay(appId);
    (void)Distribute(scope, manager, opcode, list);
    uint32_t bagId = 0;
    // The bag id's value is not read afterwards. A failure here is answered without calling
    // MarkCorruptedIfFatal.
    RyxResult result = manager->GetBagId(list->mBagName, bagId);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to Get bag Id for bag " << list->mBagName << "error code:" << result);
        ReplyAfterDistribute(scope, manager, result, opcode, ctx, nullptr);
        return;
    }
    uint32_t shuffleId = 0;
    // The parsed shuffle id is not used further. A bag name whose shuffle-id field is not a whole
    // number is answered with RYX_FAIL.
    if (!ShuffleIdOfBagName(list->mBagName, shuffleId)) {
        // 1 is outside the fatal set: the application stays usable.
        RYX_LOG_ERROR("Failed to list blob in the bag " << list->mBagName << " as error shuffle id");
        ReplyAfterDistribute(scope, manager, common::RYX_FAIL, opcode, ctx, nullptr);
        return;
    }
    // The reading flag and reader id from the request are passed on; the manager fills reply with
    // the listed blobs.
    result = manager->ListBlobsUnderBag(list->mBagName, list->mMarkReading, reply, list->mReaderId);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to list blob in the bag " << list->mBagName << "error code:" << result);
        MarkCorruptedIfFatal(manager, result);
        ReplyAfterDistribute(scope, manager, result, opcode, ctx, nullptr);
        return;
    }
    reply->mFlag = LISTED_FLAG;
    ReplyAfterDistribute(scope, manager, result, opcode, ctx, reply);
}

void ShuffleMetadataRequestHandler::HandleBlobListCas(const Context &ctx, const Request &request)
{
    const uint16_t opcode = BLOB_LIST_CAS;
    Ref<BlobListCasRequest> cas = NewMessage<BlobListCasRequest>(opcode, ctx);
    if (cas == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, cas)) {
        RYX_LOG_WARN("Failed to parse blob list under bag request");
        return;
    }
    if (common::CheckInputWithCharPtr(cas->mBagName, false, false) != 0) {
        return;
    }
    std::string appId = GetAppIdFromBagNamePrefix(cas->mBagName);
    Ref<ShuffleMetadataManager> manager;
    if (CheckExpiredRequest(appId, ctx, opcode, manager, false) != common::RYX_OK) {
        return;
    }
    Ref<ShuffleBlobStateIndexCASResultList> reply = NewMessage<ShuffleBlobStateIndexCASResultList>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    ReplayScope scope = BeginReplay(appId);
    (void)Distribute(scope, manager, opcode, cas);
    // A local copy of the indexes is passed, so whatever CASBlobListState does with that vector
    // leaves the request message as it was distributed.
    std::vector<uint32_t> indexes = cas->mBlobIndexes;
    RyxResult result = manager->CASBlobListState(cas->mBagName, cas->mReaderId, indexes, reply->mBlobStates);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to list blob in the bag " << cas->mBagName << "error code:" << result);
        MarkCorruptedIfFatal(manager, result);
        ReplyAfterDistribute(scope, manager, result, opcode, ctx, nullptr);
        return;
    }
    ReplyAfterDistribute(scope, manager, result, opcode, ctx, reply);
}

}  // namespace ryx::quarn
