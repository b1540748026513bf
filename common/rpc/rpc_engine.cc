/*
 * Client and server ends of the synchronous call format. A request carries a 16-bit version word
 * before its payload, and a reply carries a 32-bit result word before its payload. The receiving
 * side sees each as one buffer, which it checks and splits. Transfer makes the client call and
 * checks the reply word. SyncRpcCall wraps it with serialization, deserialization and per-thread
 * timings. ParseRequest and the SyncRpcReply overloads serve handlers. The default time-out is a
 * single static shared by every engine. Throughout, an odd result is a failure.
 */
#include "common/rpc/rpc_engine.h"

#include <chrono>
#include <cstring>
#include <new>

#include "comm/fabrpc_lib/rpc_status.h"
#include "comm/fabrpc_lib/server.h"
#include "comm/secured/ucx/secured_client.h"
#include "common/util/error_info.h"
#include "common/util/log_line.h"
#include "common/util/time_counter.h"

namespace ryx::common {

// The last Initialize of any engine sets it. It is -1 when that call got no positive time-out.
std::atomic<int64_t> RpcEngine::mTimeout{-1};
// Per-thread nanosecond timings of the last SyncRpcCall's serialize, call and deserialize steps.
// They are 0 unless the profiling level is 2.
thread_local uint32_t RpcEngine::mTimeSer = 0;
thread_local uint32_t RpcEngine::mTimeCall = 0;
thread_local uint32_t RpcEngine::mTimeDes = 0;

namespace {

// Only the low 10 bits of an opcode form the message id, so opcodes 3 and 1027 map to the same id.
constexpr uint16_t MESSAGE_ID_MASK = 0x3FF;
constexpr uint32_t RESULT_WORD_SIZE = sizeof(uint32_t);
constexpr uint32_t VERSION_WORD_SIZE = sizeof(uint16_t);

// Payloads sit 2 (request) or 4 (reply) bytes into the received buffer, so
// their tables would be read misaligned; such a payload is read from a copy.
constexpr uintptr_t PAYLOAD_ALIGN = 8;

bool NeedsAlignedCopy(const void *payload)
{
    return reinterpret_cast<uintptr_t>(payload) % PAYLOAD_ALIGN != 0;
}

// Times only at the finest profiling level; 0 otherwise, without a clock read.
class StepTimer {
public:
    explicit StepTimer(bool on) : mOn(on)
    {
        if (mOn) {
            mStart = std::chrono::steady_clock::now();
        }
    }
    uint32_t Elapsed() const
    {
        if (!mOn) {
            return 0;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mStart);
        // Nanoseconds are narrowed to 32 bits, so a step longer than about 4.29 s wraps.
        return static_cast<uint32_t>(ns.count());
    }

private:
    bool mOn;
    std::chrono::steady_clock::time_point mStart;
};

// Only time-out and broken connection keep their own codes, and SendWithLeaderRetry retries just
// those two. Every other status becomes a transport error.
RyxResult MapMessageCallStatus(int32_t status)
{
    if (status == RYX_RPC_TIMEOUT) {
        return RYX_ERR_RPC_TIMEOUT;
    }
    if (status == RYX_RPC_CONN_BROKEN) {
        return RYX_ERR_RPC_BROKEN;
    }
    return RYX_ERR_RPC_TRANSPORT;
}

// The raw call's mapping is the other way round; the metadata mediator relies on it.
RyxResult MapRawCallStatus(int32_t status)
{
    return status == RYX_RPC_TAG_RECV_ERROR ? RYX_ERR_RPC_TIMEOUT : RYX_ERR_RPC_TRANSPORT;
}

// Sends [result word][payload] on the context's server; false when not sent.
bool SendReply(uint16_t opcode, const std::shared_ptr<rpc::ServerContext> &context, uint32_t result, void *data,
               uint32_t size, int64_t timeout, const char *failurePrefix)
{
    // The reply's first buffer is this local copy of the result word.
    uint32_t word = result;
    rpc::Message reply(static_cast<rpc::MessageId>(opcode & MESSAGE_ID_MASK));
    reply.Bl().emplace_back(&word, RESULT_WORD_SIZE);
    if (data != nullptr && size > 0) {
        reply.Bl().emplace_back(data, size);
    }
    // A time-out of 0, or one below -1, falls back to the shared default.
    context->mTimeout = RpcEngine::EffectiveTimeout(timeout);
    rpc::Server *server = context->mServer;
    // A context without a server counts as a failed send and is logged with the context's status.
    if (server == nullptr || !server->Reply(context, &reply, nullptr)) {
        RYX_LOG_ERROR(failurePrefix << opcode << ", " << context->mStatus << ": "
                                    << RyxRpcStatusString(context->mStatus));
        return false;
    }
    return true;
}

}  // namespace

RpcEngine::~RpcEngine()
{
    delete mClient;
    mClient = nullptr;
    mClientOptions.clear();
    mIp.clear();
}

// -1 and every positive value are kept as given. For example, 0 or -5 take the last Initialize's
// value, while 2000 stays 2000.
int64_t RpcEngine::EffectiveTimeout(int64_t timeout)
{
    if (timeout == 0 || timeout < -1) {
        return mTimeout.load(std::memory_order_relaxed);
    }
    return timeout;
}

RyxResult RpcEngine::Initialize(const std::string &ip, uint16_t port, int64_t timeout, bool enableTLS,
                                bool enableAuthentication, const std::map<std::string, std::string> &securityOptions)
{
    mIp = ip;
    mPort = port;
    // Zero and negative time-outs are stored as -1. This changes the fallback of every engine in
    // the process, not only this one.
    mTimeout.store(timeout > 0 ? timeout : -1, std::memory_order_relaxed);
    // Any earlier client is deleted first, so calling Initialize again re-targets the engine.
    delete mClient;
    mClient =
        new (std::nothrow) rpc::SecuredClient(std::string(ip), port, mClientOptions, enableTLS, enableAuthentication);
    if (mClient == nullptr) {
        RYX_LOG_ERROR("Failed to create rpc client.");
        return RYX_FAIL;
    }
    int64_t defaultTimeout = mTimeout.load(std::memory_order_relaxed);
    // The security options go only to the client's setup; the engine keeps no copy of them.
    if (!mClient->Initialize(securityOptions, defaultTimeout)) {
        RYX_LOG_ERROR("Failed to init Rpc client." << rpc::SecuredClient::mLastErrorMessage);
        // For callers that report this failure as their own.
        return StoreErrorInfo(RYX_FAIL, rpc::SecuredClient::mSetupFailure);
    }
    // The client is told to make at most 3 reconnect attempts.
    mClient->SetMaxReconnectTimes(3);
    if (mClient->Connect()) {
        return RYX_OK;
    }
    RYX_LOG_ERROR("Rpc client failed to connect to rpc server "
                  << ip << ":" << port << "Err:" << rpc::SecuredClient::mLastErrorMessage << ", try to reconnect");
    // A failed first connect gets one reconnect with authentication under the default time-out.
    // Its status is mapped as for a message call, so a time-out or a broken link comes back as
    // such and anything else as a transport error.
    rpc::ClientContext ctx;
    ctx.mTimeout = defaultTimeout;
    if (mClient->ReconnectAndAuth(&ctx, true)) {
        return RYX_OK;
    }
    return MapMessageCallStatus(ctx.mStatus);
}

// Both a missing client and a failed reconnect give RYX_ERR_RPC_BROKEN. The time-out is used as
// given, without the shared fallback.
RyxResult RpcEngine::Reconnect(int64_t timeout)
{
    if (mClient == nullptr) {
        return RYX_ERR_RPC_BROKEN;
    }
    rpc::ClientContext ctx;
    ctx.mTimeout = timeout;
    return mClient->ReconnectAndAuth(&ctx, true) ? RYX_OK : RYX_ERR_RPC_BROKEN;
}

// Sends version word and payload and waits for the reply. replyBuffers is filled only when the
// call itself succeeded. The result is then CheckResult's verdict on the reply word. A failed call
// is mapped through the raw or the message mapping, chosen by raw.
RyxResult RpcEngine::Transfer(uint16_t opcode, void *payload, uint32_t size, int64_t timeout, bool raw,
                              std::vector<rpc::Buffer> &replyBuffers)
{
    if (mClient == nullptr) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mClient");
        return RYX_ERR_NULLPTR;
    }
    // The word lives on this stack frame: the call is synchronous.
    uint16_t version = gRpcVersion;
    auto id = static_cast<rpc::MessageId>(opcode & MESSAGE_ID_MASK);
    rpc::Message request(id);
    request.Bl().emplace_back(&version, VERSION_WORD_SIZE);
    request.Bl().emplace_back(payload, size);
    rpc::Message reply(id);
    rpc::ClientContext ctx;
    ctx.mTimeout = EffectiveTimeout(timeout);

