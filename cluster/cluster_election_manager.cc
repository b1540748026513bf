/*
 * Runs this metadata node's leader election over the cluster adapter and keeps it alive.
 * Initialize loads the configured node list, connects the adapter, creates its directories, runs
 * one election under the shared meta mutex, marks the service ready and starts the checker thread.
 * The election's outcome starts either a status listener (leader), which waits for every node to
 * report RUNNING, or an election loop (follower), which retries leadership every five seconds. The
 * checker re-opens an expired session and reruns the election. Detached threads count themselves
 * in mActiveThreads and stop once mRunning is cleared; the exit hook clears it, wakes every Pause
 * and waits up to 30 seconds for them.
 */
#include "cluster/cluster_election_manager.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <shared_mutex>

#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/health/health.h"
#include "common/util/configuration.h"
#include "common/util/executor_service.h"
#include "common/util/log_line.h"
#include "common/util/turn_lock.h"

namespace ryx::cluster {

namespace {

// Length of every Pause in the loops, and the step that LogWaitingNodes multiplies by the cycle
// number to print waited seconds.
constexpr int kPauseSecs = 5;
// How long the leader's status listener waits for all nodes to report RUNNING before it marks the
// local node BROKEN.
constexpr int64_t kListenLimitSecs = 300;

// Serialises the checker's cycles, the status listener's cycles and the
// release of the adapter and meta-node references. Both loops sleep holding
// it and take it again at once: granted in turn, each gets its cycles.
// Never destroyed: a detached thread may still wait on it at exit.
common::TurnLock &ElectionLock()
{
    static auto *lock = new common::TurnLock();
    return *lock;
}

// Never freed: detached threads use the instance until the process ends.
Ref<ClusterElectionManager> &InstanceSlot()
{
    static auto *slot = new Ref<ClusterElectionManager>();
    return *slot;
}

// Guards the instance slot; GetInstance and StopAtExit both read it under this mutex.
std::mutex gInstanceMutex;

// Wall-clock seconds from std::time, so the listener's 300-second limit moves if the system clock
// is changed.
int64_t NowSecs()
{
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

Ref<ClusterElectionManager> ClusterElectionManager::GetInstance()
{
    // On the first call the instance is made here; a failed nothrow allocation leaves the slot
    // null and returns null, so a later call tries again. The exit hook is registered only when
    // creation succeeds, so once per process.
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    Ref<ClusterElectionManager> &slot = InstanceSlot();
    if (slot == nullptr) {
        slot = Ref<ClusterElectionManager>(new (std::nothrow) ClusterElectionManager());
        if (slot != nullptr) {
            std::atexit(&ClusterElectionManager::StopAtExit);
        }
    }
    return slot;
}

ClusterElectionManager::~ClusterElectionManager()
{
    // Clears the flag, then takes the election lock so no checker or listener cycle is half-way
    // through when the adapter and meta-node references are dropped.
    mRunning.store(false);
    std::lock_guard<common::TurnLock> guard(ElectionLock());
    mClusterZKAdapter = nullptr;
    mMetaNodeInfo = nullptr;
}

// Registered after the adapter's own exit hook, so it runs first: the
// threads end, and the status thread is joined, while the session and the
// adapter's statics still exist.
void ClusterElectionManager::StopAtExit()
{
    Ref<ClusterElectionManager> self;
    {
        std::lock_guard<std::mutex> guard(gInstanceMutex);
        // Copies the reference under the mutex; the copy keeps the instance alive for the rest of
        // the hook.
        self = InstanceSlot();
    }
    if (self == nullptr) {
        return;
    }
    {
        // mRunning is cleared under the pause mutex so a Pause that has just tested its predicate
        // cannot miss the notify_all that follows.
        std::lock_guard<std::mutex> guard(self->mPauseMutex);
        self->mRunning.store(false);
    }
    self->mPauseCv.notify_all();
    constexpr auto kExitLimit = std::chrono::seconds(30);
    auto end = std::chrono::steady_clock::now() + kExitLimit;
    // Polls every 10 ms for up to 30 s; a thread still counted after the limit is left running and
    // the status manager is stopped anyway.
    while (self->mActiveThreads.load() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (self->mClusterStatusManager != nullptr) {
        self->mClusterStatusManager->Stop();
    }
}

// True when the full time passed with mRunning still set; false as soon as it is cleared, because
// wait_for returns the predicate's value. Example: Pause(5) with the exit hook running 2 s in
// returns false after about 2 s.
bool ClusterElectionManager::Pause(int seconds)
{
    std::unique_lock<std::mutex> guard(mPauseMutex);
    return !mPauseCv.wait_for(guard, std::chrono::seconds(seconds), [this] { return !mRunning.load(); });
}

RyxResult ClusterElectionManager::Initialize(const Ref<ClusterStatusManager> &statusManager,
                                             const std::string &metaServerIp, const std::string &metaNodeLists)
{
    mClusterStatusManager = statusManager;
    mMetaNodeInfo = common::MetaNodeInfo::GetInstance();
    if (mMetaNodeInfo == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mMetaNodeInfo");
        return common::RYX_ERR_NULLPTR;
    }
    mMetaNodeInfo->mLocalIp = metaServerIp;
    std::string lists = metaNodeLists;
    MetaStatusMap nodes;
    // Splits the comma-separated node list into a status map; on failure the shared map is left as
    // it was.
    RyxResult result = ClusterZKAdapter::PutMetaIntoContainer(lists, ",", nodes);
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("Get meta node status error.");
        return result;
    }
    {
        // Exclusive lock: GetSlaveNodes and the status listener read or write this map from other
        // threads.
        std::unique_lock<std::shared_mutex> guard(mMetaNodeInfo->mStatusLock);
        mMetaNodeInfo->mNodeStatusMap = std::move(nodes);
    }
    mClusterZKAdapter = ClusterZKAdapter::GetInstance(DAEMON);
    if (mClusterZKAdapter == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mClusterZKAdapter");
        return common::RYX_ERR_NULLPTR;
    }
    auto conf = common::Configuration::GetInstance();
    if (conf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "conf");
        return common::RYX_ERR_NULLPTR;
    }
    result = mClusterZKAdapter->ClusterZKAdapterInit(
        conf->GetInt("ryx.zookeeper.session.timeout", kDefaultSessionTimeoutMs));
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("Failed to connect to Zookeeper server");
        return result;
    }
    result = mClusterZKAdapter->ClusterZKMakeDir();
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("Failed to make dir.");
        return result;
    }
    result = InitializeElection(metaServerIp);
    // A failed first election reports this node BROKEN to the cluster before returning.
    if (result != common::RYX_OK) {
        (void)ClusterZKAdapter::ZKSetStatus(metaServerIp, common::BROKEN);
        return result;
    }
    mMetaNodeInfo->mServiceReady.store(1);
    return InitializeClusterZKChecker();
}

