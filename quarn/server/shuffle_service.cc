/*
 * Brings up a worker's daemon service in a fixed order. Initialize resolves the configuration,
 * meta node and ZooKeeper singletons, connects the session, starts the checker thread, and then
 * builds and initializes the RPC front. Start starts the front and Shutdown stops it, while
 * Uninitialize ends the checker and releases the front. The checker wakes every gCheckerPauseMs
 * and rebuilds the session in RecoverSession only when the session reports expiry. mRunning,
 * mPauseMutex and mPauseCv are shared between the checker and whoever stops it, and
 * mFrontInitialized gates every call into the memory fabric binding.
 */
#include "quarn/server/shuffle_service.h"

#include <unistd.h>

#include <chrono>
#include <new>

#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/health/health.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/server/big_memory/bm_server_api.h"

namespace ryx::quarn {

namespace {

std::string PidText()
{
    return std::to_string(getpid());
}

}  // namespace

ShuffleService::~ShuffleService()
{
    StopChecker();
    mZKAdapter = nullptr;
    mMetaNode = nullptr;
    mRpcServer = nullptr;
    mConf = nullptr;
}

// mRunning is cleared while mPauseMutex is held, so a checker that is between its predicate check
// and its wait cannot miss the notify. Both Uninitialize and the destructor call this, and the
// second call finds the thread no longer joinable.
void ShuffleService::StopChecker()
{
    {
        std::lock_guard<std::mutex> guard(mPauseMutex);
        mRunning.store(false);
    }
    mPauseCv.notify_all();
    if (mCheckerThread.joinable()) {
        mCheckerThread.join();
    }
}

common::RyxResult ShuffleService::Initialize()
{
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    const std::string address = SHUFFLE_SERVER_ADDRESS;
    // The configured port is narrowed to 16 bits, so a setting of 69427 (65536 + 3891) would
    // become 3891.
    const auto port =
        static_cast<uint16_t>(mConf->GetInt("ryx.quarn.rpc.shuffle_server.port", DEFAULT_SHUFFLE_SERVER_PORT));
    mMetaNode = common::MetaNodeInfo::GetInstance();
    if (mMetaNode == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mMetaNode");
        return common::RYX_ERR_NULLPTR;
    }
    mZKAdapter = cluster::ClusterZKAdapter::GetInstance(cluster::DAEMON);
    if (mZKAdapter == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mZKAdapter");
        return common::RYX_ERR_NULLPTR;
    }
    // Throughout this file an odd result counts as failure. The checker thread started next keeps
    // running even if a later step fails, until StopChecker ends it.
    common::RyxResult result = ConnectZookeeper();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to connect to zookeeper server.");
        return result;
    }
    result = InitializeClusterZKChecker();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "InitializeClusterZKChecker()");
        return result;
    }
    mRpcServer = common::Ref<ShuffleServerRpc>(new (std::nothrow) ShuffleServerRpc());
    if (mRpcServer == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mRpcServer");
        return common::RYX_ERR_NULLPTR;
    }
    result = mRpcServer->Initialize(address, port);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to initialize shuffle server rpc.");
        return result;
    }
    // Set only after the front initialized, so RecoverSession and Uninitialize leave the binding
    // alone when Initialize stopped earlier.
    mFrontInitialized.store(true);
    RYX_LOG_INFO("Shuffle service is initialized.");
    return 0;
}

common::RyxResult ShuffleService::ConnectZookeeper()
{
    // A missing setting passes 0 to the adapter; the checker reads the same key again for its
    // recoveries.
    const int32_t timeout = mConf->GetInt("ryx.zookeeper.session.timeout", 0);
    common::RyxResult result = mZKAdapter->ClusterZKAdapterInit(timeout);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to connect to zookeeper server.");
        return result;
    }
    result = cluster::ClusterZKAdapter::ZKGetAndUpdateMetaLeaderInfo(mMetaNode);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to get info of path /meta/election/leader_info.");
        return result;
    }
    result = cluster::ClusterZKAdapter::ZKRegisterWatcher(true);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to register watcher of zookeeper");
        return result;
    }
    return 0;
}

common::RyxResult ShuffleService::InitializeClusterZKChecker()
{
    // A second call while the thread exists starts none. After StopChecker has joined it, a new
    // thread would find mRunning false and exit at once.
    if (mCheckerThread.joinable()) {
        return 0;
    }
    mCheckerThread = std::thread([this]() { ZKCheckerLoop(); });
    return 0;
}

