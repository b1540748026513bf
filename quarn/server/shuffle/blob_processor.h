// A LOCAL_BLOB_GET parked because the memory fabric (or the node's local-blob
// capacity) was full: queued on the RPC front's "reqProc" executor, it runs
// the request again with the same context, which answers the client (also
// when its application has gone meanwhile) or parks the request once more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "comm/fabrpc_lib/context.h"
#include "common/util/executor_service.h"
#include "common/util/ref.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"

namespace ryx::quarn {

class ShuffleServerRpc;

class BlobProcessor : public common::Runable {
public:
    BlobProcessor(uint16_t opcode, std::shared_ptr<rpc::ServerContext> context,
                  common::Ref<LocalBlobGetRequest> request, ShuffleServerRpc *owner)
        : mOpcode(opcode), mContext(std::move(context)), mRequest(std::move(request)), mOwner(owner)
    {}
    ~BlobProcessor() override = default;

    // Retries the request; pauses before returning when it was parked again,
    // so the re-queued request is not tried at once.
    void Run() override;

    uint32_t mOpcode;
    std::shared_ptr<rpc::ServerContext> mContext;
    common::Ref<LocalBlobGetRequest> mRequest;
    ShuffleServerRpc *mOwner;  // owns the executor that runs this task

    // The pause after a retry that parked the request again; tests shorten it.
    static constexpr uint32_t REPARK_PAUSE_MS = 10;
    static inline std::atomic<uint32_t> gReparkPauseMs{REPARK_PAUSE_MS};
};

}  // namespace ryx::quarn