RyxResult ClusterElectionManager::SetNodeStatus(common::MetaNodeStatus status)
{
    if (mMetaNodeInfo == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mMetaNodeInfo");
        return common::RYX_ERR_NULLPTR;
    }
    return ClusterZKAdapter::ZKSetStatus(mMetaNodeInfo->mLocalIp, status);
}

RyxResult ClusterElectionManager::DeleteMetaLeader()
{
    // Only a leader deletes its election entry; every other node, or one without meta-node info,
    // returns OK. The adapter's static running flag is cleared first.
    if (mMetaNodeInfo == nullptr || mMetaNodeInfo->mRole.load() != common::LEADER) {
        return common::RYX_OK;
    }
    RYX_LOG_INFO("Meta leader try delete leader information in zookeeper");
    ClusterZKAdapter::isRunning.store(false);
    return ClusterZKAdapter::ZKTryDeleteMetaElectionLeader();
}

std::vector<std::string> ClusterElectionManager::GetSlaveNodes()
{
    // Slaves are nodes other than the leader and this node whose status is not BROKEN. Example: A
    // leader, B local, C RUNNING, D BROKEN gives [C]. The map is copied under a shared lock so the
    // loop runs with no lock held.
    std::vector<std::string> slaves;
    if (mMetaNodeInfo == nullptr) {
        return slaves;
    }
    std::string leader;
    {
        std::unique_lock<std::shared_mutex> guard(mMetaNodeInfo->mLeaderLock);
        leader = mMetaNodeInfo->mLeaderIp;
    }
    const std::string &local = mMetaNodeInfo->mLocalIp;
    std::map<std::string, common::MetaNodeStatus> statuses;
    {
        std::shared_lock<std::shared_mutex> guard(mMetaNodeInfo->mStatusLock);
        statuses = mMetaNodeInfo->mNodeStatusMap;
    }
    for (const auto &node : statuses) {
        if (node.first != leader && node.first != local && node.second != common::BROKEN) {
            slaves.push_back(node.first);
        }
    }
    return slaves;
}

