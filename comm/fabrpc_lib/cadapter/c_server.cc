// C interface: servers, services, replies and server contexts.
#include <list>
#include <memory>
#include <new>

#include "comm/fabrpc_lib/cadapter/c_common.h"
#include "comm/fabrpc_lib/cadapter/rdma_handler.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Service ids above this are refused by RyxRpcServerAddService.
constexpr uint16_t MAX_C_SERVICE_ID = 1023;
// Keeps the low ten bits of an id: a reply msgId of 1025 (0x401) is sent as 1.
constexpr uint16_t MSG_ID_MASK = 0x3FF;

class AdapterService : public Service {
public:
    AdapterService(uint16_t id, RyxRpcServiceHandler handler)
        : Service(PROCESS_RAW, static_cast<MessageId>(id & MSG_ID_MASK)), mHandler(handler)
    {}
    void Process(Server *server, ServerContext **ctx, Buffer &request) override
    {
        // Without a handler, *ctx is left as it is, so the context stays with the caller of
        // Process.
        if (mHandler == nullptr) {
            RYX_LOG_ERROR("Service " << Id() << " doesn't have invalid mssage handler");
            return;
        }
        // *ctx is cleared before the handler runs, because the handler may reply and release the
        // context, from any thread, before it returns.
        ServerContext *owned = *ctx;
        // From here on the C side owns the context.
        *ctx = nullptr;
        mHandler(owned, request.Addr(), request.Len());
    }
    MessageId Id() const override { return static_cast<MessageId>(mMsgId & MSG_ID_MASK); }

private:
    RyxRpcServiceHandler mHandler;
};

class AdapterServer : public Server {
public:
    AdapterServer(const std::string &ip, uint16_t port, const std::map<std::string, std::string> &options,
                  RyxRpcCtxBuilder builder, RyxRpcCtxCleanup cleanup)
        : Server(ip, port, options)
    {
        // Callbacks are only taken as a pair. If either one is null, both stay null and the base
        // class builds and cleans up, so a context is never built one way and freed the other.
        if (builder != nullptr && cleanup != nullptr) {
            mBuilder = builder;
            mCleanup = cleanup;
        }
    }
    ~AdapterServer() override
    {
        // Handlers still running use this server's context callbacks.
        Quiesce();
        mBuilder = nullptr;
        mCleanup = nullptr;
    }
    ServerContext *BuildContext() override
    {
        if (mBuilder != nullptr) {
            // The builder's result is cast as it is; a null from the builder is returned
            // unchanged.
            return static_cast<ServerContext *>(mBuilder(this));
        }
        return Server::BuildContext();
    }
    void CleanupContext(ServerContext *ctx) override
    {
        if (mCleanup != nullptr) {
            mCleanup(this, ctx);
            return;
        }
        Server::CleanupContext(ctx);
    }

private:
    RyxRpcCtxBuilder mBuilder = nullptr;
    RyxRpcCtxCleanup mCleanup = nullptr;
};

// Reused by every reply on this thread, so concurrent replies on different threads never share a
// buffer list.
thread_local CMessage tReply;
// The list owns each thread's pooled contexts and frees them when that thread ends.
thread_local std::list<std::shared_ptr<ServerContext>> tContexts;

ServerContext *NewServerContext()
{
    auto *ctx = new (std::nothrow) ServerContext();
    if (ctx != nullptr) {
        ctx->mTimeout = -1;
    }
    return ctx;
}
}  // namespace

bool ConvertOptions(const RyxRpcCreateConfig &cfg, std::map<std::string, std::string> &options)
{
    if (cfg.options == nullptr) {
        return false;
    }
    // Filled aside and swapped in only on success, so a failure leaves options untouched. Keys
    // {a,1},{a,2} give a=2, and a count of zero or less gives an empty map.
    std::map<std::string, std::string> taken;
    for (int32_t i = 0; i < cfg.count; ++i) {
        const RyxRpcOption &option = cfg.options[i];
        if (option.key == nullptr || option.value == nullptr) {
            return false;
        }
        taken[option.key] = option.value;
    }
    options.swap(taken);
    return true;
}

