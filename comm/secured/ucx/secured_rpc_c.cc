/*
 * C entry points that build secured servers and clients from a plain C config record, and RDMA
 * read and write handlers that retry once after reconnecting. Each option goes either to the stack
 * (the constructor) or to security (Initialize), split by key. Client connect runs Initialize and
 * Connect under one process-wide lock and, on success, wraps the client in the adapter's
 * ClientHandle. Reconnect uses a context kept per calling thread, returns the status it leaves,
 * then clears it. Both create entry points register the RDMA handlers before anything else.
 */
#include "comm/secured/ucx/secured_rpc_c.h"

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "comm/fabrpc_lib/cadapter/c_handles.h"
#include "comm/fabrpc_lib/cadapter/rdma_handler.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "comm/secured/ucx/secure_rdma.h"
#include "comm/secured/ucx/secured_client.h"
#include "comm/secured/ucx/secured_server.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Every client made by SecuredRyxRpcClientConnect gets this as Initialize's defaultTimeout.
constexpr long DEFAULT_AUTH_TIMEOUT_MS = 16000;
using OptionMap = std::map<std::string, std::string>;

// A function-local static is built on first use, so no other static's initialization order
// matters; it lets only one client at a time in the process run Initialize and Connect.
std::mutex &ConnectLock()
{
    static std::mutex lock;
    return lock;
}

// Each thread reusing one context keeps concurrent reconnects from reading each other's status;
// the caller resets it after every use.
ClientContext &ThreadContext()
{
    thread_local ClientContext ctx;
    return ctx;
}

// Runs on every create and connect, so the handlers are registered before any client or server
// exists; a failure is reported as invalid arguments.
bool InstallHandlers()
{
    return RyxRpcSetRdmaHandler(SecureRDMA::Read, SecureRDMA::Write, false);
}

// Server keys that go to the stack's constructor; any other server key goes to Initialize as a
// security option.
bool ServerStackKey(const std::string &key)
{
    return key == "worker.thread.groups" || key == "worker.thread.cpuset" || key == "peer.worker.group.index" ||
           key == "event.manager.thread.count" || key == "event.manager.thread.cpuset";
}

// Splits the options; false (logged) for a null text at some index.
bool SplitOptions(const SecuredRyxRpcConfig *config, bool server, OptionMap &stack, OptionMap &security)
{
    // A client sends only "peer.worker.group.index" to the stack. For example, a client with that
    // key and "tls.ca" gets one stack entry and one security entry. A null key or value at index 2
    // logs "The 2-th ..." and stops the whole split.
    for (uint64_t i = 0; i < config->optionCount; ++i) {
        const SecuredRyxRpcKeyValue &kv = config->options[i];
        if (kv.key == nullptr || kv.value == nullptr) {
            RYX_LOG_ERROR("The " << i << "-th secure " << (server ? "server" : "client")
                                 << " option is null, please check your options.");
            return false;
        }
        std::string key = kv.key;
        bool toStack = server ? ServerStackKey(key) : key == "peer.worker.group.index";
        (toStack ? stack : security).emplace(key, kv.value);  // the first of two equal keys stays
    }
    return true;
}

// Tries the plain transfer first; only a ClientContext whose client is a SecuredClient can
// recover, by a non-forced reconnect and authentication followed by exactly one retry. Server
// contexts and other clients fail at once.
bool Transfer(bool write, Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, Rkey *rkey, Callback *done)
{
    if (ctx == nullptr) {
        return false;
    }
    auto plain = write ? RDMA::Write : RDMA::Read;
    if (plain(ctx, local, remoteAddr, rkey, done)) {
        return true;
    }
    auto *clientCtx = dynamic_cast<ClientContext *>(ctx);
    auto *client = clientCtx == nullptr ? nullptr : dynamic_cast<SecuredClient *>(clientCtx->mClient);
    if (client == nullptr || !client->ReconnectAndAuth(clientCtx, false)) {
        return false;
    }
    (void)client->EnableRdma(clientCtx);
    return plain(ctx, local, remoteAddr, rkey, done);
}
}  // namespace

bool SecureRDMA::Write(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, Rkey *rkey, Callback *done)
{
    return Transfer(true, ctx, local, remoteAddr, rkey, done);
}

bool SecureRDMA::Read(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, Rkey *rkey, Callback *done)
{
    return Transfer(false, ctx, local, remoteAddr, rkey, done);
}

}  // namespace ryx::rpc

using namespace ryx::rpc;

