// One client connection of the engine layer, and the framing every request
// and reply of the client libraries and the daemon travels in:
//   request  [u16 RPC version word][payload]   under message id opcode & 0x3FF
//   reply    [u32 result word][payload]        bit 0 set is a failure code
// Both words are host byte order. Payloads are borrowed, never copied.
//
// Client side: a pool makes an engine, fills mClientOptions, calls Initialize
// and lends it to one caller at a time for SyncRpcCall. Server side: handlers
// call the static ParseRequest, then exactly one SyncRpcReply.
//
// Time-outs are milliseconds: 0 or below -1 take mTimeout (one value per
// library image, written by every Initialize); -1 and positive values pass
// unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm/fabrpc_lib/buffer.h"
#include "comm/fabrpc_lib/context.h"
#include "common/rpc/rpc_result.h"
#include "common/util/base_message.h"
#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::rpc {
class SecuredClient;
}

namespace ryx::common {

constexpr uint16_t gRpcVersion = 1;

class RpcEngine : public Referable {
public:
    RpcEngine() = default;
    ~RpcEngine() override;

    // Creates the secured client (kept whatever follows), initialises and
    // connects it, reconnecting once on failure. A client whose security
    // cannot be set up gives 1, and the thread's error record says why.
    RyxResult Initialize(const std::string &ip, uint16_t port, int64_t timeout, bool enableTLS,
                         bool enableAuthentication, const std::map<std::string, std::string> &securityOptions);
    // Reconnects and re-authenticates; 2020021 on any failure.
    RyxResult Reconnect(int64_t timeout);
    // Message call; an empty response means no reply payload is read.
    RyxResult SyncRpcCall(uint16_t opcode, const Ref<BaseMessage> &request, const Ref<BaseMessage> &response,
                          int64_t timeout);
    // Raw call; the reply payload is dropped.
    RyxResult SyncRpcCall(uint16_t opcode, char *data, uint32_t size, int64_t timeout);
    // Checks a reply's framing and result word.
    RyxResult CheckResult(uint16_t opcode, std::vector<rpc::Buffer> &replyBuffers);

    // Points payload inside the request after its version word.
    static RyxResult ParseRequest(const std::shared_ptr<rpc::Message> &request, void *&payload, uint32_t &size);
    // Fills message from the request; on 1 the failure has already been
    // answered and the handler must not reply again.
    static RyxResult ParseRequest(uint16_t opcode, const std::shared_ptr<rpc::ServerContext> &context,
                                  const std::shared_ptr<rpc::Message> &request, const Ref<BaseMessage> &message);
    // 0 sent, 1 not sent, 2000057 without a context.
    static RyxResult SyncRpcReply(uint16_t opcode, const std::shared_ptr<rpc::ServerContext> &context, uint32_t result,
                                  void *data, uint32_t size, int64_t timeout);
    // False when the reply went out.
    static bool SyncRpcReply(uint16_t opcode, const std::shared_ptr<rpc::ServerContext> &context, uint32_t result,
                             const Ref<BaseMessage> &message, int64_t timeout);
    // The time-out a call with the given value uses.
    static int64_t EffectiveTimeout(int64_t timeout);

    std::string mIp;
    uint16_t mPort = 0;
    rpc::SecuredClient *mClient = nullptr;
    std::map<std::string, std::string> mClientOptions;

    static std::atomic<int64_t> mTimeout;
    // Serialise, transport and deserialise nanoseconds of this thread's last
    // message call; measured at time-count level 2 only, else 0.
    static thread_local uint32_t mTimeSer;
    static thread_local uint32_t mTimeCall;
    static thread_local uint32_t mTimeDes;

private:
    RyxResult Transfer(uint16_t opcode, void *payload, uint32_t size, int64_t timeout, bool raw,
                       std::vector<rpc::Buffer> &replyBuffers);
};

}  // namespace ryx::common