void ClusterElectionManager::AddRpcServer(ryx::rpc::Server *server)
{
    std::lock_guard<std::mutex> guard(mRpcServerMutex);
    // A set, so adding the same server twice keeps one entry.
    mRpcServers.insert(server);
}

RyxResult ClusterElectionManager::InitializeElection(const std::string &address)
{
    // The whole election runs inside the meta mutex, which is released even when a step fails. The
    // first failing step's code wins over a release failure: election fails with X, release OK,
    // returns X; all steps OK but release fails, returns the release code.
    RyxResult result = ClusterZKAdapter::ZKWaitAndCreateMetaMutex();
    if (result != common::RYX_OK) {
        return result;
    }
    result = ElectionLeaderOperate();
    if (result == common::RYX_OK) {
        // ZKElectionOperate has set the role, which chooses the leader or follower path.
        result = mMetaNodeInfo->mRole.load() == common::LEADER ? LeaderOperate(address) : FollowerOperate(address);
    }
    if (result == common::RYX_OK) {
        result = ClusterZKAdapter::ZKRegisterWatcher(false);
    }
    RyxResult released = ClusterZKAdapter::ZKReleaseMetaMutex();
    return result != common::RYX_OK ? result : released;
}

RyxResult ClusterElectionManager::ElectionLeaderOperate()
{
    // Any adapter failure becomes RYX_FAIL; the adapter's own code is only lost, not logged.
    if (ClusterZKAdapter::ZKElectionOperate(mMetaNodeInfo) != common::RYX_OK) {
        RYX_LOG_ERROR("Failed to election leader");
        return common::RYX_FAIL;
    }
    return common::RYX_OK;
}

RyxResult ClusterElectionManager::ElectionFollowerOperate()
{
    if (ClusterZKAdapter::ZKCreateMetaElectionFollower(mMetaNodeInfo) != common::RYX_OK) {
        RYX_LOG_ERROR("Election follower operate start failed");
        return common::RYX_FAIL;
    }
    return common::RYX_OK;
}

RyxResult ClusterElectionManager::LeaderOperate(const std::string &address)
{
    // The leader clears and recreates the dynamic status entries before listening; on failure this
    // node is reported BROKEN.
    RyxResult result = ClusterZKAdapter::ZKClearAndCreateStatusDynamic(mMetaNodeInfo);
    if (result != common::RYX_OK) {
        (void)ClusterZKAdapter::ZKSetStatus(address, common::BROKEN);
        RYX_LOG_ERROR("Failed to create meta status, hr is: " << result);
        return result;
    }
    return StartStatusListenThread();
}

RyxResult ClusterElectionManager::FollowerOperate(const std::string &address)
{
    // The follower registers its election entry, then retries leadership in a detached loop; on
    // failure this node is reported BROKEN.
    RyxResult result = ElectionFollowerOperate();
    if (result != common::RYX_OK) {
        (void)ClusterZKAdapter::ZKSetStatus(address, common::BROKEN);
        RYX_LOG_ERROR("Failed to create follower node, hr is: " << result);
        return result;
    }
    return StartElectionThread();
}