    // Only message calls are timed. A raw call leaves mTimeCall as it was.
    StepTimer timer(!raw && TimeCounter::timeCounterLevel.load(std::memory_order_relaxed) == 2);
    bool called = mClient->Call(&ctx, &request, &reply, nullptr);
    if (!raw) {
        mTimeCall = timer.Elapsed();
    }
    if (!called) {
        RYX_LOG_ERROR("rpc error. opcode: " << opcode << ", " << ctx.mStatus << ": " << RyxRpcStatusString(ctx.mStatus)
                                            << " timeout " << ctx.mTimeout << "ms.");
        return raw ? MapRawCallStatus(ctx.mStatus) : MapMessageCallStatus(ctx.mStatus);
    }
    // The buffers are moved out so that SyncRpcCall can read the payload after the local reply
    // message is gone.
    replyBuffers = std::move(reply.Bl());
    return CheckResult(opcode, replyBuffers);
}

RyxResult RpcEngine::SyncRpcCall(uint16_t opcode, const Ref<BaseMessage> &request, const Ref<BaseMessage> &response,
                                 int64_t timeout)
{
    // Read once, so all three timings of one call come from the same profiling level.
    bool measure = TimeCounter::timeCounterLevel.load(std::memory_order_relaxed) == 2;
    {
        StepTimer timer(measure);
        if (request) {
            (void)request->Serialize();
        }
        mTimeSer = timer.Elapsed();
    }
    // The result of Serialize is not checked here; a missing request or empty output is rejected
    // before anything is sent.
    if (!request || request->SerializedData() == nullptr || request->SerializedDataSize() == 0) {
        RYX_LOG_ERROR("Failed assert as "
                      << "request->SerializedData() != nullptr && request->SerializedDataSize() > 0");
        return RYX_ERR_INVALID_ARGUMENT;
    }
    std::vector<rpc::Buffer> replyBuffers;
    RyxResult result = Transfer(opcode, const_cast<uint8_t *>(request->SerializedData()), request->SerializedDataSize(),
                                timeout, false, replyBuffers);
    // With no response object the reply payload is ignored, and any even result becomes RYX_OK.
    if ((result & 1u) != 0 || !response) {
        return result & 1u ? result : RYX_OK;
    }
    // The payload follows the 4-byte result word. CheckResult has already required one buffer of
    // at least 4 bytes, so length is never negative; it may be 0.
    auto *bytes = static_cast<char *>(replyBuffers[0].Addr()) + RESULT_WORD_SIZE;
    auto length = static_cast<uint32_t>(replyBuffers[0].Len() - RESULT_WORD_SIZE);
    result = response->SetInputRawData(bytes, length, NeedsAlignedCopy(bytes));
    if ((result & 1u) != 0) {
        return result;
    }
    StepTimer timer(measure);
    result = response->Deserialize();
    // mTimeDes is updated only when the reply reached this step. An earlier failure leaves the
    // previous value.
    mTimeDes = timer.Elapsed();
    return result;
}