RyxRpcCreateConfig ConfigOf(const RyxRpcConfig *config)
{
    // A null config yields zero flags. Otherwise the options flag is set even when config->options
    // is null, which ConvertOptions then refuses.
    RyxRpcCreateConfig cfg{};
    if (config != nullptr) {
        cfg.flags = RYX_RPC_CFG_OPTIONS;
        cfg.count = config->count;
        cfg.options = config->options;
    }
    return cfg;
}

bool InstallPlainRdmaHandlers()
{
    return RyxRpcSetRdmaHandler(RDMA::Read, RDMA::Write, true);
}

void CMessage::Fill(uint16_t id, const RyxRpcMessage *entries, uint64_t count, bool skipNull)
{
    // Forget comes first, so dropping the previous entries does not free memory the caller lent.
    Forget();
    mId = static_cast<MessageId>(id & MSG_ID_MASK);
    for (uint64_t i = 0; i < count; ++i) {
        if (skipNull && entries[i].data == nullptr) {
            continue;
        }
        mBl.emplace_back(entries[i].data, entries[i].len);
    }
}

void CMessage::Forget()
{
    for (auto &buffer : mBl) {
        buffer.Reset();
    }
    mBl.clear();
}

}  // namespace ryx::rpc

using namespace ryx::rpc;

