/*
 * Brings up the metadata side of a meta node in a fixed order. Initialize reads the settings,
 * creates the shared manager table, fetches the cluster status and election singletons, resets the
 * store base directory and builds the two request handlers. Start then starts the RPC handler
 * before the TCP handler and writes an audit line for each. Both handlers receive the same manager
 * table and status manager, so requests on either front reach the same per-application managers.
 * Initialize and Start turn any thrown exception into a result code, and an odd result means
 * failure throughout.
 */
#include "quarn/meta/shuffle_meta_service.h"

#include <unistd.h>

#include <new>

#include "common/util/env_helper.h"
#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/meta/meta_store_dir.h"

namespace ryx::quarn {

namespace {

// Owner-only access for the store base directory.
constexpr uint32_t STORE_DIR_MODE = 0700;

const char *LastErrorText()
{
    // Falls back to the generic unknown-exception text when no error information is recorded.
    const common::ErrorInfo *info = common::RetrieveErrorInfo();
    return info != nullptr ? info->mErrorMessage.c_str() : common::UNKNOWN_EXCEPTION_MSG;
}

void Audit(const char *operation, const char *object, const char *outcome)
{
    // The process id, as text, is the first field of every audit line.
    std::string pid = std::to_string(getpid());
    common::AuditGlog(pid.c_str(), operation, object, outcome);
}

}  // namespace

ShuffleMetaService::ShuffleMetaService(std::string metaServerIp, uint16_t metaServerPort)
    : mMetaServerIp(std::move(metaServerIp)), mMetaServerPort(metaServerPort)
{}

ShuffleMetaService::~ShuffleMetaService()
{
    // Drops the handlers first, then the table and the cluster managers they were built with.
    mClientRequestHandler = nullptr;
    mMetadataManagerMap = nullptr;
    mTcpRequestHandler = nullptr;
    mClusterElectionManager = nullptr;
    mClusterStatusManager = nullptr;
}

RyxResult ShuffleMetaService::GetConfig()
{
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    // The node query front is bound to the loopback address only, and no setting changes it.
    mManagerIp = "127.0.0.1";
    // The int setting is cut to 16 bits: unset gives 3899, and a value of 70000 would become 4464.
    mManagerPort = static_cast<uint16_t>(mConf->GetInt("ryx.quarn.rpc.manager.port", DEFAULT_MANAGER_PORT));
    // Default 5000 when unset; it is later passed to the RPC handler's Initialize.
    mMetaTimeout = mConf->GetLong("ryx.quarn.rpc.shuffle_meta.timeout", DEFAULT_META_TIMEOUT);
    Ref<common::EnvHelper> envHelper = common::EnvHelper::GetInstance();
    if (envHelper == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "envHelper");
        return common::RYX_ERR_NULLPTR;
    }
    // The registered default carries a placeholder; values from the file
    // arrive expanded and pass unchanged.
    std::string inputLeveldbPath = envHelper->ReplaceRyx(mConf->GetString("ryx.kv.levelDB.path", ""));
    // The unresolved text is kept for messages, while mLeveldbPath receives the resolved path.
    mLeveldbConfiguredPath = inputLeveldbPath;
    // A nonzero return from RealPath is passed on as the result code itself.
    int result = common::FileUtil::RealPath(inputLeveldbPath, mLeveldbPath);
    if (result != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "FileUtil::RealPath(inputLeveldbPath, mLeveldbPath)");
        return static_cast<RyxResult>(result);
    }
    std::string inputWorkerPath = envHelper->ReplaceRyx(mConf->GetString("ryx.workers.dir", ""));
    result = common::FileUtil::RealPath(inputWorkerPath, mWorkerPath);
    if (result != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "FileUtil::RealPath(inputWorkerPath, mWorkerPath)");
        return static_cast<RyxResult>(result);
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetaService::InitMetadataRequestHandler()
{
    // Resets the store base directory with mode 0700 before any manager can open a store under it.
    // The configured path is passed for messages. Any failure is reported as RYX_FAIL.
    if (MetaStoreDir::Reset(mLeveldbPath, STORE_DIR_MODE, mLeveldbConfiguredPath) != common::RYX_OK) {
        return common::RYX_FAIL;
    }
    Ref<cluster::ClusterStatusManager> statusManager = mClusterStatusManager;
    // The table and both cluster managers must already be set; InitializeSteps creates them before
    // calling here.
    mClientRequestHandler = Ref<ShuffleMetadataRequestHandler>(new (std::nothrow) ShuffleMetadataRequestHandler(
        mLeveldbPath, mMetadataManagerMap, mClusterElectionManager, statusManager));
    if (mClientRequestHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mClientRequestHandler");
        return common::RYX_ERR_NULLPTR;
    }
    // Binds to the address given to the constructor, not the loopback one.
    RyxResult result = mClientRequestHandler->Initialize(mMetaServerIp, mMetaServerPort, mMetaTimeout);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to Init ShuffleMetaService. Rpc(" << mMetaServerIp << ":" << mMetaServerPort << ").");
        return result;
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetaService::InitTcpRequestHandler(const std::string &ip, uint16_t port)
{
    mTcpRequestHandler = Ref<ShuffleTcpRequestHandler>(
        new (std::nothrow) ShuffleTcpRequestHandler(mMetadataManagerMap, mClusterStatusManager));
    if (mTcpRequestHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mTcpRequestHandler");
        return common::RYX_ERR_NULLPTR;
    }
    RyxResult result = mTcpRequestHandler->Initialize(ip, port, mConf);
    if (result % 2 != 0) {
        // Logged at WARN here; InitializeSteps then logs an ERROR and reports RYX_FAIL.
        RYX_LOG_WARN("Failed to Init mTcpRequestHandler. (" << ip << ":" << port << ").");
        return result;
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetaService::InitializeSteps()
{
    RyxResult result = GetConfig();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "GetConfig()");
        return result;
    }
    // One table, shared by both handlers built below.
    mMetadataManagerMap = Ref<ShuffleMetaManagerFactory>(new (std::nothrow) ShuffleMetaManagerFactory());
    if (mMetadataManagerMap == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mMetadataManagerMap");
        return common::RYX_ERR_NULLPTR;
    }
    // The cluster singletons are fetched before the handlers because both handler constructors
    // take them.
    mClusterStatusManager = cluster::ClusterStatusManager::GetInstance();
    if (mClusterStatusManager == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mClusterStatusManager");
        return common::RYX_ERR_NULLPTR;
    }
    mClusterElectionManager = cluster::ClusterElectionManager::GetInstance();
    if (mClusterElectionManager == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mClusterElectionManager");
        return common::RYX_ERR_NULLPTR;
    }
    result = InitMetadataRequestHandler();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to init MetadataRequestHandler, hr is " << result);
        // The handler's own code appears only in the log; the caller sees RYX_FAIL.
        return common::RYX_FAIL;
    }
    result = InitTcpRequestHandler(mManagerIp, mManagerPort);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to start tcp server. hr is " << result << ", ip&port: " << mManagerIp << ":"
                                                           << mManagerPort);
        return common::RYX_FAIL;
    }
    RYX_LOG_INFO("Success initialize Meta Service.");
    return common::RYX_OK;
}

