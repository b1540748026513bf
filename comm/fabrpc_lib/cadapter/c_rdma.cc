// C interface: memory registration, remote keys and RDMA transfers.
#include <memory>
#include <new>

#include "comm/fabrpc_lib/cadapter/c_common.h"
#include "comm/fabrpc_lib/cadapter/c_handles.h"
#include "comm/fabrpc_lib/cadapter/rdma_handler.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// The same access value is passed to every registration made through RyxRpcRdmaRegMr.
constexpr uint64_t ALL_ACCESS = 15;
// Only Transfer compares against this. StackOf and WithContext treat any non-zero side as the
// server side.
constexpr int32_t SERVER_SIDE = 1;

// The network stack used for memory registration. On the server side the handle is taken as the
// Server itself, not as a context. A null handle, or a client handle whose client is null, gives
// null.
std::shared_ptr<NetStack> StackOf(const RyxRpcRdmaEndpoint &endpoint)
{
    if (endpoint.handle == nullptr) {
        return nullptr;
    }
    if (endpoint.side != 0) {
        return static_cast<Server *>(endpoint.handle)->GetNetStack();
    }
    Client *client = static_cast<ClientHandle *>(endpoint.handle)->mClient;
    return client != nullptr ? client->GetNetStack() : nullptr;
}

// A dispatched server context: it knows its server and lends it the connection.
ServerContext *DispatchedContext(const RyxRpcRdmaEndpoint &endpoint)
{
    auto *ctx = static_cast<ServerContext *>(endpoint.handle);
    // Gives null for a null handle or for a context with no server. Otherwise EnableRdma runs on
    // every use, so each key operation and each transfer goes through it first.
    if (ctx == nullptr || ctx->mServer == nullptr) {
        return nullptr;
    }
    ctx->mServer->EnableRdma(ctx);
    return ctx;
}

// Runs fn with a context bound to the endpoint's connection; false when there is none.
template <typename F>
bool WithContext(const RyxRpcRdmaEndpoint &endpoint, F fn)
{
    // A false result means fn never ran, and callers then keep their initial values.
    if (endpoint.side != 0) {
        ServerContext *ctx = DispatchedContext(endpoint);
        if (ctx == nullptr) {
            return false;
        }
        fn(ctx);
        return true;
    }
    auto *handle = static_cast<ClientHandle *>(endpoint.handle);
    if (handle == nullptr || handle->mClient == nullptr) {
        return false;
    }
    // This context lives only for this call and has no time-out (-1) instead of the handle's
    // mTimeout, so fn must not keep the pointer.
    ClientContext ctx;
    ctx.mTimeout = -1;
    handle->mClient->EnableRdma(&ctx);
    fn(&ctx);
    return true;
}

// One asynchronous transfer in one allocation: its completion, its local
// buffer and, on the client side, its context. It deletes itself when it runs.
class AsyncTransfer final : public Callback {
public:
    AsyncTransfer(void *local, uint64_t len, const RyxRpcCallDone &done) : mDone(done)
    {
        mLocal.emplace_back(local, len);
    }
    // Reset drops the borrowed bytes, so destroying the Buffer leaves the caller's memory alone.
    ~AsyncTransfer() override { mLocal.front().Reset(); }

    void Run() override
    {
        if (mDone.cb != nullptr) {
            // mCtx must still be alive here. On the client side it points at mClientCtx inside
            // this object; on the server side it points at the dispatched context.
            mDone.cb(mCtx->mStatus, mDone.arg);
        }
        delete this;
    }

    std::vector<Buffer> mLocal;
    RyxRpcCallDone mDone;
    Context *mCtx = nullptr;
    // Used only for client-side transfers, so that the context lives exactly as long as the
    // transfer does.
    ClientContext mClientCtx;
};

RyxRpcCStatus RunTransfer(const RdmaHandler &handler, Context *ctx, void *local, uint64_t len, uint64_t remote,
                          Rkey *rkey)
{
    std::vector<Buffer> list;
    list.emplace_back(local, len);
    // A null callback makes the handler finish the transfer before it returns. The Buffer is reset
    // afterwards so that destroying the list does not free the caller's memory.
    bool ok = handler(ctx, &list, remote, rkey, nullptr);
    list.front().Reset();
    return ok ? RYX_RPC_OK : ctx->mStatus;
}

// transfer->mCtx is set; the transfer is gone once the handler took it.
RyxRpcCStatus RunAsyncTransfer(const RdmaHandler &handler, AsyncTransfer *transfer, uint64_t remote, Rkey *rkey)
{
    if (!handler(transfer->mCtx, &transfer->mLocal, remote, rkey, transfer)) {
        // The status is copied before the delete, because mCtx may point into the transfer itself.
        // On failure the transfer is freed here; on success it frees itself in Run.
        int32_t status = transfer->mCtx->mStatus;
        delete transfer;
        return status;
    }
    return RYX_RPC_OK;
}

