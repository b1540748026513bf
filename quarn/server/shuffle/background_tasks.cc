#include "quarn/server/shuffle/background_tasks.h"

#include <mutex>

#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/log_line.h"
#include "quarn/server/shuffle/shuffle_server.h"

namespace ryx::quarn {

// Fetching from other nodes is not part of this build: the fetch fails, so
// every waiting request is answered and later ones get 1 at once.
void BroadcastVarFetchTask::Run()
{
    if (mBlobManager == nullptr || mRequest == nullptr) {
        return;
    }
    const std::string key = GetBroadcastBlockKey(mRequest->mAppId, mRequest->mBroadcastId);
    std::vector<BlobManager::ContextPtr> waiting;
    {
        // The same order as the fetch handler: a request either joins the
        // list before the failure is marked or sees the failure.
        std::lock_guard<std::mutex> fetchGuard(ShuffleServer::gBroadcastFetchLock);
        common::Ref<BroadcastCacheInfo> info = mBlobManager->GetBroadcastVariable(key, false);
        if (info != nullptr) {
            std::unique_lock<std::shared_mutex> guard(info->mLock);
            info->mFetchState = BroadcastCacheInfo::FAILED;
        }
        mBlobManager->TakeBroadcastWaitingContexts(key, info, waiting);
    }
    RYX_LOG_WARN("Failed to fetch broadcast variable " << key << " as fetching from other nodes is not part of "
                                                       << "this build, " << waiting.size() << " requests answered");
    for (const auto &ctx : waiting) {
        (void)common::RpcEngine::SyncRpcReply(common::BROADCAST_BLOCK_BATCH_FETCH, ctx, 1, nullptr, 0, 0);
    }
}

}  // namespace ryx::quarn
