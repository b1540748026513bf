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
thread_local std::unique_ptr<ClientContext> tCtx;
thread_local CMessage tRequest;
thread_local CMessage tResponse;

ClientContext *NewClientContext()
{
    auto *ctx = new (std::nothrow) ClientContext();
    if (ctx != nullptr) {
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
    buffer.Reset();
    return true;
}

bool WantsLibraryResponse(const RyxRpcMessageIov &rsp) { return rsp.count > 0 && rsp.msgs[0].data == nullptr; }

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
    int32_t status = state->mCtx->mStatus;
    if (status == RYX_RPC_OK && WantsLibraryResponse(state->mRsp) &&
        !HandOver(state->mResponse, state->mLibraryAllocated, state->mRsp.msgs[0])) {
        status = RYX_RPC_ERROR;
    }
    if (state->mDone.cb != nullptr) {
        state->mDone.cb(status, state->mDone.arg);
    }
    if (state->mOwnsCtx) {
        delete state->mCtx;
    }
    if (!state->mLibraryAllocated) {
        state->mResponse.Forget();
    }
    delete state;
}
}  // namespace

}  // namespace ryx::rpc

using namespace ryx::rpc;

extern "C" {

RyxRpcCStatus RyxRpcClientConnectWithCfg(const char *ip, uint16_t port, RyxRpcClient *client,
                                         const RyxRpcCreateConfig *cfg)
{
    if (!InstallPlainRdmaHandlers()) {
        return RYX_RPC_INVALID_ARGS;
    }
    if (ip == nullptr || client == nullptr || cfg == nullptr) {
        return RYX_RPC_INVALID_ARGS;
    }
    std::map<std::string, std::string> options;
    if ((cfg->flags & RYX_RPC_CFG_OPTIONS) != 0 && !ConvertOptions(*cfg, options)) {
        return RYX_RPC_INVALID_ARGS;
    }
    auto *made = new (std::nothrow) Client(ip, port, options);
    if (made == nullptr) {
        return RYX_RPC_NO_MEMORY;
    }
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
    if (handle == nullptr) {
        *client = nullptr;
        delete made;
        return RYX_RPC_NO_MEMORY;
    }
    handle->mClient = made;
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

void RyxRpcClientCleanupCtx(RyxRpcClientCtx ctx) { delete static_cast<ClientContext *>(ctx); }

RyxRpcCStatus RyxRpcClientCall(RyxRpcClient client, uint16_t msgId, const RyxRpcMessage *req, RyxRpcMessage *rsp,
                               RyxRpcCallDone *done)
{
    RyxRpcCallParam param {};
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
    if (param == nullptr || param->client == nullptr || param->reserved != 0 || param->req.count == 0 ||
        param->req.msgs == nullptr || (param->rsp.count > 0 && param->rsp.msgs == nullptr)) {
        return RYX_RPC_INVALID_ARGS;
    }
    for (uint64_t i = 0; i < param->req.count; ++i) {
        if (param->req.msgs[i].data == nullptr) {
            return RYX_RPC_INVALID_ARGS;
        }
    }
    auto *handle = static_cast<ClientHandle *>(param->client);
    bool async = param->done != nullptr;
    bool ownsCtx = false;
    bool threadCtx = false;
    auto *ctx = static_cast<ClientContext *>(param->ctx);
    if (ctx == nullptr) {
        if (async) {
            ctx = NewClientContext();
            ownsCtx = true;
        } else {
            ctx = ThreadContext();
            threadCtx = true;
        }
        if (ctx == nullptr) {
            return RYX_RPC_NO_MEMORY;
        }
        ctx->mTimeout = handle->mTimeout;
        param->ctx = ctx;
    }
    auto finish = [&](int32_t status) {
        if (ownsCtx && status != RYX_RPC_OK) {
            delete ctx;
        }
        if (threadCtx) {
            ctx->Reset();
        }
        return status;
    };
    tRequest.Fill(param->msgId, param->req.msgs, param->req.count, false);
    bool withResponse = param->rsp.count > 0;
    int32_t result = RYX_RPC_OK;
    if (async && withResponse) {
        auto *state = new (std::nothrow) AsyncCallState();
        if (state == nullptr) {
            tRequest.Forget();
            return finish(RYX_RPC_NO_MEMORY);
        }
        state->mCtx = ctx;
        state->mOwnsCtx = ownsCtx;
        state->mResponse.Fill(param->msgId, param->rsp.msgs, param->rsp.count, true);
        state->mLibraryAllocated = state->mResponse.Bl().empty();
        state->mRsp = param->rsp;
        state->mDone = *param->done;
        Callback *completion = NewCallback(&CompleteCall, state);
        if (completion == nullptr) {
            state->mResponse.Forget();
            delete state;
            tRequest.Forget();
            return finish(RYX_RPC_NO_MEMORY);
        }
        bool called = handle->mClient->Call(ctx, &tRequest, &state->mResponse, completion);
        tRequest.Forget();
        if (!called) {
            int32_t status = ctx->mStatus;
            delete completion;
            state->mResponse.Forget();
            delete state;
            return finish(status);
        }
        return RYX_RPC_OK;
    }
    if (async) {
        if (handle->mClient == nullptr) {
            tRequest.Forget();
            return finish(RYX_RPC_INVALID_ARGS);
        }
        bool called = handle->mClient->Call(ctx, &tRequest, nullptr, nullptr);
        tRequest.Forget();
        if (!called) {
            return finish(ctx->mStatus);
        }
        int32_t status = ctx->mStatus;
        if (param->done->cb != nullptr) {
            param->done->cb(status, param->done->arg);
        }
        if (ownsCtx) {
            delete ctx;
        }
        return RYX_RPC_OK;
    }
    if (withResponse) {
        tResponse.Fill(param->msgId, param->rsp.msgs, param->rsp.count, true);
        bool libraryAllocated = tResponse.Bl().empty();
        bool called = handle->mClient->Call(ctx, &tRequest, &tResponse, nullptr);
        tRequest.Forget();
        if (!called) {
            result = ctx->mStatus;
        } else if (WantsLibraryResponse(param->rsp) &&
                   !HandOver(tResponse, libraryAllocated, param->rsp.msgs[0])) {
            result = RYX_RPC_ERROR;
        }
        if (libraryAllocated) {
            tResponse.Bl().clear();  // frees a buffer that was not handed over
        } else {
            tResponse.Forget();
        }
        return finish(result);
    }
    bool called = handle->mClient->Call(ctx, &tRequest, nullptr, nullptr);
    tRequest.Forget();
    return finish(called ? RYX_RPC_OK : ctx->mStatus);
}

}  // extern "C"