extern "C" {

int SecuredRyxRpcServerCreate(const char *ip, uint16_t port, const SecuredRyxRpcConfig *config, RyxRpcServer *server)
{
    if (!InstallHandlers()) {
        return RYX_RPC_INVALID_ARGS;
    }
    // options may be null only when optionCount is 0, since SplitOptions indexes it optionCount
    // times.
    if (ip == nullptr || server == nullptr || config == nullptr ||
        (config->options == nullptr && config->optionCount > 0)) {
        RYX_LOG_ERROR("Secure rpc server parameters invalid: some parameters are null.");
        return RYX_RPC_INVALID_ARGS;
    }
    OptionMap stack;
    OptionMap security;
    if (!SplitOptions(config, true, stack, security)) {
        return RYX_RPC_INVALID_ARGS;
    }
    auto *made = new (std::nothrow)
        SecuredServer(ip, port, stack, config->tls != 0, config->authentication != 0, config->authorization != 0);
    if (made == nullptr) {
        RYX_LOG_ERROR("Secured rpc server alloc failed.");
        return RYX_RPC_ERROR;
    }
    // On failure the message comes from SecuredServer's thread_local, set by this thread's
    // Initialize.
    if (!made->Initialize(security)) {
        RYX_LOG_ERROR("Secured rpc server initialize failed. Error info: " << SecuredServer::mLastErrorMessage);
        delete made;
        return RYX_RPC_ERROR;
    }
    *server = static_cast<Server *>(made);
    return RYX_RPC_OK;
}

int SecuredRyxRpcClientConnect(const char *ip, uint16_t port, const SecuredRyxRpcConfig *config, RyxRpcClient *client)
{
    if (!InstallHandlers()) {
        return RYX_RPC_INVALID_ARGS;
    }
    if (ip == nullptr || client == nullptr || config == nullptr ||
        (config->options == nullptr && config->optionCount > 0)) {
        RYX_LOG_ERROR("Secure rpc client parameters invalid: some parameters are null.");
        return RYX_RPC_INVALID_ARGS;
    }
    OptionMap stack;
    OptionMap security;
    if (!SplitOptions(config, false, stack, security)) {
        return RYX_RPC_INVALID_ARGS;
    }
    auto *made = new (std::nothrow) SecuredClient(ip, port, stack, config->tls != 0, config->authentication != 0);
    if (made == nullptr) {
        RYX_LOG_ERROR("Secured rpc client alloc failed.");
        return RYX_RPC_ERROR;
    }
    // Held through both Initialize and Connect; the error texts logged below are this thread's,
    // because mLastErrorMessage is thread_local.
    std::lock_guard<std::mutex> lock(ConnectLock());
    if (!made->Initialize(security, DEFAULT_AUTH_TIMEOUT_MS)) {
        RYX_LOG_ERROR("Secure rpc client initialize failed. Error info: " << SecuredClient::mLastErrorMessage);
        delete made;
        return RYX_RPC_UNCONNECTED;
    }
    if (!made->Connect()) {
        RYX_LOG_ERROR("Secure rpc client connect to server failed. Error info: " << SecuredClient::mLastErrorMessage);
        delete made;
        return RYX_RPC_UNCONNECTED;
    }
    // If the handle cannot be allocated, the connected client is deleted and *client is set to
    // null, so the caller never holds a half-built handle.
    auto *handle = new (std::nothrow) ClientHandle();
    if (handle == nullptr) {
        delete made;
        *client = nullptr;
        return RYX_RPC_NO_MEMORY;
    }
    handle->mClient = made;
    handle->mTimeout = -1;
    *client = handle;
    return RYX_RPC_OK;
}

int SecuredRyxRpcClientReconnect(RyxRpcClient client)
{
    ClientContext &ctx = ThreadContext();
    auto *handle = static_cast<ClientHandle *>(client);
    auto *secured = handle == nullptr ? nullptr : dynamic_cast<SecuredClient *>(handle->mClient);
    if (secured == nullptr) {
        return RYX_RPC_ERROR;
    }
    // Zeroes the attempt count so earlier attempts do not use up this forced reconnect's
    // allowance.
    secured->ResetReconnectTimes();
    if (secured->MaxReconnectTimes() == 0) {
        // Raised only when the process-wide maximum allows at least one.
        secured->SetMaxReconnectTimes(1);
    }
    // The return value is ignored; the outcome is read from the context's status instead.
    secured->ReconnectAndAuth(&ctx, true);
    int result = ctx.mStatus;
    // Clears the status so the next reconnect on this thread starts clean.
    ctx.Reset();
    return result;
}

}  // extern "C"
