// BAG_BATCH_REMOVE, BAG_GETID and BAG_BATCH_LIST_GET.
#include <string>
#include <vector>

#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"

namespace ryx::quarn {

namespace {

// A non-zero answer from CheckInputWithCharPtr for either text rejects the request; callers then
// return without any reply.
bool BadNames(const std::string &ns, const std::string &name)
{
    return common::CheckInputWithCharPtr(ns, false, false) != 0 ||
           common::CheckInputWithCharPtr(name, false, false) != 0;
}

}  // namespace

// Removal goes through ReplayThenApply with the removal as its step. An odd result is logged and
// handed to MarkCorruptedIfFatal before being returned to it.
void ShuffleMetadataRequestHandler::HandleBagBatchRemove(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BAG_BATCH_REMOVE;
    Ref<ShuffleBagBatch> batch = NewMessage<ShuffleBagBatch>(opcode, ctx);
    if (batch == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, batch)) {
        RYX_LOG_WARN("Failed to parse bag batch remove request");
        return;
    }
    if (BadNames(batch->mNs, batch->mPartName)) {
        return;
    }
    Ref<ShuffleMetadataManager> manager;
    // CheckExpiredRequest also yields the application's manager; on a non-OK answer the handler
    // stops.
    if (CheckExpiredRequest(batch->mNs, ctx, opcode, manager, false) != common::RYX_OK) {
        return;
    }
    ReplayThenApply(opcode, ctx, batch->mNs, manager, batch, [&] {
        RyxResult result = manager->RemoveBagIdEntry(batch->mPartName);
        if (result % 2 != 0) {
            RYX_LOG_ERROR("Failed to handle remove bag batch: " << batch->mPartName << ", error code:" << result);
            MarkCorruptedIfFatal(manager, result);
        }
        return result;
    });
}

// A read-only lookup, so nothing is replayed to other nodes.
void ShuffleMetadataRequestHandler::HandleBagGetId(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BAG_GETID;
    Ref<ShuffleBag> bag = NewMessage<ShuffleBag>(opcode, ctx);
    if (bag == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, bag)) {
        RYX_LOG_WARN("Failed to parse bag id get request");
        return;
    }
    if (BadNames(bag->mNs, bag->mName)) {
        return;
    }
    Ref<ShuffleMetadataManager> manager;
    if (CheckExpiredRequest(bag->mNs, ctx, opcode, manager, false) != common::RYX_OK) {
        return;
    }
    uint32_t bagId = 0;
    RyxResult result = manager->GetBagId(bag->mName, bagId);
    // Odd codes count as failure; the code is sent back with no body.
    if (result % 2 != 0) {
        RYX_LOG_ERROR("failed to Get bag Id by bagName: " << bag->mName << ", error code:" << result);
        (void)common::RpcEngine::SyncRpcReply(opcode, ctx, result, nullptr, 0, 0);
        return;
    }
    Ref<ShuffleBag> reply = NewMessage<ShuffleBag>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    reply->mBagId = bagId;
    // A non-zero answer from SyncRpcReply means the reply was not sent; it is only logged.
    if (common::RpcEngine::SyncRpcReply(opcode, ctx, result, reply, 0)) {
        RYX_LOG_ERROR("failed to send the reply of handle bag id: " << bag->mName);
    }
}

// GetBagList records the reader's stage and attempt in the entry. The request is therefore
// distributed first, and the local step runs inside the same replay scope.
void ShuffleMetadataRequestHandler::HandleBagBatchListGet(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BAG_BATCH_LIST_GET;
    Ref<ShuffleBagInfoGetRequest> info = NewMessage<ShuffleBagInfoGetRequest>(opcode, ctx);
    if (info == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, info)) {
        RYX_LOG_WARN("Failed to parse bag batch list request");
        return;
    }
    if (BadNames(info->mNs, info->mName)) {
        return;
    }
    Ref<ShuffleMetadataManager> manager;
    if (CheckExpiredRequest(info->mNs, ctx, opcode, manager, false) != common::RYX_OK) {
        return;
    }
    // Allocated before the replay: once it runs, every answer waits for it.
    Ref<ShuffleBagIdList> list = NewMessage<ShuffleBagIdList>(opcode, ctx);
    if (list == nullptr) {
        return;
    }
    ReplayScope scope = BeginReplay(info->mNs);
    (void)Distribute(scope, manager, opcode, info);
    std::vector<std::string> cleanedNames;
    RyxResult result = manager->GetBagList(info, list, cleanedNames);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to serialize for get bag list by prefix name " << info->mName
                                                                             << " with error code:" << result);
        MarkCorruptedIfFatal(manager, result);
        ReplyAfterDistribute(scope, manager, result, opcode, ctx, nullptr);
        return;
    }
    // The cleaned prefixes go back only on success.
    list->mBagNamePrefixToBeCleanedList = std::move(cleanedNames);
    ReplyAfterDistribute(scope, manager, result, opcode, ctx, list);
}

}  // namespace ryx::quarn