// Sends bytes the caller already encoded and drops the reply payload; only success or the failure
// code comes back. Its failures use the raw mapping, so a receive error reads as a time-out.
RyxResult RpcEngine::SyncRpcCall(uint16_t opcode, char *data, uint32_t size, int64_t timeout)
{
    if (data == nullptr || size == 0) {
        RYX_LOG_ERROR("Failed assert as "
                      << "data != nullptr && size > 0");
        return RYX_ERR_INVALID_ARGUMENT;
    }
    std::vector<rpc::Buffer> replyBuffers;
    RyxResult result = Transfer(opcode, data, size, timeout, true, replyBuffers);
    return (result & 1u) != 0 ? result : RYX_OK;
}

// Requires exactly one reply buffer of at least 4 bytes. The word is copied out with memcpy
// because the buffer need not be aligned. An even word gives RYX_OK rather than the word itself.
// An odd word is logged and returned unchanged, so the server's error code reaches the caller.
RyxResult RpcEngine::CheckResult(uint16_t opcode, std::vector<rpc::Buffer> &replyBuffers)
{
    if (replyBuffers.size() != 1) {
        RYX_LOG_ERROR("Sync rpc call return size != 1. " << replyBuffers.size() << " opcode: " << opcode);
        return RYX_FAIL;
    }
    const rpc::Buffer &buffer = replyBuffers[0];
    if (buffer.Addr() == nullptr || buffer.Len() < RESULT_WORD_SIZE) {
        std::ostringstream text;
        text << "Rpc reply error, opcode: " << opcode << " address " << buffer.Addr() << " data size " << buffer.Len();
        RYX_LOG_ERROR(text.str());
        return RYX_FAIL;
    }
    uint32_t word = 0;
    std::memcpy(&word, buffer.Addr(), sizeof(word));
    if ((word & 1u) == 0) {
        return RYX_OK;
    }
    RYX_LOG_ERROR("Error code is " << word << " opcode: " << opcode);
    return word;
}

