// Broadcast block batches: creation, fetch and the fetch task's start.
// Placeholders until these operations land.
#include "quarn/server/shuffle/shuffle_server.h"

namespace ryx::quarn {

std::string GetBroadcastBlockKey(const std::string &appId, uint32_t broadcastId)
{
    return appId + "-" + std::to_string(broadcastId);
}

uint32_t ShuffleServer::BroadcastBlockBatchCreate(const common::Ref<BroadcastBlockBatch> &,
                                                  const common::Ref<BroadcastBlockInfo> &)
{
    return 1;
}

uint32_t ShuffleServer::BroadcastBlockBatchFetch(const BlobManager::ContextPtr &, const common::Ref<BroadcastVar> &,
                                                 bool &answered)
{
    answered = false;
    return 1;
}

uint32_t ShuffleServer::AddBroadcastVarTask(const BlobManager::ContextPtr &, const common::Ref<BroadcastVar> &,
                                            const common::Ref<BroadcastCacheInfo> &, int, bool &answered)
{
    answered = false;
    return 1;
}

}  // namespace ryx::quarn
