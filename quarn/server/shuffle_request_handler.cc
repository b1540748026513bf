// The shuffle server's request handlers. Placeholders until the handlers
// land: each takes its request and sends nothing.
#include "quarn/server/shuffle_server_rpc.h"

namespace ryx::quarn {

void ShuffleServerRpc::HandleAppRegister(const Context &, const Request &) {}
void ShuffleServerRpc::HandleAppUnregister(const Context &, const Request &) {}
void ShuffleServerRpc::HandleBlobCreate(const Context &, const Request &) {}
void ShuffleServerRpc::HandleBlobBatchDelete(const Context &, const Request &) {}
void ShuffleServerRpc::HandleLocalBlobGet(const Context &, const Request &) {}
void ShuffleServerRpc::HandleLocalBlobCommit(const Context &, const Request &) {}
void ShuffleServerRpc::HandleMetaLeaderInfo(const Context &, const Request &) {}
void ShuffleServerRpc::HandleBroadcastBlockBatchCreate(const Context &, const Request &) {}
void ShuffleServerRpc::HandleBroadcastBlockBatchFetch(const Context &, const Request &) {}
void ShuffleServerRpc::HandleCounting(const Context &, const Request &) {}

uint32_t ShuffleServerRpc::ProcessBlobCreate(const Context &, const common::Ref<BlobCreateRequest> &)
{
    return 1;
}

uint32_t ShuffleServerRpc::ProcessLocalBlobGet(const Context &, const common::Ref<LocalBlobGetRequest> &)
{
    return 1;
}

uint32_t ShuffleServerRpc::ProcessBroadcastBlockBatchCreate(const Context &, const common::Ref<BroadcastBlockBatch> &)
{
    return 1;
}

uint32_t ShuffleServerRpc::ProcessBroadcastBlockBatchFetch(const Context &, const common::Ref<BroadcastVar> &)
{
    return 1;
}

uint32_t ShuffleServerRpc::EnqueueBlobProcessor(uint16_t, const Context &, const common::Ref<common::BaseMessage> &)
{
    return 1;
}

}  // namespace ryx::quarn