bool ShuffleService::Pause()
{
    std::unique_lock<std::mutex> lock(mPauseMutex);
    // Returns after gCheckerPauseMs, or as soon as StopChecker clears mRunning. The result is true
    // only when the full pause elapsed with the service still running.
    mPauseCv.wait_for(lock, std::chrono::milliseconds(gCheckerPauseMs.load()), [this]() { return !mRunning.load(); });
    return mRunning.load();
}

void ShuffleService::ZKCheckerLoop()
{
    common::Ref<common::Configuration> conf = common::Configuration::GetInstance();
    const int32_t timeout = conf != nullptr ? conf->GetInt("ryx.zookeeper.session.timeout", 0) : 0;
    while (mRunning.load()) {
        // mCheckerMutex is held across the pause and any recovery, so one whole cycle runs at a
        // time under it.
        std::lock_guard<std::mutex> cycle(mCheckerMutex);
        if (!Pause()) {
            break;
        }
        // Any state other than session expiry, whether success or another error, skips recovery
        // until the next pause.
        if (mZKAdapter->ClusterZKCheckAvailable() != cluster::RYX_ERR_ZK_SESSION_EXPIRED) {
            continue;
        }
        RecoverSession(timeout);
    }
}

void ShuffleService::RecoverSession(int sessionTimeout)
{
    // The binding shares the process's session; before the front is up it
    // is not loaded and has nothing to drop or restore.
    const bool bindingUp = mFrontInitialized.load();
    if (bindingUp) {
        (void)BmServerRemoveZkHandler();
    }
    (void)mZKAdapter->ClusterZKClose();
    (void)mZKAdapter->ClusterZKAdapterInit(sessionTimeout);
    common::RyxResult state;
    // Polls once per pause until the new session stops reporting a timeout or connection loss. A
    // stop during this wait returns without the health bump, the watcher or the restore.
    do {
        if (!Pause()) {
            return;
        }
        state = mZKAdapter->ClusterZKCheckAvailable();
    } while (state == cluster::RYX_ERR_ZK_TIMEOUT || state == cluster::RYX_ERR_ZK_CONNECTION_LOSS);
    rpc::Global::GetHealth()->GetIBCheck().mVersion.fetch_add(1);
    common::RyxResult watch = cluster::ClusterZKAdapter::ZKRegisterWatcher(true);
    // When the watcher cannot be registered, the recovery ends here and BmServerRestoreCluster is
    // not called for this session.
    if (watch % 2 != 0) {
        RYX_LOG_WARN("Failed to register watcher after recover zk client, hr is: " << watch << ", retry");
        return;
    }
    if (mFrontInitialized.load()) {
        uint32_t restore = BmServerRestoreCluster();
        if (restore % 2 != 0) {
            RYX_LOG_WARN("Failed to restore mf server, hr is: " << restore);
        }
    }
    RYX_LOG_INFO("Zk Server recovered from breakdown, Zk server client success to reconnect to Server");
}

common::RyxResult ShuffleService::Start()
{
    common::RyxResult result = mRpcServer->Start();
    if (result % 2 != 0) {
        common::AuditGlog(PidText().c_str(), "start", "shuffleService", "FAILED");
        RYX_LOG_ERROR("Failed to start shuffle service.");
        return result;
    }
    // Cleared only after the front started; a failed start leaves it unchanged and writes a FAILED
    // audit record.
    ShuffleBlob::mIsSdk = false;
    common::AuditGlog(PidText().c_str(), "start", "shuffleService", "SUCCESS");
    RYX_LOG_INFO("Shuffle service start successfully");
    return 0;
}

common::RyxResult ShuffleService::Shutdown()
{
    if (mRpcServer != nullptr) {
        (void)mRpcServer->Stop();
    }
    // Shutdown leaves the checker thread running; only Uninitialize and the destructor end it.
    cluster::ClusterZKAdapter::isRunning.store(false);
    RYX_LOG_INFO("Shuffle service stop successfully");
    common::AuditGlog(PidText().c_str(), "stop", "shuffleService", "SUCCESS");
    return 0;
}

common::RyxResult ShuffleService::Uninitialize()
{
    // The checker is ended first, so no recovery can call into the binding while the front is
    // released and the binding exits.
    StopChecker();
    // The front's server leaves the network and waits for running handlers;
    // then nothing can reach the memory fabric any more.
    mRpcServer = nullptr;
    if (mFrontInitialized.load()) {
        (void)BmServerExit();
    }
    return 0;
}

}  // namespace ryx::quarn