RyxResult ShuffleMetaService::Initialize()
{
    try {
        return InitializeSteps();
    } catch (...) {
        // Converts the exception in flight to a result code, then logs the text recorded for it.
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        RYX_LOG_ERROR("Get exception when start shuffle meta service as " << LastErrorText());
        return result;
    }
}

RyxResult ShuffleMetaService::StartSteps()
{
    // A missing handler, as after a failed or skipped Initialize, counts as RYX_FAIL.
    RyxResult result =
        mClientRequestHandler != nullptr ? mClientRequestHandler->Start() : static_cast<RyxResult>(common::RYX_FAIL);
    if (result % 2 != 0) {
        Audit("start", "ShuffleMetadataRequestHandler", "FAILED");
        RYX_LOG_ERROR("Failed to Start ShuffleMetaService");
        return result;
    }
    Audit("start", "ShuffleMetadataRequestHandler", "SUCCESS");
    // The TCP front is started only after the RPC handler has started. If the TCP start fails, the
    // RPC handler stays running.
    result = mTcpRequestHandler != nullptr ? mTcpRequestHandler->Start() : static_cast<RyxResult>(common::RYX_FAIL);
    if (result % 2 != 0) {
        Audit("start", "ShuffleTcpService", "FAILED");
        RYX_LOG_ERROR("Failed to Start ShuffleTcpService");
        return result;
    }
    Audit("start", "ShuffleTcpService", "SUCCESS");
    // The service-wide success line is written only when both fronts have started.
    Audit("start", "ShuffleMetaService", "SUCCESS");
    RYX_LOG_INFO("Shuffle meta service start successfully");
    return common::RYX_OK;
}

RyxResult ShuffleMetaService::Start()
{
    try {
        return StartSteps();
    } catch (...) {
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        // An exception produces a service-wide FAILED line, even if one handler had already logged
        // SUCCESS.
        Audit("start", "ShuffleMetaService", "FAILED");
        RYX_LOG_ERROR("Get exception when start shuffle meta service as " << LastErrorText());
        return result;
    }
}

RyxResult ShuffleMetaService::Shutdown()
{
    try {
        // Stops the RPC handler when one was built. The result is RYX_OK unless an exception is
        // thrown.
        if (mClientRequestHandler != nullptr) {
            mClientRequestHandler->Stop();
        }
        RYX_LOG_INFO("Success to stop shuffle meta service");
        Audit("stop", "ShuffleMetaService", "SUCCESS");
        return common::RYX_OK;
    } catch (...) {
        return RYX_RESULT_OF_CURRENT_EXCEPTION();
    }
}

}  // namespace ryx::quarn
