/*
 * Reads the cluster settings and decides whether this node is a meta node by matching the
 * configured meta list against the node's own addresses. On a meta node it then sets up the worker
 * status manager and the election manager, and writes RUNNING for itself. Initialize must run
 * first: Start and Shutdown act only when CheckMetaNode has set mIsMetaNode, and then use the
 * managers that InitializeSteps stored. Start runs only the status thread; Shutdown gives up
 * leadership and then stops that thread. The address lookup is a process-wide function pointer
 * that test programs can swap.
 */
#include "cluster/cluster_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/util/configuration.h"
#include "common/util/env_helper.h"
#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::cluster {

namespace {

constexpr RyxResult RYX_ERR_META_LIST_MISSING = common::MakeResult(common::RESULT_FAMILY_COMMON, 5);  // 2000011

// CheckMetaNode and ListNodeAddresses read this on whatever thread calls them; being atomic, each
// load sees either the old or the new function whole.
std::atomic<ClusterService::NodeAddressSource> gNodeAddressSource{&common::GetNodeIPSet};

std::string LastErrorMessage()
{
    const common::ErrorInfo *info = common::RetrieveErrorInfo();
    return info != nullptr ? info->mErrorMessage : "";
}

}  // namespace

void ClusterService::SetNodeAddressSource(NodeAddressSource source)
{
    // A null source puts GetNodeIPSet back, so the pointer loaded later is never null.
    gNodeAddressSource.store(source != nullptr ? source : &common::GetNodeIPSet);
}

uint32_t ClusterService::ListNodeAddresses(std::set<std::string> &ips)
{
    return gNodeAddressSource.load()(ips);
}

RyxResult ClusterService::GetConfig()
{
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    // Kept for the election manager; CheckMetaNode reads the same key again for its own check.
    mMetaNodeLists = mConf->GetString("ryx.quarn.meta.node_lists", "");
    auto envHelper = common::EnvHelper::GetInstance();
    if (envHelper == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "envHelper");
        return common::RYX_ERR_NULLPTR;
    }
    // The configured directory goes through ReplaceRyx before RealPath resolves it to a canonical
    // path, which replaces mWorkerPath only on success.
    mWorkerPath = envHelper->ReplaceRyx(mConf->GetString("ryx.workers.dir", ""));
    std::string realPath;
    int result = common::FileUtil::RealPath(mWorkerPath, realPath);
    if (result != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "FileUtil::RealPath(mWorkerPath, realPath)");
        struct stat st {};
        // stat separates a path that cannot be reached, reported with its errno text, from one
        // that exists but that RealPath still refused.
        std::string why = stat(mWorkerPath.c_str(), &st) != 0 ? std::strerror(errno) : "not a valid path";
        RYX_LOG_ERROR("The worker list ryx.workers.dir = " << mWorkerPath << " cannot be used: " << why
                                                           << "; it holds the workers' host names, one a line");
        // RealPath's nonzero code is passed on as the result.
        return static_cast<RyxResult>(result);
    }
    mWorkerPath = realPath;
    if (!common::FileUtil::IsPathValid(mWorkerPath)) {
        RYX_LOG_ERROR("Failed to execute "
                      << "FileUtil::IsPathValid(mWorkerPath)");
        return common::RYX_FAIL;
    }
    return common::RYX_OK;
}

RyxResult ClusterService::CheckMetaNode()
{
    std::string lists = mConf->GetString("ryx.quarn.meta.node_lists", "");
    if (lists.empty()) {
        RYX_LOG_ERROR(
            "Can't to get info about meta info lists, please set in ryx.conf as format "
            "\"ryx.quarn.meta.node_lists = ip\"");
        return RYX_ERR_META_LIST_MISSING;
    }
    std::set<std::string> metaNodes;
    // A std::set drops duplicates and is walked in sorted order, so when several listed addresses
    // belong to this node the smallest one wins: the list "b,a" with both local gives "a".
    common::SplitStr(lists, ",", metaNodes);
    std::set<std::string> nodeIpSet;
    uint32_t result = gNodeAddressSource.load()(nodeIpSet);
    if (result != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "GetNodeIPSet(nodeIpSet)");
        return result;
    }
    // With no match the role flags keep their worker defaults and the check still returns success.
    for (const auto &address : metaNodes) {
        if (nodeIpSet.count(address) != 0) {
            mMetaServerIp = address;
            mIsMetaNode = true;
            mIsWorkerOnly = false;
            break;
        }
    }
    return common::RYX_OK;
}