RyxResult ClusterElectionManager::StartDetached(void (ClusterElectionManager::*body)())
{
    // Counted before the thread starts so the exit hook never sees zero while a thread is being
    // created. If thread creation throws, the count is undone and the exception propagates;
    // otherwise the result is always OK.
    mActiveThreads.fetch_add(1);
    try {
        std::thread([this, body] {
            (this->*body)();
            mActiveThreads.fetch_sub(1);
        }).detach();
    } catch (...) {
        mActiveThreads.fetch_sub(1);
        throw;
    }
    return common::RYX_OK;
}

RyxResult ClusterElectionManager::InitializeClusterZKChecker()
{
    return StartDetached(&ClusterElectionManager::ZKCheckerLoop);
}

RyxResult ClusterElectionManager::StartElectionThread()
{
    return StartDetached(&ClusterElectionManager::ElectionLoop);
}

RyxResult ClusterElectionManager::StartStatusListenThread()
{
    return StartDetached(&ClusterElectionManager::StatusListenLoop);
}

// The Part's election thread takes no notice of mRunning; here it ends with
// the process too, so it never runs into a session closed at exit.
void ClusterElectionManager::ElectionLoop()
{
    // Retries leadership every kPauseSecs seconds; ends when this node has become leader, when an
    // attempt fails, or when Pause is cut short by the exit hook.
    common::SetCurrentThreadName("metaElection");
    while (mRunning.load()) {
        if (mMetaNodeInfo->mRole.load() == common::LEADER) {
            return;
        }
        RyxResult result = ElectionLeaderOperate();
        if (result != common::RYX_OK) {
            RYX_LOG_ERROR("Failed to try to be meta leader, hr is: " << result);
            return;
        }
        if (!Pause(kPauseSecs)) {
            return;
        }
    }
}

void ClusterElectionManager::MarkLocalBroken()
{
    // Changes only the local map, not the status kept by the adapter.
    std::unique_lock<std::shared_mutex> guard(mMetaNodeInfo->mStatusLock);
    mMetaNodeInfo->mNodeStatusMap[mMetaNodeInfo->mLocalIp] = common::BROKEN;
}

void ClusterElectionManager::LogWaitingNodes(uint32_t cycle, const MetaStatusList &nodes)
{
    // Prints progress every fifth cycle: cycle 10 prints "50/300". Every node not yet RUNNING is
    // logged on each cycle.
    if (cycle % kPauseSecs == 0) {
        RYX_LOG_INFO("Waiting for all meta node status running, time: " << kPauseSecs * cycle << "/" << kListenLimitSecs
                                                                        << " (s)......");
    }
    for (const auto &node : nodes) {
        RYX_LOG_INFO("Meta node: " << node.first << " is not ready, state is: " << static_cast<int32_t>(node.second));
    }
}

void ClusterElectionManager::StatusListenLoop()
{
    common::SetCurrentThreadName("metaStatus");
    int64_t start = NowSecs();
    for (uint32_t cycle = 0;; ++cycle) {
        if (!mRunning.load() || NowSecs() - start > kListenLimitSecs) {
            break;
        }
        // Taken for each cycle and held through the Pause below, so checker cycles wait until this
        // iteration ends; continue releases it and the next cycle takes it again.
        std::unique_lock<common::TurnLock> election(ElectionLock());
        if (mMetaNodeInfo == nullptr) {
            return;
        }
        MetaStatusList list;
        if (ClusterZKAdapter::ZKGetNodeWithStatusList(list) != common::RYX_OK) {
            // A failed read marks the local node BROKEN and ends listening at once.
            MarkLocalBroken();
            return;
        }
        MetaStatusList waiting;
        for (const auto &node : list) {
            if (node.second != common::RUNNING) {
                waiting.push_back(node);
            }
        }
        if (!waiting.empty()) {
            LogWaitingNodes(cycle, waiting);
            Pause(kPauseSecs);
            continue;
        }
        {
            // The shared map is updated only once every node reports RUNNING, in one exclusive
            // section.
            std::unique_lock<std::shared_mutex> guard(mMetaNodeInfo->mStatusLock);
            for (const auto &node : list) {
                mMetaNodeInfo->mNodeStatusMap[node.first] = node.second;
            }
        }
        mMetaNodeInfo->mServiceReady.store(1);
        RYX_LOG_INFO("All of metadata node is running, allowed to provide metadata service");
        return;
    }
    int64_t elapsed = NowSecs() - start;
    // Elapsed exceeds the limit only when the loop broke on time; a break because mRunning was
    // cleared leaves the status untouched.
    if (elapsed > kListenLimitSecs && mMetaNodeInfo != nullptr) {
        RYX_LOG_ERROR("Time out for listen metadata all running. timeout is: "
                      << kListenLimitSecs << "(s), has processed " << elapsed << "(s)");
        MarkLocalBroken();
    }
}

