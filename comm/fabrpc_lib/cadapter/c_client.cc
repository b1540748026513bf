// C interface: client handles, contexts and calls.
#include <memory>
#include <new>

#include "comm/fabrpc_lib/cadapter/c_common.h"
#include "comm/fabrpc_lib/cadapter/c_handles.h"
#include "comm/fabrpc_lib/cadapter/rdma_handler.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Each thread keeps one context for its synchronous calls, made on first use and reset after each
// call. It also keeps one request and one response message, refilled by every call.
thread_local std::unique_ptr<ClientContext> tCtx;
thread_local CMessage tRequest;
thread_local CMessage tResponse;

ClientContext *NewClientContext()
{
    auto *ctx = new (std::nothrow) ClientContext();
    if (ctx != nullptr) {
        // Every new context starts with a timeout of -1. Take then copies the handle's timeout
        // over it, while RyxRpcClientCreateCtx leaves it at -1.
        ctx->mTimeout = -1;
    }
    return ctx;
}

ClientContext *ThreadContext()
{
    if (!tCtx) {
        tCtx.reset(NewClientContext());
    }
    return tCtx.get();
}

// Moves a library-allocated response into the caller's first entry. Only a
// message that asked for one (no caller buffer) holds bytes freed with free().
bool HandOver(Message &response, bool libraryAllocated, RyxRpcMessage &entry)
{
    // Exactly one buffer can be handed over, because the caller's entry takes a single pointer and
    // length.
    if (response.Bl().size() != 1) {
        RYX_LOG_ERROR("Invalid response buffer list size.");
        return false;
    }
    if (!libraryAllocated) {
        RYX_LOG_ERROR("Buffer can't be freed.");
        return false;
    }
    Buffer &buffer = response.Bl().front();
    entry.data = buffer.Addr();
    entry.len = buffer.Len();
    // Reset drops the pointer without freeing it, so the bytes now belong to the caller's entry
    // and survive the message.
    buffer.Reset();
    return true;
}

bool WantsLibraryResponse(const RyxRpcMessageIov &rsp)
{
    // A first response entry with null data asks the library to allocate the response.
    return rsp.count > 0 && rsp.msgs[0].data == nullptr;
}

// What an asynchronous call with a response needs at its completion.
struct AsyncCallState {
    ClientContext *mCtx;
    bool mOwnsCtx;
    CMessage mResponse;
    bool mLibraryAllocated;
    RyxRpcMessageIov mRsp;
    RyxRpcCallDone mDone;
};

void CompleteCall(AsyncCallState *state)
{
    // A transport success still becomes RYX_RPC_ERROR when a requested library response cannot be
    // handed over.
    int32_t status = state->mCtx->mStatus;
    if (status == RYX_RPC_OK && WantsLibraryResponse(state->mRsp) &&
        !HandOver(state->mResponse, state->mLibraryAllocated, state->mRsp.msgs[0])) {
        status = RYX_RPC_ERROR;
    }
    if (state->mDone.cb != nullptr) {
        state->mDone.cb(status, state->mDone.arg);
    }
    // An owned context is deleted only here, after the callback, because CallContext::Finish keeps
    // it alive when the call starts successfully.
    if (state->mOwnsCtx) {
        delete state->mCtx;
    }
    if (!state->mLibraryAllocated) {
        state->mResponse.Forget();
    }
    delete state;
}

// The argument checks of every call mode, a client behind the handle included.
bool CallParamValid(const RyxRpcCallParam *param)
{
    // reserved must be 0 and the request needs at least one entry, each with data. A response
    // array is required only for a non-zero count, and response data may be null.
    if (param == nullptr || param->client == nullptr || param->reserved != 0 || param->req.count == 0 ||
        param->req.msgs == nullptr || (param->rsp.count > 0 && param->rsp.msgs == nullptr)) {
        return false;
    }
    for (uint64_t i = 0; i < param->req.count; ++i) {
        if (param->req.msgs[i].data == nullptr) {
            return false;
        }
    }
    return static_cast<ClientHandle *>(param->client)->mClient != nullptr;
}

// The context of one call: the caller's, a new one owned by an asynchronous
// call, or this thread's own for a synchronous call.
struct CallContext {
    ClientContext *mCtx = nullptr;
    bool mOwned = false;
    bool mThreadLocal = false;

    bool Take(RyxRpcCallParam &param)
    {
        // A caller's context is used as it is; the handle's timeout is not copied into it.
        mCtx = static_cast<ClientContext *>(param.ctx);
        if (mCtx != nullptr) {
            return true;
        }
        // An asynchronous call gets its own context because it outlives this call while the thread
        // may start others; a synchronous call reuses the thread's context.
        if (param.done != nullptr) {
            mCtx = NewClientContext();
            mOwned = true;
        } else {
            mCtx = ThreadContext();
            mThreadLocal = true;
        }
        if (mCtx == nullptr) {
            return false;
        }
        mCtx->mTimeout = static_cast<ClientHandle *>(param.client)->mTimeout;
        param.ctx = mCtx;
        return true;
    }