RyxRpcCStatus Transfer(const RdmaHandler &handler, const RyxRpcRdmaEndpoint *endpoint, void *local, uint64_t len,
                       uint64_t remote, RyxRpcRkey rkey, const RyxRpcCallDone *done)
{
    // A zero remote address and a zero length are refused along with nulls, before anything is
    // allocated.
    if (endpoint == nullptr || local == nullptr || remote == 0 || rkey == nullptr || len == 0) {
        return RYX_RPC_INVALID_ARGS;
    }
    auto *key = static_cast<Rkey *>(rkey);
    if (endpoint->side != 0) {
        // An empty handler, or a side other than 0 and 1, is refused.
        if (!handler || endpoint->side != SERVER_SIDE) {
            return RYX_RPC_INVALID_ARGS;
        }
        ServerContext *ctx = DispatchedContext(*endpoint);
        if (ctx == nullptr) {
            return RYX_RPC_INVALID_ARGS;
        }
        if (done == nullptr) {
            // The dispatched context is used as it is, so the time-out set with
            // RyxRpcServerSetTimeout applies.
            return RunTransfer(handler, ctx, local, len, remote, key);
        }
        auto *transfer = new (std::nothrow) AsyncTransfer(local, len, *done);
        if (transfer == nullptr) {
            return RYX_RPC_NO_MEMORY;
        }
        // Set before the handler sees the transfer, since Run reads its status.
        transfer->mCtx = ctx;
        return RunAsyncTransfer(handler, transfer, remote, key);
    }
    auto *handle = static_cast<ClientHandle *>(endpoint->handle);
    if (!handler || handle == nullptr || handle->mClient == nullptr) {
        return RYX_RPC_INVALID_ARGS;
    }
    if (done == nullptr) {
        // The call ends with the transfer: its context lives on the stack.
        ClientContext ctx;
        // Unlike WithContext, transfers use the handle's time-out.
        ctx.mTimeout = handle->mTimeout;
        handle->mClient->EnableRdma(&ctx);
        return RunTransfer(handler, &ctx, local, len, remote, key);
    }
    auto *transfer = new (std::nothrow) AsyncTransfer(local, len, *done);
    if (transfer == nullptr) {
        return RYX_RPC_NO_MEMORY;
    }
    transfer->mClientCtx.mTimeout = handle->mTimeout;
    handle->mClient->EnableRdma(&transfer->mClientCtx);
    transfer->mCtx = &transfer->mClientCtx;
    return RunAsyncTransfer(handler, transfer, remote, key);
}
}  // namespace

}  // namespace ryx::rpc

using namespace ryx::rpc;

extern "C" {

RyxRpcMr RyxRpcRdmaRegMr(const RyxRpcRdmaEndpoint *endpoint, void *addr, uint64_t len)
{
    if (endpoint == nullptr || addr == nullptr || len == 0) {
        return nullptr;
    }
    // When StackOf yields null, that null is passed on to RDMA::RegMr as it is.
    return RDMA::RegMr(StackOf(*endpoint), addr, len, ALL_ACCESS);
}

void RyxRpcRdmaDeregMr(const RyxRpcRdmaEndpoint *endpoint, RyxRpcMr mr)
{
    if (endpoint == nullptr || mr == nullptr) {
        return;
    }
    // StackOf resolves the stack the same way as for registration, which is why the same endpoint
    // is expected.
    RDMA::DeregMr(StackOf(*endpoint), static_cast<MemoryRegion *>(mr));
}

void RyxRpcRdmaGetMrInfo(RyxRpcMr mr, RyxRpcMrInfo *info)
{
    if (mr == nullptr || info == nullptr) {
        return;
    }
    auto *region = static_cast<MemoryRegion *>(mr);
    // Pointers are copied, not bytes: info->rkey points into the region's own packed key.
    info->addr = region->mAddr;
    info->len = region->mLen;
    info->rkey = region->mRkeyBuf;
    info->rkeyLen = region->mRkeyLen;
}

RyxRpcRkey RyxRpcRdmaUnpackRkey(const RyxRpcRdmaEndpoint *endpoint, const void *packed, uint64_t len)
{
    if (endpoint == nullptr || packed == nullptr || len == 0) {
        return nullptr;
    }
    Rkey *rkey = nullptr;
    // When no context can be bound, the lambda never runs and null is returned.
    WithContext(*endpoint, [&](Context *ctx) { rkey = RDMA::UnpackRkeyBuf(ctx, packed, len); });
    return rkey;
}

void RyxRpcRdmaDestroyRkey(const RyxRpcRdmaEndpoint *endpoint, RyxRpcRkey rkey)
{
    if (endpoint == nullptr || rkey == nullptr) {
        return;
    }
    // With no context, the key is left undestroyed and nothing is reported.
    WithContext(*endpoint, [&](Context *ctx) { RDMA::DestroyRkey(ctx, static_cast<Rkey *>(rkey)); });
}

RyxRpcCStatus RyxRpcRdmaWrite(const RyxRpcRdmaEndpoint *endpoint, void *local, uint64_t len, uint64_t remote,
                              RyxRpcRkey rkey, const RyxRpcCallDone *done)
{
    // The handler is fetched under the mode mutex on each call, so whichever mode is installed at
    // that moment applies.
    return Transfer(GetRdmaWriteHandler(), endpoint, local, len, remote, rkey, done);
}

RyxRpcCStatus RyxRpcRdmaRead(const RyxRpcRdmaEndpoint *endpoint, void *local, uint64_t len, uint64_t remote,
                             RyxRpcRkey rkey, const RyxRpcCallDone *done)
{
    return Transfer(GetRdmaReadHandler(), endpoint, local, len, remote, rkey, done);
}

}  // extern "C"