void ClusterElectionManager::ZKCheckerLoop()
{
    common::SetCurrentThreadName("zkChecker");
    auto conf = common::Configuration::GetInstance();
    // Falls back to 0 when no configuration instance exists.
    int sessionTimeout = conf != nullptr ? conf->GetInt("ryx.zookeeper.session.timeout", kDefaultSessionTimeoutMs) : 0;
    while (mRunning.load()) {
        // The lock is held through the pause and the cycle, then released at the end of each
        // iteration and taken again.
        std::lock_guard<common::TurnLock> election(ElectionLock());
        if (!Pause(kPauseSecs)) {
            return;
        }
        ZKCheckerCycle(sessionTimeout);
    }
}

void ClusterElectionManager::ZKCheckerCycle(int sessionTimeout)
{
    RyxResult available = mClusterZKAdapter->ClusterZKCheckAvailable();
    // Without a session handle (a failed re-open of an earlier cycle) the
    // checker tries again, as it does after an expiry.
    if (available != RYX_ERR_ZK_SESSION_EXPIRED && available != common::RYX_ERR_NULLPTR) {
        return;
    }
    // The status thread is stopped and the old session closed before re-opening; a failed re-open
    // returns here and a later cycle starts over.
    mClusterStatusManager->Stop();
    (void)mClusterZKAdapter->ClusterZKClose();
    if (mClusterZKAdapter->ClusterZKAdapterInit(sessionTimeout) != common::RYX_OK) {
        RYX_LOG_WARN("Failed to init zk adapter, waiting for reConnect");
        return;
    }
    // Waits in kPauseSecs steps while the new session reports a timeout or a lost connection; any
    // other result, including another expiry, ends the wait and recovery goes on.
    do {
        if (!Pause(kPauseSecs)) {
            return;
        }
        available = mClusterZKAdapter->ClusterZKCheckAvailable();
    } while (available == RYX_ERR_ZK_TIMEOUT || available == RYX_ERR_ZK_CONNECTION_LOSS);
    // If the status thread cannot start, recovery stops with the session open; later cycles act
    // again only on expiry or a missing handle.
    if (mClusterStatusManager->StartGetClusterStatusThread() != common::RYX_OK) {
        return;
    }
    const std::string &local = mMetaNodeInfo->mLocalIp;
    RyxResult result = InitializeElection(local);
    if (result != common::RYX_OK) {
        (void)ClusterZKAdapter::ZKSetStatus(local, common::BROKEN);
        RYX_LOG_WARN("Failed to initialize election function after recover zk client, hr is: " << result);
        return;
    }
    // Bumps the health check's version counter after a successful re-election, before this node
    // reports RUNNING again.
    ryx::rpc::Global::GetHealth()->GetIBCheck().mVersion.fetch_add(1);
    result = ClusterZKAdapter::ZKSetStatus(local, common::RUNNING);
    if (result != common::RYX_OK) {
        (void)ClusterZKAdapter::ZKSetStatus(local, common::BROKEN);
        RYX_LOG_WARN("Failed to set status of ip: " << local << ", hr is: " << result);
        return;
    }
    RYX_LOG_INFO("ZK Client recovered from brokenDown, Zk meta client success to reconnect to Server");
}

}  // namespace ryx::cluster