    // Ends a call that will not complete later.
    int32_t Finish(int32_t status)
    {
        // On success an owned context is left for the completion or CallAsync to delete. The
        // thread context is reset after every call, whatever the status.
        if (mOwned && status != RYX_RPC_OK) {
            delete mCtx;
        }
        if (mThreadLocal) {
            mCtx->Reset();
        }
        return status;
    }
};

Client *ClientOf(const RyxRpcCallParam &param)
{
    return static_cast<ClientHandle *>(param.client)->mClient;
}

// Asynchronous with a response: the completion hands the response over and
// runs the caller's callback.
int32_t CallAsyncWithResponse(RyxRpcCallParam &param, CallContext &call)
{
    auto *state = new (std::nothrow) AsyncCallState();
    if (state == nullptr) {
        tRequest.Forget();
        return call.Finish(RYX_RPC_NO_MEMORY);
    }
    state->mCtx = call.mCtx;
    state->mOwnsCtx = call.mOwned;
    state->mResponse.Fill(param.msgId, param.rsp.msgs, param.rsp.count, true);
    // An empty list after Fill marks that the caller asked for a library-allocated response, the
    // only case HandOver accepts.
    state->mLibraryAllocated = state->mResponse.Bl().empty();
    state->mRsp = param.rsp;
    state->mDone = *param.done;
    Callback *completion = NewCallback(&CompleteCall, state);
    if (completion == nullptr) {
        state->mResponse.Forget();
        delete state;
        tRequest.Forget();
        return call.Finish(RYX_RPC_NO_MEMORY);
    }
    bool called = ClientOf(param)->Call(call.mCtx, &tRequest, &state->mResponse, completion);
    // tRequest is forgotten right after every Call, whether it succeeded or not, so the thread's
    // next call starts from a fresh Fill.
    tRequest.Forget();
    if (!called) {
        // The status is read before Finish may delete the context. The completion, the response
        // and the state are freed here, as no completion is left to free them.
        int32_t status = call.mCtx->mStatus;
        delete completion;
        state->mResponse.Forget();
        delete state;
        return call.Finish(status);
    }
    return RYX_RPC_OK;
}

// Asynchronous without a response: the callback runs once the request is sent.
int32_t CallAsync(RyxRpcCallParam &param, CallContext &call)
{
    bool called = ClientOf(param)->Call(call.mCtx, &tRequest, nullptr, nullptr);
    tRequest.Forget();
    if (!called) {
        return call.Finish(call.mCtx->mStatus);
    }
    int32_t status = call.mCtx->mStatus;
    // With no response to wait for, the callback runs on this thread right after Call returns,
    // with the context's status.
    if (param.done->cb != nullptr) {
        param.done->cb(status, param.done->arg);
    }
    // No completion follows, so an owned context is deleted here rather than by Finish.
    if (call.mOwned) {
        delete call.mCtx;
    }
    return RYX_RPC_OK;
}

int32_t CallSyncWithResponse(RyxRpcCallParam &param, CallContext &call)
{
    tResponse.Fill(param.msgId, param.rsp.msgs, param.rsp.count, true);
    // Taken before Call, since HandOver empties the buffer and the cleanup below must still tell
    // the two cases apart.
    bool libraryAllocated = tResponse.Bl().empty();
    bool called = ClientOf(param)->Call(call.mCtx, &tRequest, &tResponse, nullptr);
    tRequest.Forget();
    int32_t result = RYX_RPC_OK;
    if (!called) {
        result = call.mCtx->mStatus;
    } else if (WantsLibraryResponse(param.rsp) && !HandOver(tResponse, libraryAllocated, param.rsp.msgs[0])) {
        result = RYX_RPC_ERROR;
    }
    if (libraryAllocated) {
        tResponse.Bl().clear();  // frees a buffer that was not handed over
    } else {
        tResponse.Forget();
    }
    return call.Finish(result);
}

int32_t CallSync(RyxRpcCallParam &param, CallContext &call)
{
    bool called = ClientOf(param)->Call(call.mCtx, &tRequest, nullptr, nullptr);
    tRequest.Forget();
    return call.Finish(called ? RYX_RPC_OK : call.mCtx->mStatus);
}
}  // namespace

}  // namespace ryx::rpc

using namespace ryx::rpc;

