// APP_REMOVE, BAG_BATCH_NEW and its replay BAG_BATCH_DISTRIBUTE.
#include <string>

#include "common/rpc/rpc_engine.h"
#include "common/rpc/rpc_result.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"

namespace ryx::quarn {

namespace {

// Rejected text ends the request without a reply.
bool BadName(const std::string &text)
{
    return common::CheckInputWithCharPtr(text, false, false) != 0;
}

// Replies with only a result code and no body; a failed send is ignored.
void ReplyWord(uint16_t opcode, const ShuffleMetadataRequestHandler::Context &ctx, RyxResult result)
{
    (void)common::RpcEngine::SyncRpcReply(opcode, ctx, result, nullptr, 0, 0);
}

}  // namespace

// An unknown application is answered RYX_OK with nothing distributed, so a repeated removal
// succeeds.
void ShuffleMetadataRequestHandler::HandleAppRemove(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::APP_REMOVE;
    Ref<ShuffleApplication> app = NewMessage<ShuffleApplication>(opcode, ctx);
    if (app == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, app)) {
        RYX_LOG_WARN("Failed to parse app remove request");
        return;
    }
    if (BadName(app->mAppId)) {
        return;
    }
    Ref<ShuffleMetadataManager> manager;
    mMetadataManagerMap->GetManager(app->mAppId, manager);
    if (manager == nullptr) {
        ReplyWord(opcode, ctx, common::RYX_OK);
        return;
    }
    // Distributed before the local removal; the local result then chooses the answer.
    ReplayScope scope = BeginReplay(app->mAppId);
    (void)Distribute(scope, manager, opcode, app);
    RyxResult result = RemoveAppResource(app->mAppId);
    if (result % 2 != 0) {
        // The followers remove it regardless; the answer still waits for them.
        ReplyAfterDistribute(scope, manager, common::RYX_FAIL, opcode, ctx, nullptr);
        return;
    }
    RYX_LOG_INFO("Success to remove resource of: " << app->mAppId);
    ReplyAfterDistribute(scope, manager, common::RYX_OK, opcode, ctx, nullptr);
}

// The leader allocates the bag range locally, then sends the filled entry to followers as
// BAG_BATCH_DISTRIBUTE.
void ShuffleMetadataRequestHandler::HandleBagBatchNew(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BAG_BATCH_NEW;
    Ref<ShuffleBagBatch> batch = NewMessage<ShuffleBagBatch>(opcode, ctx);
    if (batch == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, batch)) {
        RYX_LOG_WARN("Failed to parse bag batch create request");
        return;
    }
    if (BadName(batch->mNs) || BadName(batch->mPartName)) {
        return;
    }
    Ref<ShuffleBagIdEntry> entry = NewMessage<ShuffleBagIdEntry>(opcode, ctx);
    if (entry == nullptr) {
        return;
    }
    if (!IsServiceReady()) {
        RYX_LOG_ERROR("Metadata service has not ready, so prevent to provide service");
        ReplyWord(opcode, ctx, common::RYX_ERR_META_NOT_READY);
        return;
    }
    // The namespace may appear anywhere in the part name, not only at its start: "ns1" passes
    // inside "job_ns1_p".
    if (batch->mPartName.find(batch->mNs) == std::string::npos) {
        RYX_LOG_ERROR("Request namespace in bag batch new is not substr of partName");
        ReplyWord(opcode, ctx, common::RYX_FAIL);
        return;
    }
    Ref<ShuffleMetadataManager> manager;
    // Creates the manager when the namespace has none.
    RyxResult result = GetOrCreateManager(batch->mNs, manager);
    if (result % 2 != 0) {
        ReplyWord(opcode, ctx, result);
        return;
    }
    // The replay carries the leader's outcome, so it follows the local step;
    // the order lock keeps both in one piece against other writes.
    ReplayScope scope = BeginReplay(batch->mNs);
    result = manager->NewBagBatch(batch, entry);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to handle new bag batch. bag part name:" << batch->mPartName << "error code:" << result);
        MarkCorruptedIfFatal(manager, result);
        // Nothing was distributed, so the order lock is released before the failure is answered.
        scope.orderLock.unlock();
        ReplyWord(opcode, ctx, result);
        return;
    }
    // The entry carries the leader's start id and count, so followers take the same range instead
    // of allocating their own.
    RyxResult replay = Distribute(scope, manager, common::BAG_BATCH_DISTRIBUTE, entry);
    if (replay % 2 != 0) {
        // A follower that misses it is handled like any failed follower.
        RYX_LOG_ERROR("Failed to distribute bag batch of " << batch->mNs << ", error code:" << replay);
    }
    // The client gets RYX_OK even when the distribute failed.
    ReplyAfterDistribute(scope, manager, common::RYX_OK, opcode, ctx, nullptr);
}

// Follower side: stores the leader's entry, creating the manager when needed.
void ShuffleMetadataRequestHandler::HandleBagBatchDistribute(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BAG_BATCH_DISTRIBUTE;
    Ref<ShuffleBagIdEntry> entry = NewMessage<ShuffleBagIdEntry>(opcode, ctx);
    if (entry == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, entry)) {
        RYX_LOG_WARN("Failed to parse bag create replicate request");
        return;
    }
    if (BadName(entry->mNs) || BadName(entry->mBagPrefix)) {
        return;
    }
    Ref<ShuffleMetadataManager> manager;
    RyxResult result = GetOrCreateManager(entry->mNs, manager);
    if (result == common::RYX_OK) {
        result = manager->DistributeBagBatch(entry);
        if (result % 2 != 0) {
            MarkCorruptedIfFatal(manager, result);
            RYX_LOG_ERROR("Failed to handle bag id distribute. error code:" << result);
        }
    }
    // The reply carries GetOrCreateManager's failure when no manager was obtained, else
    // DistributeBagBatch's result.
    RyxResult sent = common::RpcEngine::SyncRpcReply(opcode, ctx, result, nullptr, 0, 0);
    if (sent % 2 != 0) {
        RYX_LOG_ERROR("failed to send the reply of handle bag id distribute. error code:" << sent);
    }
}

}  // namespace ryx::quarn
