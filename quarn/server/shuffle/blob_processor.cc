#include "quarn/server/shuffle/blob_processor.h"

#include <chrono>
#include <thread>

#include "common/rpc/opcodes.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle_server_rpc.h"

namespace ryx::quarn {

void BlobProcessor::Run()
{
    if (mOpcode != common::LOCAL_BLOB_GET || mOwner == nullptr) {
        return;
    }
    // After the front began to stop no aggregator may take the blob's commit.
    if (mOwner->IsStopping()) {
        (void)ShuffleServerRpc::ReplyStopped(static_cast<uint16_t>(mOpcode), mContext);
        return;
    }
    common::Ref<LocalBlobGetRequest> request = mRequest;
    if (mOwner->ProcessLocalBlobGet(mContext, request) == BM_ERR_NO_MEMORY) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gReparkPauseMs.load()));
    }
}

}  // namespace ryx::quarn