extern "C" {

RyxRpcCStatus RyxRpcClientConnectWithCfg(const char *ip, uint16_t port, RyxRpcClient *client,
                                         const RyxRpcCreateConfig *cfg)
{
    // The RDMA handlers are installed before any argument is checked, and a failure there is also
    // reported as invalid arguments.
    if (!InstallPlainRdmaHandlers()) {
        return RYX_RPC_INVALID_ARGS;
    }
    if (ip == nullptr || client == nullptr || cfg == nullptr) {
        return RYX_RPC_INVALID_ARGS;
    }
    std::map<std::string, std::string> options;
    // Options are converted only when the flag asks for them; a failed conversion returns before
    // any client is made.
    if ((cfg->flags & RYX_RPC_CFG_OPTIONS) != 0 && !ConvertOptions(*cfg, options)) {
        return RYX_RPC_INVALID_ARGS;
    }
    auto *made = new (std::nothrow) Client(ip, port, options);
    if (made == nullptr) {
        return RYX_RPC_NO_MEMORY;
    }
    // TLS callbacks are set before Connect; on any later failure the unconnected client is
    // deleted.
    if ((cfg->flags & RYX_RPC_CFG_TLS) != 0 &&
        !TlsHandler::ClientSetTlsCb(made, cfg->caCallback, cfg->certCallback, cfg->keyCallback)) {
        delete made;
        return RYX_RPC_INVALID_ARGS;
    }
    if (!made->Connect()) {
        delete made;
        return RYX_RPC_UNCONNECTED;
    }
    auto *handle = new (std::nothrow) ClientHandle();
    // *client is written only on this failure and on success; earlier failures leave it unchanged.
    if (handle == nullptr) {
        *client = nullptr;
        delete made;
        return RYX_RPC_NO_MEMORY;
    }
    handle->mClient = made;
    // -1 stays in place until RyxRpcClientSetTimeout changes it; Take copies it into each call's
    // own or thread context.
    handle->mTimeout = -1;
    *client = handle;
    return RYX_RPC_OK;
}

RyxRpcCStatus RyxRpcClientConnectWithConfig(const char *ip, uint16_t port, RyxRpcClient *client,
                                            const RyxRpcConfig *config)
{
    RyxRpcCreateConfig cfg = ConfigOf(config);
    return RyxRpcClientConnectWithCfg(ip, port, client, &cfg);
}

RyxRpcCStatus RyxRpcClientConnect(const char *ip, uint16_t port, RyxRpcClient *client)
{
    return RyxRpcClientConnectWithConfig(ip, port, client, nullptr);
}

void RyxRpcClientDisconnect(RyxRpcClient client)
{
    auto *handle = static_cast<ClientHandle *>(client);
    if (handle == nullptr) {
        return;
    }
    // A null handle is ignored; the client is deleted before the handle that points to it.
    delete handle->mClient;
    delete handle;
}

void RyxRpcClientSetTimeout(RyxRpcClient client, int64_t timeout)
{
    if (client != nullptr) {
        static_cast<ClientHandle *>(client)->mTimeout = timeout;
    }
}

void RyxRpcClientSetCtxTimeout(RyxRpcClientCtx ctx, int64_t timeout)
{
    if (ctx != nullptr) {
        static_cast<ClientContext *>(ctx)->mTimeout = timeout;
    }
}

void RyxRpcClientSetMaxReconnectTimes(RyxRpcClient client, int32_t times)
{
    auto *handle = static_cast<ClientHandle *>(client);
    if (handle != nullptr && handle->mClient != nullptr) {
        handle->mClient->SetMaxReconnectTimes(times);
    }
}

RyxRpcCStatus RyxRpcClientCreateCtx(RyxRpcClientCtx *ctx)
{
    if (ctx == nullptr) {
        return RYX_RPC_INVALID_ARGS;
    }
    ClientContext *made = NewClientContext();
    if (made == nullptr) {
        return RYX_RPC_NO_MEMORY;
    }
    *ctx = made;
    return RYX_RPC_OK;
}

void RyxRpcClientCleanupCtx(RyxRpcClientCtx ctx)
{
    delete static_cast<ClientContext *>(ctx);
}

RyxRpcCStatus RyxRpcClientCall(RyxRpcClient client, uint16_t msgId, const RyxRpcMessage *req, RyxRpcMessage *rsp,
                               RyxRpcCallDone *done)
{
    // Value-initialised, so ctx is null and reserved is 0. The call therefore gets its context
    // from Take, and a null rsp means no response.
    RyxRpcCallParam param{};
    param.client = client;
    param.msgId = msgId;
    param.req.count = 1;
    param.req.msgs = const_cast<RyxRpcMessage *>(req);
    param.rsp.count = rsp != nullptr ? 1 : 0;
    param.rsp.msgs = rsp;
    param.done = done;
    return RyxRpcClientCallWithParam(&param);
}

RyxRpcCStatus RyxRpcClientCallWithParam(RyxRpcCallParam *param)
{
    if (!CallParamValid(param)) {
        return RYX_RPC_INVALID_ARGS;
    }
    CallContext call;
    if (!call.Take(*param)) {
        return RYX_RPC_NO_MEMORY;
    }
    tRequest.Fill(param->msgId, param->req.msgs, param->req.count, false);
    // done chooses asynchronous or synchronous, and a response count above zero chooses the
    // variant that receives a reply.
    bool withResponse = param->rsp.count > 0;
    if (param->done != nullptr) {
        return withResponse ? CallAsyncWithResponse(*param, call) : CallAsync(*param, call);
    }
    return withResponse ? CallSyncWithResponse(*param, call) : CallSync(*param, call);
}

}  // extern "C"