// Checks that a received request is one buffer that begins with a version word. It points payload
// at the bytes after that word, inside the request's own buffer. payload and size are written only
// on success. A request of exactly 2 bytes gives size 0.
RyxResult RpcEngine::ParseRequest(const std::shared_ptr<rpc::Message> &request, void *&payload, uint32_t &size)
{
    if (!request || request->Bl().size() != 1 || request->Bl()[0].Addr() == nullptr) {
        RYX_LOG_ERROR("Parse request error, input is null.");
        return RYX_ERR_RPC_REQUEST_FORMAT;
    }
    const rpc::Buffer &buffer = request->Bl()[0];
    if (buffer.Len() < VERSION_WORD_SIZE) {
        RYX_LOG_ERROR("Parse request error, input is too short: " << buffer.Len());
        return RYX_ERR_RPC_REQUEST_FORMAT;
    }
    uint16_t version = 0;
    std::memcpy(&version, buffer.Addr(), sizeof(version));
    // Senders at this version or older are accepted; only a newer one is refused.
    if (version > gRpcVersion) {
        RYX_LOG_ERROR("Current low rpc version v" << gRpcVersion << " can't support for high version v" << version);
        return RYX_ERR_RPC_VERSION;
    }
    payload = static_cast<char *>(buffer.Addr()) + VERSION_WORD_SIZE;
    size = static_cast<uint32_t>(buffer.Len() - VERSION_WORD_SIZE);
    return RYX_OK;
}

// Server-side parse into message. Every failure path sends the error code back as a reply with no
// payload and the default time-out, then returns RYX_FAIL. A handler that sees RYX_FAIL has
// therefore already had a reply attempted for it.
RyxResult RpcEngine::ParseRequest(uint16_t opcode, const std::shared_ptr<rpc::ServerContext> &context,
                                  const std::shared_ptr<rpc::Message> &request, const Ref<BaseMessage> &message)
{
    void *payload = nullptr;
    uint32_t size = 0;
    RyxResult result = ParseRequest(request, payload, size);
    if ((result & 1u) != 0) {
        RYX_LOG_ERROR("Failed to parse request. opcode: " << opcode << ", error code: " << result);
    } else if (!message) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "message");
        result = RYX_ERR_NULLPTR;
    } else {
        (void)message->SetInputRawData(static_cast<char *>(payload), size, NeedsAlignedCopy(payload));
        result = message->Deserialize();
        if ((result & 1u) == 0) {
            return RYX_OK;
        }
        RYX_LOG_ERROR("Failed to deserialize request. opcode: " << opcode << ", error code: " << result);
    }
    (void)SyncRpcReply(opcode, context, result, nullptr, 0, 0);
    return RYX_FAIL;
}

// RYX_OK when the reply went out, RYX_FAIL when it did not, and RYX_ERR_NULLPTR without a context.
RyxResult RpcEngine::SyncRpcReply(uint16_t opcode, const std::shared_ptr<rpc::ServerContext> &context, uint32_t result,
                                  void *data, uint32_t size, int64_t timeout)
{
    if (!context) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "context");
        return RYX_ERR_NULLPTR;
    }
    return SendReply(opcode, context, result, data, size, timeout, "rpc error. opcode: ") ? RYX_OK : RYX_FAIL;
}

// Returns true on failure, the reverse of the other overload, and a missing context counts as
// failure. Without a message only the result word is sent. With one, it is serialized here and its
// bytes follow the word.
bool RpcEngine::SyncRpcReply(uint16_t opcode, const std::shared_ptr<rpc::ServerContext> &context, uint32_t result,
                             const Ref<BaseMessage> &message, int64_t timeout)
{
    if (!context) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "context");
        return true;
    }
    void *data = nullptr;
    uint32_t size = 0;
    if (message) {
        (void)message->Serialize();
        data = const_cast<uint8_t *>(message->SerializedData());
        size = message->SerializedDataSize();
    }
    return !SendReply(opcode, context, result, data, size, timeout, "Rpc reply error. opcode: ");
}

}  // namespace ryx::common
