/*
 * Owns the shuffle server's network front end and the order in which its parts come up and go
 * down. Initialize reads the security switches, builds the secured network server, registers one
 * wrapped handler per opcode, then creates the ShuffleServer core and the request executor. Start
 * then starts the executor, the core and the network server, in that order. Each wrapped handler
 * checks a stopping flag that Stop sets, and the destructor releases the core and the executor
 * before it deletes the network server.
 */
#include "quarn/server/shuffle_server_rpc.h"

#include <new>
#include <utility>

#include "comm/secured/ucx/secured_server.h"
#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/rpc_service.h"
#include "common/util/server_security_options.h"

namespace ryx::quarn {

namespace {

// Codes for a failed executor creation and for a failed start of the executor or network server.
constexpr uint32_t ERR_EXECUTOR_CREATE = 2040017;
constexpr uint32_t ERR_START = 2040009;

}  // namespace

ShuffleServerRpc::~ShuffleServerRpc()
{
    // The core goes first: requests parked on it hold server contexts, which
    // must end before the server that made them.
    mConf = nullptr;
    mShuffleServer = nullptr;
    // The executor is null when Initialize failed before creating it; Stop may already have
    // stopped it once.
    if (mExecutor != nullptr) {
        mExecutor->Stop();
    }
    mExecutor = nullptr;
    // Leaves the network and waits for handlers still running.
    delete mRpcServer;
    mRpcServer = nullptr;
}

// Fills options for the network server's own Initialize and keeps the three switches that the
// SecuredServer constructor takes, so it must run before that server is built.
void ShuffleServerRpc::GetSecurityOptions(std::map<std::string, std::string> &options)
{
    if (mConf == nullptr) {
        mConf = common::Configuration::GetInstance();
    }
    auto switches = common::ReadServerSecurityOptions(mConf, options);
    mEnableTls = switches.tls;
    mEnableAuthentication = switches.authentication;
    mEnableAuthorization = switches.authorization;
}

// Any failure returns at once; members already built stay set and the destructor releases them. An
// odd code from the core's Initialize is passed on unchanged.
uint32_t ShuffleServerRpc::Initialize(const std::string &address, uint16_t port)
{
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    std::map<std::string, std::string> options;
    GetSecurityOptions(options);
    // No network-stack options: this server runs on the framework's defaults.
    const std::map<std::string, std::string> stackOptions;
    mRpcServer = new (std::nothrow)
        rpc::SecuredServer(address, port, stackOptions, mEnableTls, mEnableAuthentication, mEnableAuthorization);
    if (mRpcServer == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mRpcServer");
        return common::RYX_ERR_NULLPTR;
    }
    (void)RegisterRpcCBTable();
    mShuffleServer = common::Ref<ShuffleServer>(new (std::nothrow) ShuffleServer());
    if (mShuffleServer == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mShuffleServer");
        return common::RYX_ERR_NULLPTR;
    }
    uint32_t result = mShuffleServer->Initialize();
    // Odd codes mean failure under the core's convention, so any odd value, e.g. 2040009, stops
    // the setup.
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to initialize shuffle server.");
        return result;
    }
    mExecutor = common::ExecutorService::Create(REQ_PROC_THREADS, REQ_PROC_CAPACITY);
    if (mExecutor == nullptr) {
        RYX_LOG_ERROR("Failed to create executor service.");
        return ERR_EXECUTOR_CREATE;
    }
    // The options gathered by GetSecurityOptions reach the network server only here.
    if (!mRpcServer->Initialize(options)) {
        RYX_LOG_ERROR("Failed to initialize rpc server, as " << rpc::SecuredServer::mLastErrorMessage);
        return common::RYX_FAIL;
    }
    RYX_LOG_INFO("Shuffle server rpc(" << address << ":" << port << ") is initialized");
    return 0;
}

// The lambda captures this and calls the member handler on it, so this object must outlive every
// call the network server makes. A failed allocation gives RYX_ERR_NULLPTR and a refused
// registration gives 1.
uint32_t ShuffleServerRpc::AddService(uint16_t opcode, Handler handler)
{
    std::shared_ptr<common::RpcService> service;
    try {
        service = std::make_shared<common::RpcService>(
            opcode,
            [this, opcode, handler](std::shared_ptr<rpc::ServerContext> ctx, std::shared_ptr<rpc::Message> msg) {
                // Once Stop began no commit may be taken that no aggregator
                // will run; the leader's address and the counters stay served.
                if (IsStopping() && opcode != common::META_LEADER_INFO && opcode != COUNTING) {
                    (void)ReplyStopped(opcode, ctx);
                    return;
                }
                (this->*handler)(ctx, msg);
            });
    } catch (const std::bad_alloc &) {
        return common::RYX_ERR_NULLPTR;
    }
    return mRpcServer->AddService(service) ? 0 : 1;
}

uint32_t ShuffleServerRpc::RegisterRpcCBTable()
{
    using S = ShuffleServerRpc;
    // Maps each opcode to one handler. Each AddService result is discarded, so Initialize goes on
    // even when an entry fails to register.
    static const std::pair<uint16_t, Handler> TABLE[] = {
        {common::APP_REGISTER, &S::HandleAppRegister},
        {common::APP_UNREGISTER, &S::HandleAppUnregister},
        {common::META_LEADER_INFO, &S::HandleMetaLeaderInfo},
        {common::LOCAL_BLOB_GET, &S::HandleLocalBlobGet},
        {common::LOCAL_BLOB_COMMIT, &S::HandleLocalBlobCommit},
        {common::BLOB_CREATE, &S::HandleBlobCreate},
        {common::BLOB_BATCH_DELETE, &S::HandleBlobBatchDelete},
        {common::BROADCAST_BLOCK_BATCH_CREATE, &S::HandleBroadcastBlockBatchCreate},
        {common::BROADCAST_BLOCK_BATCH_FETCH, &S::HandleBroadcastBlockBatchFetch},
        {COUNTING, &S::HandleCounting},
    };
    for (const auto &entry : TABLE) {
        (void)AddService(entry.first, entry.second);
    }
    return 0;
}

// Needs a successful Initialize. The network server starts last, so no request arrives before the
// executor and the core are running.
uint32_t ShuffleServerRpc::Start()
{
    mExecutor->mName = "reqProc";
    if (!mExecutor->Start()) {
        RYX_LOG_ERROR("Failed to start executor service");
        return ERR_START;
    }
    uint32_t result = mShuffleServer->Start();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to start shuffle server, return " << result);
        return result;
    }
    if (!mRpcServer->Start()) {
        RYX_LOG_ERROR("Failed to start shuffle rpc service.");
        return ERR_START;
    }
    return 0;
}

// The flag is set before the core stops, so from then on the wrapper in AddService turns new work
// away. The network server stays up, so those callers still get STOPPED_RESULT.
uint32_t ShuffleServerRpc::Stop()
{
    mStopping.store(true, std::memory_order_release);
    if (mShuffleServer != nullptr) {
        mShuffleServer->Stop();
    }
    if (mExecutor != nullptr) {
        mExecutor->Stop();
    }
    return 0;
}

// Answers with STOPPED_RESULT and no message body, and passes on the engine's return value.
uint32_t ShuffleServerRpc::ReplyStopped(uint16_t opcode, const Context &ctx)
{
    return common::RpcEngine::SyncRpcReply(opcode, ctx, STOPPED_RESULT, nullptr, 0, 0);
}

}  // namespace ryx::quarn
