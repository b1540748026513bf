// The shuffle server's RPC front on a worker node: a secured server on the
// loopback address with one service per opcode, the shuffle server core the
// handlers call, and the "reqProc" executor on which requests that found no
// memory wait and are tried again.
//
// Set-up (Initialize, Start, Stop, the option map and the registration) is in
// shuffle_server_rpc.cc; the handlers and their processing steps are in the
// shuffle_request_handler*.cc units.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "comm/fabrpc_lib/context.h"
#include "common/util/configuration.h"
#include "common/util/executor_service.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/server/shuffle/shuffle_server.h"

namespace ryx::rpc {
class SecuredServer;
}

namespace ryx::quarn {

class ShuffleServerRpc : public common::Referable {
public:
    using Context = std::shared_ptr<rpc::ServerContext>;
    using Request = std::shared_ptr<rpc::Message>;
    using Handler = void (ShuffleServerRpc::*)(const Context &, const Request &);

    static constexpr uint16_t REQ_PROC_THREADS = 1;
    static constexpr uint32_t REQ_PROC_CAPACITY = 2000;
    // The diagnostic opcode outside the enumeration.
    static constexpr uint16_t COUNTING = 101;
    // What every request but META_LEADER_INFO and COUNTING gets once Stop began.
    static constexpr uint32_t STOPPED_RESULT = 2040009;

    ShuffleServerRpc() = default;
    ~ShuffleServerRpc() override;
    ShuffleServerRpc(const ShuffleServerRpc &) = delete;
    ShuffleServerRpc &operator=(const ShuffleServerRpc &) = delete;

    // ---- Set-up (shuffle_server_rpc.cc) ----
    uint32_t Initialize(const std::string &address, uint16_t port);
    uint32_t Start();
    // Stops the core, then the executor. The RPC server keeps running.
    uint32_t Stop();
    // The ten services in the order 0, 1, 6, 4, 5, 2, 3, 7, 8, 101.
    uint32_t RegisterRpcCBTable();
    // The 14 options of the secured server; also sets the three switches.
    void GetSecurityOptions(std::map<std::string, std::string> &options);

    // True from the start of Stop: handlers (but 6 and 101) and retries of
    // parked requests answer bare STOPPED_RESULT.
    bool IsStopping() const { return mStopping.load(std::memory_order_acquire); }
    // Bare STOPPED_RESULT to the caller; the send's result.
    static uint32_t ReplyStopped(uint16_t opcode, const Context &ctx);

    // ---- Handlers (shuffle_request_handler*.cc) ----
    void HandleAppRegister(const Context &ctx, const Request &request);                // 0
    void HandleAppUnregister(const Context &ctx, const Request &request);              // 1
    void HandleBlobCreate(const Context &ctx, const Request &request);                 // 2
    void HandleBlobBatchDelete(const Context &ctx, const Request &request);            // 3
    void HandleLocalBlobGet(const Context &ctx, const Request &request);               // 4
    void HandleLocalBlobCommit(const Context &ctx, const Request &request);            // 5
    void HandleMetaLeaderInfo(const Context &ctx, const Request &request);             // 6
    void HandleBroadcastBlockBatchCreate(const Context &ctx, const Request &request);  // 7
    void HandleBroadcastBlockBatchFetch(const Context &ctx, const Request &request);   // 8
    void HandleCounting(const Context &ctx, const Request &request);                   // 101

    uint32_t ProcessBlobCreate(const Context &ctx, const common::Ref<BlobCreateRequest> &request);
    uint32_t ProcessLocalBlobGet(const Context &ctx, const common::Ref<LocalBlobGetRequest> &request);
    uint32_t ProcessBroadcastBlockBatchCreate(const Context &ctx, const common::Ref<BroadcastBlockBatch> &batch);
    uint32_t ProcessBroadcastBlockBatchFetch(const Context &ctx, const common::Ref<BroadcastVar> &variable);
    // Parks a request on "reqProc": 0 queued, 1 queue full, 2000057 no task.
    uint32_t EnqueueBlobProcessor(uint16_t opcode, const Context &ctx, const common::Ref<common::BaseMessage> &request);

    // What the handlers and the blob processor reach.
    const common::Ref<ShuffleServer> &GetShuffleServer() const { return mShuffleServer; }
    const common::Ref<common::ExecutorService> &GetExecutor() const { return mExecutor; }
    bool TlsEnabled() const { return mEnableTls; }
    bool AuthenticationEnabled() const { return mEnableAuthentication; }
    bool AuthorizationEnabled() const { return mEnableAuthorization; }

private:
    // Wraps a handler so that, once Stop began, only 6 and 101 reach theirs.
    uint32_t AddService(uint16_t opcode, Handler handler);

    rpc::SecuredServer *mRpcServer = nullptr;  // lives until the process ends
    common::Ref<common::ExecutorService> mExecutor;
    common::Ref<ShuffleServer> mShuffleServer;
    common::Ref<common::Configuration> mConf;
    bool mEnableTls = false;
    bool mEnableAuthentication = false;
    bool mEnableAuthorization = false;
    std::atomic<bool> mStopping{false};
};

}  // namespace ryx::quarn
