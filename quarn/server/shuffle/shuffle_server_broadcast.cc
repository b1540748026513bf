// Broadcast block batches: a driver's node allocates a variable's blocks, and
// every executor's node answers fetches of the variable from its cache or
// through one fetch task that copies the blocks here.
#include <chrono>
#include <mutex>
#include <thread>

#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/alloc_fault.h"
#include "common/util/log_line.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/request_deadline.h"
#include "quarn/server/shuffle/broadcast_var_fetcher.h"
#include "quarn/server/shuffle/shuffle_server.h"

namespace ryx::quarn {

using common::Ref;

namespace {

constexpr uint16_t FETCH_OPCODE = common::BROADCAST_BLOCK_BATCH_FETCH;

void ReplyBare(const BlobManager::ContextPtr &context, uint32_t result)
{
    (void)common::RpcEngine::SyncRpcReply(FETCH_OPCODE, context, result, nullptr, 0, 0);
}

}  // namespace

std::string GetBroadcastBlockKey(const std::string &appId, uint32_t broadcastId)
{
    return appId + "-" + std::to_string(broadcastId);
}

uint32_t ShuffleServer::BroadcastBlockBatchCreate(const Ref<BroadcastBlockBatch> &batch,
                                                  const Ref<BroadcastBlockInfo> &answer)
{
    const std::string &appId = batch->mAppId;
    std::vector<std::string> ids;
    // All or nothing: a variable with fewer blocks than sizes is useless to
    // every reader, so the blocks made so far are freed on any failure.
    uint32_t result =
        AllocBroadcastBlocks(*mBlobManager, appId, batch->mSizes, TestAccess::gBroadcastPauseMs, true, ids);
    if (result != 0) {
        return result;
    }
    answer->mAppId = appId;
    answer->mBroadcastId = batch->mBroadcastId;
    answer->mBmIds = ids;
    answer->mSizes = std::move(batch->mSizes);
    answer->mNodeId = mBlobManager->NodeId();
    const std::string key = GetBroadcastBlockKey(appId, batch->mBroadcastId);
    result = mBlobManager->AddBroadcastVariable(key, answer, BroadcastCacheInfo::COMPLETE);
    if (result != 0) {
        RYX_LOG_ERROR("Failed to insert blobInfo." << key);
        FreeBroadcastBlocks(ids, appId);
        return result;
    }
    return 0;
}

uint32_t ShuffleServer::BroadcastBlockBatchFetch(const BlobManager::ContextPtr &context, const Ref<BroadcastVar> &var,
                                                 bool &answered)
{
    answered = false;
    const std::string key = GetBroadcastBlockKey(var->mAppId, var->mBroadcastId);
    Ref<BroadcastCacheInfo> info;
    int first = mBlobManager->GetBroadcastVariableState(key, info, context, false);
    if (first != BroadcastCacheInfo::COMPLETE) {
        std::lock_guard<std::mutex> guard(gBroadcastFetchLock);
        int second = mBlobManager->GetBroadcastVariableState(key, info, context, true);
        bool created = first == BroadcastCacheInfo::PLACEHOLDER;
        if (second == BroadcastCacheInfo::PLACEHOLDER) {
            // The record went between the lookups and this one made it anew:
            // look once more so this request waits, and start its task.
            created = true;
            second = mBlobManager->GetBroadcastVariableState(key, info, context, true);
        }
        if (second != BroadcastCacheInfo::COMPLETE) {
            // A fetch that failed after the first lookup is answered like one
            // that had failed before it.
            int report = second == BroadcastCacheInfo::FAILED
                             ? BroadcastCacheInfo::FAILED
                             : (created ? BroadcastCacheInfo::PLACEHOLDER : BroadcastCacheInfo::FETCHING);
            return AddBroadcastVarTask(context, var, info, report, answered);
        }
    }
    if (!info) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "cacheInfo");
        return 2000057;
    }
    RYX_LOG_INFO("Fetch from local server, varName: " << key << " bmIdsize: " << info->mBmIds.size());
    auto blockInfo = common::MakeRefOrFault<BroadcastBlockInfo>();
    if (!blockInfo) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "blockInfos");
        return 2000057;
    }
    blockInfo->mAppId = var->mAppId;
    blockInfo->mBroadcastId = var->mBroadcastId;
    blockInfo->mNodeId = mBlobManager->NodeId();
    blockInfo->mBmIds = info->mBmIds;
    blockInfo->mSizes = info->mSizes;
    answered = true;
    (void)common::RpcEngine::SyncRpcReply(FETCH_OPCODE, context, 0, Ref<common::BaseMessage>(blockInfo), 0);
    return 0;
}

uint32_t ShuffleServer::AddBroadcastVarTask(const BlobManager::ContextPtr &context, const Ref<BroadcastVar> &var,
                                            const Ref<BroadcastCacheInfo> &info, int report, bool &answered)
{
    if (report == BroadcastCacheInfo::FETCHING) {
        return 0;  // the running fetch answers this request too
    }
    if (report != BroadcastCacheInfo::PLACEHOLDER) {
        answered = true;
        ReplyBare(context, 1);
        return 1;
    }
    uint32_t result = 0;
    auto task = common::MakeRefOrFault<BroadcastVarFetchTask>();
    if (!task) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "varTask");
        result = 2000057;
    } else {
        task->mBlobManager = mBlobManager;
        task->mRequest = var;
        task->mMetaEngine = ShuffleMetaRPCEngine::gShuffleMetaRPCEngine;
        task->mBlockFetchService = gBlockFetchService;
        Ref<BroadcastVarFetchService> service = gBroadcastVarFetchService;
        if (service && service->Execute(Ref<common::Runable>(task))) {
            return 0;
        }
        RYX_LOG_ERROR("Add broadcast variable task failed");
        result = 1;
    }
    // No task will answer the requests waiting for this variable: drop the
    // placeholder, so that a later request starts a fetch of its own, and
    // only then answer them; an asker that fetches again at once must not
    // find the placeholder still there.
    const std::string key = GetBroadcastBlockKey(var->mAppId, var->mBroadcastId);
    std::vector<BlobManager::ContextPtr> waiting;
    mBlobManager->TakeBroadcastWaitingContexts(key, info, waiting);
    mBlobManager->RemoveBroadcastVariable(key, var->mAppId);
    for (const auto &waiter : waiting) {
        ReplyBare(waiter, 1);
        answered = answered || waiter == context;
    }
    if (!answered) {
        answered = true;
        ReplyBare(context, 1);
    }
    if (auto hook = TestAccess::gRefusedFetchAnswered.load(); hook != nullptr) {
        hook();
    }
    return result;
}

}  // namespace ryx::quarn