extern "C" {

RyxRpcCStatus RyxRpcServerCreateWithCfg(const char *ip, uint16_t port, RyxRpcServer *server,
                                        const RyxRpcCreateConfig *cfg)
{
    // The mode is settled before the arguments are checked, so even a rejected call fixes this
    // process to the plain handlers.
    if (!InstallPlainRdmaHandlers()) {
        return RYX_RPC_INVALID_ARGS;
    }
    if (ip == nullptr || server == nullptr || cfg == nullptr) {
        return RYX_RPC_INVALID_ARGS;
    }
    std::map<std::string, std::string> options;
    if ((cfg->flags & RYX_RPC_CFG_OPTIONS) != 0 && !ConvertOptions(*cfg, options)) {
        return RYX_RPC_INVALID_ARGS;
    }
    Server *made = nullptr;
    if ((cfg->flags & RYX_RPC_CFG_CTX_CALLBACKS) != 0) {
        made = new (std::nothrow) AdapterServer(ip, port, options, cfg->ctxBuilder, cfg->ctxCleanup);
    } else {
        made = new (std::nothrow) Server(ip, port, options);
    }
    if (made == nullptr) {
        return RYX_RPC_NO_MEMORY;
    }
    if ((cfg->flags & RYX_RPC_CFG_TLS) != 0 &&
        !TlsHandler::ServerSetTlsCb(made, cfg->caCallback, cfg->certCallback, cfg->keyCallback)) {
        // A failed TLS set-up frees the new server, and *server is left unwritten.
        delete made;
        return RYX_RPC_INVALID_ARGS;
    }
    *server = made;
    return RYX_RPC_OK;
}

RyxRpcCStatus RyxRpcServerCreateWithConfig(const char *ip, uint16_t port, RyxRpcServer *server,
                                           const RyxRpcConfig *config)
{
    RyxRpcCreateConfig cfg = ConfigOf(config);
    return RyxRpcServerCreateWithCfg(ip, port, server, &cfg);
}

RyxRpcCStatus RyxRpcServerCreate(const char *ip, uint16_t port, RyxRpcServer *server)
{
    return RyxRpcServerCreateWithConfig(ip, port, server, nullptr);
}

RyxRpcCStatus RyxRpcServerStart(RyxRpcServer server)
{
    if (server == nullptr) {
        return RYX_RPC_INVALID_ARGS;
    }
    return static_cast<Server *>(server)->Start() ? RYX_RPC_OK : RYX_RPC_ERROR;
}

void RyxRpcServerDestroy(RyxRpcServer server)
{
    delete static_cast<Server *>(server);
}

RyxRpcCStatus RyxRpcServerAddService(RyxRpcServer server, const RyxRpcService *service)
{
    if (server == nullptr || service == nullptr || service->id > MAX_C_SERVICE_ID) {
        return RYX_RPC_INVALID_ARGS;
    }
    std::shared_ptr<Service> adapter;
    // make_shared may throw; the exception is caught so that none crosses the C boundary.
    try {
        adapter = std::make_shared<AdapterService>(service->id, service->handler);
    } catch (...) {
        return RYX_RPC_NO_MEMORY;
    }
    return static_cast<Server *>(server)->AddService(adapter) ? RYX_RPC_OK : RYX_RPC_SERVICE_EXISTS;
}

RyxRpcCStatus RyxRpcServerReply(RyxRpcServerCtx ctx, uint16_t msgId, const RyxRpcMessage *rsp,
                                const RyxRpcCallDone *done)
{
    auto *context = static_cast<ServerContext *>(ctx);
    if (context == nullptr || rsp == nullptr || context->mServer == nullptr) {
        return RYX_RPC_INVALID_ARGS;
    }
    // One borrowed entry, kept even with null data. Calling Forget right after Reply keeps tReply
    // from holding the caller's bytes.
    tReply.Fill(msgId, rsp, 1, false);
    bool sent = context->mServer->Reply(context, &tReply, nullptr);
    tReply.Forget();
    if (!sent) {
        // On failure the context's status is returned and done is never run.
        return context->mStatus;
    }
    if (done != nullptr && done->cb != nullptr) {
        done->cb(RYX_RPC_OK, done->arg);
    }
    return RYX_RPC_OK;
}

void RyxRpcServerSetTimeout(RyxRpcServerCtx ctx, int64_t timeout)
{
    if (ctx != nullptr) {
        static_cast<ServerContext *>(ctx)->mTimeout = timeout;
    }
}

RyxRpcCStatus RyxRpcServerCreateCtx(RyxRpcServerCtx *ctx)
{
    if (ctx == nullptr) {
        return RYX_RPC_INVALID_ARGS;
    }
    ServerContext *made = NewServerContext();
    if (made == nullptr) {
        return RYX_RPC_NO_MEMORY;
    }
    *ctx = made;
    return RYX_RPC_OK;
}

void RyxRpcServerCleanupCtx(RyxRpcServerCtx ctx)
{
    auto *context = static_cast<ServerContext *>(ctx);
    if (context == nullptr) {
        return;
    }
    if (context->mServer != nullptr) {
        // A dispatched context goes back through the server's CleanupContext, which on an adapter
        // server reaches the clean-up callback. A context with no server is deleted directly.
        context->mServer->CleanupContext(context);
        return;
    }
    delete context;
}

RyxRpcServerCtx RyxRpcServerCtxBuilderThreadLocal(RyxRpcServer)
{
    // A pooled context is reused when its mConn is null. The server argument is not used.
    for (auto &ctx : tContexts) {
        if (ctx->mConn == nullptr) {
            return ctx.get();
        }
    }
    std::shared_ptr<ServerContext> made(NewServerContext());
    if (!made) {
        RYX_LOG_ERROR("Build thread local server context fail.");
        return nullptr;
    }
    try {
        // If push_back throws, made still owns the context and frees it on return.
        tContexts.push_back(made);
    } catch (...) {
        RYX_LOG_ERROR("Build thread local server context fail.");
        return nullptr;
    }
    return made.get();
}

void RyxRpcServerCtxCleanupThreadLocal(RyxRpcServer, RyxRpcServerCtx ctx)
{
    if (ctx != nullptr) {
        // Reset is used instead of delete, so the context stays in its thread's pool for the
        // builder's next call.
        static_cast<ServerContext *>(ctx)->Reset();
    }
}

}  // extern "C"