RyxResult ClusterService::InitializeSteps()
{
    RyxResult result = GetConfig();
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("Failed to execute "
                      << "GetConfig()");
        return result;
    }
    result = CheckMetaNode();
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("Failed to execute "
                      << "CheckMetaNode()");
        return result;
    }
    // A worker stops here with success: no status manager, election manager or session is set up.
    if (mIsWorkerOnly) {
        return common::RYX_OK;
    }
    mClusterStatusManager = ClusterStatusManager::GetInstance();
    if (mClusterStatusManager == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mClusterStatusManager");
        return common::RYX_ERR_NULLPTR;
    }
    // The status manager is set up first because the election manager's Initialize takes it as an
    // argument.
    result = mClusterStatusManager->Initialize(mWorkerPath);
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("Failed to execute "
                      << "mClusterStatusManager->Initialize(mWorkerPath)");
        return result;
    }
    mClusterElectionManager = ClusterElectionManager::GetInstance();
    if (mClusterElectionManager == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mClusterElectionManager");
        return common::RYX_ERR_NULLPTR;
    }
    result = mClusterElectionManager->Initialize(mClusterStatusManager, mMetaServerIp, mMetaNodeLists);
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("Failed to execute "
                      << "mClusterElectionManager->Initialize(mClusterStatusManager, mMetaServerIp, mMetaNodeLists)");
        return result;
    }
    // Written last, so a node reports RUNNING only after both managers have been set up without
    // error.
    result = mClusterElectionManager->SetNodeStatus(common::RUNNING);
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("Failed to execute "
                      << "mClusterElectionManager->SetNodeStatus(MetaNodeStatus::RUNNING)");
        return result;
    }
    return common::RYX_OK;
}

// A failed node must not report RUNNING to the leader: an exception ends
// the initialisation without the status write.
RyxResult ClusterService::Initialize()
{
    try {
        return InitializeSteps();
    } catch (...) {
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        RYX_LOG_ERROR("Get exception when initialize cluster service as " << LastErrorMessage());
        return result;
    }
}

RyxResult ClusterService::Start()
{
    if (!mIsMetaNode) {
        return common::RYX_OK;
    }
    try {
        std::string pid = std::to_string(getpid());
        // Only the status thread starts here; a repeated call gets success without a second
        // thread, since StartGetClusterStatusThread keeps at most one.
        RyxResult result = mClusterStatusManager->StartGetClusterStatusThread();
        if (result != common::RYX_OK) {
            // An audit record with this process id is written for either outcome.
            common::AuditGlog(pid.c_str(), "start", "ClusterStatusManager", "FAILED");
            RYX_LOG_ERROR("Failed to start ClusterStatusManager");
            return result;
        }
        common::AuditGlog(pid.c_str(), "start", "ClusterStatusManager", "SUCCESS");
        return common::RYX_OK;
    } catch (...) {
        // The exception is turned into a result here, so no exception leaves Start.
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        RYX_LOG_ERROR("Get exception when start cluster service as " << LastErrorMessage());
        return result;
    }
}

RyxResult ClusterService::Shutdown()
{
    if (!mIsMetaNode) {
        return common::RYX_OK;
    }
    try {
        // Leadership is given up before the status thread stops; if that fails, the error is
        // returned and the status thread keeps running.
        RyxResult result = mClusterElectionManager->DeleteMetaLeader();
        if (result != common::RYX_OK) {
            RYX_LOG_ERROR("Failed to execute "
                          << "mClusterElectionManager->DeleteMetaLeader()");
            return result;
        }
        // Stop joins the thread, so Shutdown returns only after the last refresh cycle has ended.
        mClusterStatusManager->Stop();
        return common::RYX_OK;
    } catch (...) {
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        RYX_LOG_ERROR("Get exception when shutdown cluster service as " << LastErrorMessage());
        return result;
    }
}

}  // namespace ryx::cluster
