/*
 * Implements the C entry points for broadcast variables on top of the metadata leader, the node's
 * shuffle server and the big-memory wrapper. BroadcastInitialize must succeed first: it reads the
 * configuration, starts logging and the RPC engines, finds the leader, builds the block cache and
 * starts the big-memory wrapper. Creators make blocks through the node's server or on a remote
 * node with Bm calls, cache their ids and sizes, then report them to the leader. Readers fetch ids
 * and sizes into the cache and map blocks lazily. Any odd result counts as failure throughout.
 */
#include "quarn/sdk/broadcast/base/base_api_broadcast.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>

#include "cluster/cluster_zk_adapter.h"
#include "cluster/meta_node_info.h"
#include "common/api/base_api_util.h"
#include "common/rpc/rpc_setter.h"
#include "common/util/configuration.h"
#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log.h"
#include "common/util/log_line.h"
#include "common/util/namespace_rules.h"
#include "fabdl.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/shuffle/meta_leader_info.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/rpc/shuffle_server_rpc_engine.h"
#include "quarn/sdk/big_memory/base/base_api_bm.h"
#include "quarn/sdk/broadcast/base/broadcast_sdk_cache.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"
#include "ylog.h"

namespace {

using namespace ryx::quarn;
using ryx::common::GenBcVarName;
using ryx::common::Ref;
using ryx::common::RyxResult;
using ryx::common::RyxSetErrorInfo;

// Process-wide state of this image; nothing of it is exported.
Ref<ryx::common::Configuration> g_configuration_broadcast;
// Created by RunInitialization and read only through Cache() under gEngineMutex; while it is null
// every cache-using entry point returns RYX_ERR_NULLPTR.
Ref<BroadcastSdkCache> g_broadcastCache;
Ref<ShuffleMetaRPCEngine> g_ShuffleMetaRPCEngine;
Ref<ShuffleServerRPCEngine> g_shuffleServerRPCEngine;
Ref<ryx::common::MetaNodeInfo> g_metaNode_broadcast;
Ref<ryx::cluster::ClusterZKAdapter> g_clusterZkAdapter_broadcast;
// Set by the exchange that claims an initialisation attempt; ReleaseGuard,
// BroadcastInitRpcCliMetaLeaderIp's failure path and BroadcastUninitialize clear it, so the next
// call tries again.
std::atomic<bool> g_initFlag_broadcast{false};
// Makes BroadcastUninitialize do its work once; only a fully successful initialisation clears it
// again.
std::atomic<bool> g_uninitFlag_broadcast{false};
// Nonzero once CheckMfNode found this host is no fabric node. It is passed to BmInitialize as the
// client flag and switches RegisterBroadcastApp and GetRemoteNodeInfo onto their non-fabric paths.
std::atomic<uint32_t> g_notMfNode_broadcast{0};
// Filled by CheckMfNode or by a registration reply, narrowed to 16 bits when reported by
// GetRemoteNodeInfo.
std::atomic<uint32_t> g_mfNodeId_broadcast{0};

// The registered set, the token and the node id of registration change
// together under this mutex.
std::mutex gAppStateMutex;
// Holds the applications that registered; only MarkBroadcastApplicationCompleted erases them, and
// a registered id skips the registration call.
std::set<std::string> g_appIdSet_broadcast;
// Recorded by RegisterBroadcastApp and sent with later server and Bm calls through Token(); ""
// before registration and after unregistration.
std::string g_nsToken_broadcast;

// Setting an engine global from two threads at once could drop the old
// engine twice: each call sets it here and works on its own copy. The
// engine classes guard their own instances (Instance, GetInstance).
std::mutex gEngineMutex;

// One initialisation or uninitialisation at a time. A caller that waited
// while one ran takes its outcome.
std::mutex gInitMutex;
// Counts finished attempts. It is bumped under gInitMutex, so a caller that reads it before
// locking and finds it changed afterwards knows an attempt ended while it waited.
std::atomic<uint64_t> gInitRuns{0};
// The result of the last real attempt, its message and whether any error info existed, kept so
// waiting callers can report the same failure.
RyxResult gInitOutcome = 0;
std::string gInitOutcomeText;
bool gInitOutcomeHasText = false;

// Default pause of ten milliseconds between allocation retries; tests change it through
// SetBroadcastAllocRetryPauseForTest.
std::atomic<uint32_t> gAllocRetryPauseMicros{10000};

// With the default pause, a block keeps retrying for about ten seconds (1000 × 10 ms) before
// AllocBmForBlockRemotely gives up.
constexpr uint32_t ALLOC_ATTEMPTS = 1000;
constexpr uint32_t BM_REMOTE_FLAGS = 16;
// Matches the 64-byte id buffer BmAlloc requires.
constexpr size_t BM_ID_BUFFER = 64;
// BmMmap protections: readers map blocks read-only, the creator read-write.
constexpr uint32_t BLOCK_PROT_READ = 1;
constexpr uint32_t BLOCK_PROT_READ_WRITE = 3;
constexpr const char *OWN_NODE_ADDRESS = "127.0.0.1:9999";
// The leader's answers for an application it holds nothing of and for a
// variable without blocks there.
constexpr RyxResult META_UNKNOWN_APPLICATION = 2060205;
constexpr RyxResult META_UNKNOWN_VARIABLE = 2060411;

// Returns "" when no error info is recorded, so it can be appended to messages without a null
// check.
std::string LastError()
{
    const ryx::common::ErrorInfo *info = ryx::common::RetrieveErrorInfo();
    return info == nullptr ? std::string() : info->mErrorMessage;
}

// Turns the wrapper's null into "" for the same reason.
std::string BmLastError()
{
    const char *why = BmGetLastErrorMessage();
    return why == nullptr ? std::string() : why;
}

// A result of 0 from the shared input check means the id is accepted; every other value rejects
// it.
bool AppIdValid(const char *appId)
{
    return ryx::common::CheckInputWithCharPtr(appId, false, false) == 0;
}

// A message and the one it is followed by, kept apart.
std::string Joined(const std::string &message, const std::string &next)
{
    // For example Joined("a", "") gives "a" and Joined("a", "b") gives "a; b".
    return next.empty() ? message : message + "; " + next;
}

// 2120001 when no node can make the namespace appId names.
RyxResult RefuseUnfitName(const char *appId)
{
    // NamespaceNameProblem returns "" for a fit name; any other text is recorded with the "Invalid
    // params: " prefix and the nonzero code is returned.
    std::string why = ryx::common::NamespaceNameProblem(appId);
    return why.empty() ? 0 : RyxSetErrorInfo(BC_ERR_INVALID_PARAM, "Invalid params: " + why);
}

// Tokens never reach the log or the last error in the clear.
bool TokenValid(const char *token)
{
    return ryx::common::CheckSecretWithCharPtr(token, true, false) == 0;
}

// Sets an engine global to what make returns, both under the mutex, and
// hands the caller its own copy.
template <typename Engine, typename Make>
Ref<Engine> SetEngine(Ref<Engine> &global, Make &&make)
{
    // make runs while the lock is held, so two threads cannot interleave replacing the global; the
    // returned copy keeps the engine alive even when another thread replaces the global
    // afterwards.
    std::lock_guard<std::mutex> guard(gEngineMutex);
    global = make();
    return global;
}

Ref<ShuffleMetaRPCEngine> MetaEngine()
{
    // Each call reassigns the global to the class's current instance, so the global follows
    // whatever Instance() returns.
    return SetEngine(g_ShuffleMetaRPCEngine, [] { return ShuffleMetaRPCEngine::Instance(); });
}

Ref<ShuffleServerRPCEngine> ServerEngine()
{
    return SetEngine(g_shuffleServerRPCEngine, [] { return ShuffleServerRPCEngine::GetInstance(true); });
}

Ref<ShuffleServerRPCEngine> NewServerEngine()
{
    // Replaces the global with a fresh instance; used by a driver's first registration and by
    // flag-1 initialisation.
    return SetEngine(g_shuffleServerRPCEngine, [] { return ShuffleServerRPCEngine::CreateInstance(); });
}

Ref<BroadcastSdkCache> Cache()
{
    std::lock_guard<std::mutex> guard(gEngineMutex);
    return g_broadcastCache;
}

// A call before BroadcastInitialize finds no cache.
Ref<BroadcastSdkCache> CacheOrLog()
{
    Ref<BroadcastSdkCache> cache = Cache();
    if (cache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_broadcastCache");
    }
    return cache;
}

// Copies under the state mutex so a concurrent registration cannot tear the string; must not be
// called while gAppStateMutex is held, as the mutex is not recursive.
std::string Token()
{
    std::lock_guard<std::mutex> guard(gAppStateMutex);
    return g_nsToken_broadcast;
}

RyxResult NullValue(const char *name)
{
    RYX_LOG_ERROR("Unexpected nullptr value " << name);
    return ryx::common::RYX_ERR_NULLPTR;
}

// The request of the variable calls; empty when memory is short.
Ref<BroadcastVar> VarRequest(const char *appId, uint32_t broadcastId, uint32_t blockNum)
{
    // With nothrow allocation, a failure returns null and callers report RYX_ERR_NULLPTR.
    Ref<BroadcastVar> request = new (std::nothrow) BroadcastVar();
    if (request != nullptr) {
        request->mAppId = appId;
        request->mBroadcastId = broadcastId;
        request->mBlockNum = blockNum;
        request->mFlag = true;
    }
    return request;
}

// Clears the readiness flag so a failed attempt never leaves the process marked ready, and passes
// the result through unchanged.
RyxResult ReleaseGuard(RyxResult result)
{
    g_initFlag_broadcast.store(false, std::memory_order_release);
    return result;
}

// Reports with printf because logging is started only afterwards, with a level that comes from
// this configuration.
RyxResult InitConfiguration(const std::string &home)
{
    const std::string path = home + "/conf/ryx.conf";
    Ref<ryx::common::Configuration> conf;
    if (!ryx::common::FileUtil::IsPathExist(path)) {
        std::printf("Configuration file doesn't exist\n");
    } else {
        conf = ryx::common::Configuration::GetInstance(path);
    }
    if (conf == nullptr) {
        std::printf("Error to init config %s\n", LastError().c_str());
        std::fflush(stdout);
        return ryx::common::RYX_FAIL;
    }
    g_configuration_broadcast = conf;
    return 0;
}

// Steps 5 to 14, holding the guard.
RyxResult RunInitialization(const std::string &home, uint32_t flag)
{
    // The configuration comes first: the log level, library paths, meta timeout and ZooKeeper
    // session timeout are all read from it.
    if (InitConfiguration(home) != 0) {
        return ReleaseGuard(ryx::common::RYX_FAIL);
    }
    uint32_t level = ryx::common::Log::StringToLogLevel(g_configuration_broadcast->GetString("ryx.log.level", ""));
    if (YLOG_Init(2, static_cast<int>(level), nullptr, 0, 0) != 0) {
        const char *why = YLOG_GetLastErrorMessage();
        std::printf("Error to init ylog module. as %s\n", why != nullptr ? why : "");
        std::fflush(stdout);
        return ReleaseGuard(ryx::common::RYX_FAIL);
    }
    (void)ryx::common::RpcSetter::DefaultSetting(g_configuration_broadcast);
    const std::string ssl = g_configuration_broadcast->GetString("ryx.quarn.rpc.openssl.path", "");
    const std::string crypto = g_configuration_broadcast->GetString("ryx.quarn.rpc.crypto.path", "");
    // Both library paths must be valid before being handed on; SetOpensslDLopenLibPath signals
    // success with 1 and any other value fails the attempt.
    if (!ryx::common::FileUtil::IsPathValid(ssl) || !ryx::common::FileUtil::IsPathValid(crypto)) {
        RYX_LOG_ERROR("Ssl path or crypto path is not exist.");
        return ReleaseGuard(ryx::common::RYX_FAIL);
    }
    int sslRet = SetOpensslDLopenLibPath(ssl.c_str(), crypto.c_str());
    if (sslRet != 1) {
        RYX_LOG_ERROR("Failed to set openssl path. return:" << sslRet);
        return ReleaseGuard(ryx::common::RYX_FAIL);
    }
    // Finds the metadata leader; with flag 1 it also creates and starts the server engine and
    // marks this host a fabric node.
    if (BroadcastInitRpcCliMetaLeaderIp(flag) % 2 != 0) {
        return ReleaseGuard(ryx::common::RYX_FAIL);
    }
    // Publishing the new cache replaces any cache of an earlier initialisation; a null one is
    // published too, so later calls fail instead of using stale entries.
    Ref<BroadcastSdkCache> cache = new (std::nothrow) BroadcastSdkCache();
    {
        std::lock_guard<std::mutex> guard(gEngineMutex);
        g_broadcastCache = cache;
    }
    if (cache == nullptr) {
        return ReleaseGuard(NullValue("g_broadcastCache"));
    }
    int64_t timeout = g_configuration_broadcast->GetLong("ryx.quarn.rpc.shuffle_meta.timeout", 0);
    // The lambda reads g_shuffleServerRPCEngine while SetEngine holds gEngineMutex, so it sees a
    // consistent server engine; the timeout is 0 when the key is absent.
    Ref<ShuffleMetaRPCEngine> meta = SetEngine(g_ShuffleMetaRPCEngine, [timeout] {
        return ShuffleMetaRPCEngine::CreateInstance(timeout, true, g_shuffleServerRPCEngine);
    });
    if (meta == nullptr) {
        return ReleaseGuard(NullValue("g_ShuffleMetaRPCEngine"));
    }
    (void)meta->Initialize();  // an unreachable leader is found again at each call
    // Only flag 0 asks the leader whether this host is a fabric node; flag 1 already set it, and
    // other flags keep the stored value.
    if (flag == 0 && CheckMfNode() % 2 != 0) {
        return ReleaseGuard(BC_ERR_MF_NODE_CHECK);
    }
    // The wrapper receives the non-fabric flag as its client flag; any failure is reported as
    // BM_ERR_INIT.
    if (BmInitialize(home.c_str(), g_notMfNode_broadcast.load()) % 2 != 0) {
        return ReleaseGuard(BM_ERR_INIT);
    }
    // Re-arms BroadcastUninitialize for this successful initialisation.
    g_uninitFlag_broadcast.store(false, std::memory_order_release);
    return 0;
}

RyxResult InitializeLocked(const std::string &home, uint32_t flag)
{
    // The exchange both tests readiness and claims the attempt; since every attempt runs under
    // gInitMutex and each failure clears the flag, true means an earlier attempt succeeded.
    if (g_initFlag_broadcast.exchange(true, std::memory_order_acq_rel)) {
        return 0;  // ready: under the mutex nobody else initialises
    }
    RyxResult ret = RunInitialization(home, flag);
    // The ready path above records nothing and leaves the counter alone, so waiters only adopt the
    // outcome of an attempt that ran.
    gInitOutcome = ret;
    gInitOutcomeHasText = ryx::common::RetrieveErrorInfo() != nullptr;
    gInitOutcomeText = LastError();
    gInitRuns.fetch_add(1, std::memory_order_acq_rel);
    return ret;
}

RyxResult AddBlockInfosToMeta(const Ref<BroadcastBlockInfo> &info)
{
    Ref<ShuffleMetaRPCEngine> meta = MetaEngine();
    if (meta == nullptr) {
        return RyxSetErrorInfo(BC_ERR_NO_META_ENGINE, "Failed to get meta rpc cli as " + LastError());
    }
    // On failure the leader's own code is returned, after the error text is recorded.
    RyxResult ret = meta->BroadcastVarInfoAdd(info);
    if (ret % 2 != 0) {
        RyxSetErrorInfo(SDK_ERR_NO_META_ENGINE, "Failed to add block infos to meta.");
        RyxSetErrorInfo(ret, "Failed to add block infos to meta.");
    }
    return ret;
}

// A reply whose id and size counts differ would index past one list later.
bool CountsMatch(const Ref<BroadcastBlockInfo> &info, size_t sizeCount, const std::string &key)
{
    // For example a reply with 3 ids checked against 2 sizes records "Mismatched block infos for"
    // the key, and the caller caches nothing.
    if (info->mBmIds.size() == sizeCount) {
        return true;
    }
    RyxSetErrorInfo(ryx::common::RYX_FAIL, "Mismatched block infos for " + key);
    return false;
}

// Why the leader would not give this node the variable, asked after a
// failure: "" when it holds it (or cannot be asked).
std::string VariableAtLeader(const char *appId, uint32_t broadcastId)
{
    // The lookup asks with a block count of 0. Only a result of RYX_ERR_META_CALL means the leader
    // answered and refused, so LastAnswer then holds its code; success or any other failure gives
    // "".
    Ref<ShuffleMetaRPCEngine> meta = MetaEngine();
    Ref<BroadcastVar> request = VarRequest(appId, broadcastId, 0);
    Ref<BroadcastBlockInfo> info = new (std::nothrow) BroadcastBlockInfo();
    // Only a sent lookup refused by the leader says anything about the variable.
    if (meta == nullptr || request == nullptr || info == nullptr ||
        meta->BroadcastVarInfoGet(request, info) != ryx::common::RYX_ERR_META_CALL) {
        return "";
    }
    RyxResult answer = ShuffleMetaRPCEngine::LastAnswer();
    if (answer == META_UNKNOWN_APPLICATION) {
        return ShuffleMetaRPCEngine::GoneApplicationText(appId);
    }
    if (answer == META_UNKNOWN_VARIABLE) {
        return " as the metadata leader holds no blocks of broadcast variable " + std::to_string(broadcastId) +
               " of application " + appId + " (not created with its blocks, or deleted)";
    }
    return "";
}

// Why the fabric refused this process's mapping when the leader still knows
// the application: "" unless the refusal was of the namespace token. A
// token that breaks the rule is refused before it leaves this process.
std::string TokenRefusal(const char *appId)
{
    // Uses this thread's last BmMmap result and the token held at the moment of the call.
    return ryx::common::TokenRefusalText(ryx::common::LastMapResult(), appId, Token());
}

RyxResult MoreBlocksThanRoom(size_t blocks, size_t capacity, const std::string &key)
{
    return RyxSetErrorInfo(BC_ERR_INVALID_PARAM, "Invalid params: broadcast variable " + key + " has " +
                                                     std::to_string(blocks) + " blocks, more than the " +
                                                     std::to_string(capacity) + " the caller holds");
}

RyxResult BlockOutOfRange(uint32_t blockId, const std::string &key)
{
    return RyxSetErrorInfo(BC_ERR_INVALID_PARAM, "Invalid params: block id " + std::to_string(blockId) +
                                                     " is out of range for broadcast variable " + key);
}

}  // namespace

namespace ryx::quarn {

void SetBroadcastAllocRetryPauseForTest(uint32_t micros)
{
    gAllocRetryPauseMicros.store(micros);
}

}  // namespace ryx::quarn

extern "C" {

uint32_t BroadcastInitialize(const char *ryxHome, const char *ryxVersion, const char *ryxBinaryType, uint32_t flag)
{
    // Names the first null argument, checked in order ryxHome, ryxVersion, ryxBinaryType.
    if (ryxHome == nullptr || ryxVersion == nullptr || ryxBinaryType == nullptr) {
        return NullValue(ryxHome == nullptr ? "ryxHome" : ryxVersion == nullptr ? "ryxVersion" : "ryxBinaryType");
    }
    std::string home;
    // The resolved path, not the caller's text, goes into the environment, the configuration path
    // and BmInitialize.
    if (ryx::common::FileUtil::RealPath(ryxHome, home) != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "FileUtil::RealPath(ryxHome, realPath)");
        return ryx::common::RYX_FAIL;
    }
    if (ryx::common::BaseApiUtil::SetRyxEnv(home.c_str(), ryxVersion, ryxBinaryType) != 0) {
        return ryx::common::RYX_FAIL;
    }
    // Read before locking: if thread A holds the lock and B reads 4, A finishing makes it 5, so B
    // sees 5 ≠ 4 after locking and returns A's result without a new attempt.
    uint64_t seen = gInitRuns.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> guard(gInitMutex);
    if (gInitRuns.load(std::memory_order_acquire) != seen) {
        // An initialisation ended while this caller waited: its outcome is ours.
        if (gInitOutcome != 0 && gInitOutcomeHasText) {
            ryx::common::StoreErrorInfo(gInitOutcome, gInitOutcomeText);
        }
        return gInitOutcome;
    }
    return InitializeLocked(home, flag);
}

uint32_t BroadcastUninitialize(void)
{
    // Repeated calls return 0 without work until the next successful initialisation clears the
    // flag.
    if (g_uninitFlag_broadcast.exchange(true, std::memory_order_acq_rel)) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(gInitMutex);
    // The wrapper's result is returned; the cache is emptied but kept, while the engines,
    // registered set and token stay as they are.
    uint32_t ret = BmUninitialize();
    Ref<BroadcastSdkCache> cache = Cache();
    if (cache != nullptr) {
        cache->CleanTable();
    }
    // Lets the next BroadcastInitialize run a full attempt.
    g_initFlag_broadcast.store(false, std::memory_order_release);
    return ret;
}

const char *BroadcastGetLastErrorMessage(void)
{
    const ryx::common::ErrorInfo *info = ryx::common::RetrieveErrorInfo();
    return info == nullptr ? nullptr : info->mErrorMessage.c_str();
}

uint32_t RegisterBroadcastApp(const char *appId, bool appFlag, const char *token, bool *supported)
{
    if (!AppIdValid(appId) || !TokenValid(token)) {
        return BC_ERR_INVALID_PARAM;
    }
    if (RefuseUnfitName(appId) != 0) {
        return BC_ERR_INVALID_PARAM;
    }
    bool unused = false;
    // supported may be null; the reference then points at a local so the writes below need no
    // checks.
    bool &flagOut = supported != nullptr ? *supported : unused;
    flagOut = true;
    // A non-fabric host skips registration, reports it unsupported and still returns 0.
    if (g_notMfNode_broadcast.load() != 0) {
        flagOut = false;
        RYX_LOG_WARN("This is not a MF node and do not support register application operation.");
        return 0;
    }
    // Held for the rest of the registration, RPC included, so two registrations of one id run in
    // turn and the second finds it in the set. gEngineMutex is taken inside it, never the reverse
    // order.
    std::lock_guard<std::mutex> state(gAppStateMutex);
    if (g_appIdSet_broadcast.count(appId) != 0) {
        return 0;
    }
    bool missing = false;
    {
        std::lock_guard<std::mutex> guard(gEngineMutex);
        missing = g_shuffleServerRPCEngine == nullptr;
    }
    if (missing) {
        // A driver's first registration: nothing went wrong.
        RYX_LOG_DEBUG("g_shuffleServerRPCEngine is nullptr");
        Ref<ShuffleServerRPCEngine> created = NewServerEngine();
        if (created == nullptr) {
            return NullValue("g_shuffleServerRPCEngine");
        }
        (void)created->Initialize(1, true);
    }
    Ref<ShuffleServerRPCEngine> server = ServerEngine();
    if (server == nullptr) {
        return RyxSetErrorInfo(BC_ERR_NO_SERVER_ENGINE, "Failed to get shuffle rpc cli " + LastError());
    }
    Ref<NodeIdResponse> reply = new (std::nothrow) NodeIdResponse();
    if (reply == nullptr) {
        return NullValue("response");
    }
    RyxResult ret = server->AppRegister(appId, appFlag, reply, token);
    // The token is recorded before the result is checked, so a failed registration still leaves it
    // in use for later calls.
    g_nsToken_broadcast = token;
    if (ret % 2 != 0) {
        // The worker answers a refused token with a bare 1: the rule is ours to say.
        return RyxSetErrorInfo(
            ret, Joined(std::string("Using AppName ") + appId + " to register Application error!" + LastError(),
                        ryx::common::NamespaceTokenProblem(token)));
    }
    g_mfNodeId_broadcast.store(static_cast<uint32_t>(reply->mNodeId));
    g_appIdSet_broadcast.insert(appId);
    RYX_LOG_INFO("[Broadcast] The successfully registered AppName is " << appId);
    return 0;
}

uint32_t UnRegisterBroadcastApp(const char *appId)
{
    if (!AppIdValid(appId)) {
        return BC_ERR_INVALID_PARAM;
    }
    // Sends the current token, then clears it whatever the result; the id stays in the registered
    // set.
    RyxResult ret = BroadcastUnregisterApp(appId);
    {
        std::lock_guard<std::mutex> state(gAppStateMutex);
        g_nsToken_broadcast.clear();
    }
    if (ret % 2 != 0) {
        return RyxSetErrorInfo(
            ret, std::string("Using AppName ") + appId + " to unregister application error!" + LastError());
    }
    RYX_LOG_DEBUG("[Broadcast] The successfully unregistered AppName is " << appId);
    return 0;
}

uint32_t MarkBroadcastApplicationCompleted(const char *appId)
{
    if (!AppIdValid(appId)) {
        return BC_ERR_INVALID_PARAM;
    }
    Ref<ShuffleMetaRPCEngine> meta = MetaEngine();
    if (meta == nullptr) {
        return RyxSetErrorInfo(BC_ERR_NO_META_ENGINE, "Failed to get meta rpc cli " + LastError());
    }
    // The leader is told first; the cache entries and registered id are dropped only once it
    // accepts, so a failure leaves local state intact.
    if (meta->AppRemove(appId) % 2 != 0) {
        RYX_LOG_ERROR("Failed to mark completed status of application: " << appId);
        return BC_ERR_REQUEST;
    }
    Ref<BroadcastSdkCache> cache = Cache();
    if (cache != nullptr) {
        cache->RemoveAppInfo(appId);
    }
    {
        std::lock_guard<std::mutex> state(gAppStateMutex);
        g_appIdSet_broadcast.erase(appId);
    }
    RYX_LOG_INFO("Success to mark completed status of application: " << appId);
    return 0;
}

uint32_t CreateBroadcastVar(const char *appId, uint32_t broadcastId, uint32_t blockNum)
{
    if (!AppIdValid(appId)) {
        return BC_ERR_INVALID_PARAM;
    }
    if (RefuseUnfitName(appId) != 0) {
        return BC_ERR_INVALID_PARAM;
    }
    RYX_LOG_DEBUG("Broadcast SDK enter function<CreateBroadcastVar> appID: " << appId << " broadcastId: " << broadcastId
                                                                             << " block num: " << blockNum);
    Ref<ShuffleMetaRPCEngine> meta = MetaEngine();
    if (meta == nullptr) {
        return RyxSetErrorInfo(BC_ERR_NO_META_ENGINE, "Failed to get meta rpc cli as " + LastError());
    }
    Ref<BroadcastVar> request = VarRequest(appId, broadcastId, blockNum);
    if (request == nullptr) {
        return NullValue("bcVar");
    }
    // A failure records its text but still returns the leader's code.
    RyxResult ret = meta->BroadcastVarNew(request);
    if (ret % 2 != 0) {
        RyxSetErrorInfo(ret, std::string("Failed to create broadcast variable { appID: ") + appId +
                                 ", broadcastId: " + std::to_string(broadcastId) + " as rpc request return error.");
    }
    RYX_LOG_DEBUG("Broadcast SDK exit function<broadcast_var_create>");
    return ret;
}

uint32_t DeleteBroadcastVar(const char *appId, uint32_t broadcastId)
{
    if (!AppIdValid(appId)) {
        return BC_ERR_INVALID_PARAM;
    }
    Ref<ShuffleMetaRPCEngine> meta = MetaEngine();
    if (meta == nullptr) {
        return RyxSetErrorInfo(BC_ERR_NO_META_ENGINE, "[Broadcast] Failed to get meta rpc cli " + LastError());
    }
    Ref<BroadcastSdkCache> cache = Cache();
    if (cache != nullptr) {
        // The cache entry is dropped before the leader is asked, and stays dropped even when the
        // removal fails.
        cache->RemoveVarInfo(GenBcVarName(appId, broadcastId));
    }
    Ref<BroadcastVar> request = VarRequest(appId, broadcastId, 0);
    if (request == nullptr) {
        return NullValue("request");
    }
    RyxResult ret = meta->BroadcastVarRemove(request);
    if (ret % 2 != 0) {
        const std::string message =
            "Failed to remove broadcast variable: " + std::to_string(broadcastId) + " as get meta rpc cli error.";
        RyxSetErrorInfo(ret, message);
        RyxSetErrorInfo(ret, message);
    }
    return ret;
}

uint32_t CreateBroadcastBlockBatch(const char *appId, uint32_t broadcastId, const uint64_t *sizes, uint32_t blockNum)
{
    // The cache check comes before argument checks, so before initialisation even invalid
    // arguments yield RYX_ERR_NULLPTR.
    Ref<BroadcastSdkCache> cache = CacheOrLog();
    if (cache == nullptr) {
        return ryx::common::RYX_ERR_NULLPTR;
    }
    if (!AppIdValid(appId)) {
        return BC_ERR_INVALID_PARAM;
    }
    RYX_LOG_DEBUG("Start to batch create broadcast block, appId: " << appId << ", broadcastId: " << broadcastId
                                                                   << ", blockNums: " << blockNum);
    Ref<ShuffleServerRPCEngine> server = ServerEngine();
    if (server == nullptr) {
        RYX_LOG_ERROR("Batch create broadcast block error: serverRpcEnginePtr nullptr");
        return RyxSetErrorInfo(BC_ERR_NO_SERVER_ENGINE, "Error to get shuffle rpc cli.");
    }
    Ref<BroadcastBlockBatch> request = new (std::nothrow) BroadcastBlockBatch();
    if (request == nullptr) {
        return NullValue("request");
    }
    request->mAppId = appId;
    request->mBroadcastId = broadcastId;
    // With null sizes the size list stays empty and blockNum plays no part.
    if (sizes != nullptr) {
        request->mSizes.assign(sizes, sizes + blockNum);
    }
    Ref<BroadcastBlockInfo> reply = new (std::nothrow) BroadcastBlockInfo();
    if (reply == nullptr) {
        return NullValue("blockInfos");
    }
    const std::string key = GenBcVarName(appId, broadcastId);
    // The node's server creates the blocks with the registered token.
    RyxResult ret = server->BroadcastBlockBatchCreate(request, reply, Token());
    if (ret % 2 != 0) {
        return RyxSetErrorInfo(ret, std::string("Failed to batch create blocks for broadcast variable { appId: ") +
                                        appId + ", broadcastId: " + std::to_string(broadcastId) + " }");
    }
    if (!CountsMatch(reply, request->mSizes.size(), key)) {
        return ryx::common::RYX_FAIL;
    }
    // The cache is filled before the leader hears of the blocks; if that report fails they stay
    // cached and the leader's code is returned.
    if (!cache->InsertVarInfo(key, reply->mBmIds, request->mSizes)) {
        return RyxSetErrorInfo(ryx::common::RYX_FAIL, "Failed to insert block infos for " + key);
    }
    ret = AddBlockInfosToMeta(reply);
    RYX_LOG_DEBUG("Batch create broadcast block exit for " << key << " return: " << ret);
    return ret;
}

uint32_t FetchBroadcastBlockBatch(const char *appId, uint32_t broadcastId, uint64_t *sizes)
{
    // SIZE_MAX disables the capacity check.
    return FetchBroadcastBlockBatchWithin(appId, broadcastId, sizes, SIZE_MAX);
}

uint32_t FetchBroadcastBlockBatchWithin(const char *appId, uint32_t broadcastId, uint64_t *sizes, size_t capacity)
{
    Ref<BroadcastSdkCache> cache = CacheOrLog();
    if (cache == nullptr) {
        return ryx::common::RYX_ERR_NULLPTR;
    }
    if (!AppIdValid(appId)) {
        return BC_ERR_INVALID_PARAM;
    }
    RYX_LOG_DEBUG("Start to batch fetch broadcast block, appId: " << appId << ", broadcastId: " << broadcastId);
    const std::string key = GenBcVarName(appId, broadcastId);
    // A cached entry answers without any RPC; for example 3 cached sizes against a capacity of 2
    // fail before anything is written.
    Ref<BroadcastVarInfo> entry = cache->GetVarInfo(key);
    if (entry != nullptr) {
        RYX_LOG_INFO("Local cached, broadcastID " << broadcastId);
        if (entry->mSizes.size() > capacity) {
            return MoreBlocksThanRoom(entry->mSizes.size(), capacity, key);
        }
        // With sizes null nothing is copied; only the checks and caching happen.
        for (size_t i = 0; sizes != nullptr && i < entry->mSizes.size(); ++i) {
            sizes[i] = entry->mSizes[i];
        }
        return 0;
    }
    RYX_LOG_INFO("Not local cached, broadcast block, appId: " << appId << ", broadcastId: " << broadcastId);
    Ref<ShuffleServerRPCEngine> server = ServerEngine();
    if (server == nullptr) {
        RYX_LOG_ERROR("Batch fetch broadcast block error: serverRpcEnginePtr nullptr");
        return RyxSetErrorInfo(BC_ERR_NO_SERVER_ENGINE, "Error to get shuffle rpc cli.");
    }
    Ref<BroadcastVar> request = VarRequest(appId, broadcastId, 0);
    if (request == nullptr) {
        return NullValue("request");
    }
    Ref<BroadcastBlockInfo> reply = new (std::nothrow) BroadcastBlockInfo();
    if (reply == nullptr) {
        return NullValue("blockInfos");
    }
    RyxResult ret = server->BroadcastBlockBatchFetch(request, reply, Token());
    if (ret % 2 != 0) {
        // The node answers a bare 1 whatever went wrong: the leader says whether the variable is there.
        return RyxSetErrorInfo(ret, std::string("Failed to batch fetch blocks for broadcast variable { appId: ") +
                                        appId + ", broadcastId: " + std::to_string(broadcastId) + " }" +
                                        VariableAtLeader(appId, broadcastId));
    }
    // Here the reply's ids are compared with the reply's own sizes.
    if (!CountsMatch(reply, reply->mSizes.size(), key)) {
        return ryx::common::RYX_FAIL;
    }
    if (reply->mSizes.size() > capacity) {
        return MoreBlocksThanRoom(reply->mSizes.size(), capacity, key);
    }
    for (size_t i = 0; sizes != nullptr && i < reply->mSizes.size(); ++i) {
        sizes[i] = reply->mSizes[i];
    }
    // Fetched entries are inserted with the extra true argument, unlike the entries this process
    // creates.
    if (!cache->InsertVarInfo(key, reply->mBmIds, reply->mSizes, true)) {
        return RyxSetErrorInfo(ryx::common::RYX_FAIL, "Failed to insert block infos for " + key);
    }
    return 0;
}

uint32_t ObtainBroadcastBlockAddr(const char *appId, uint32_t broadcastId, uint32_t blockId, uint64_t *addr)
{
    Ref<BroadcastSdkCache> cache = CacheOrLog();
    if (cache == nullptr) {
        return ryx::common::RYX_ERR_NULLPTR;
    }
    if (!AppIdValid(appId)) {
        return BC_ERR_INVALID_PARAM;
    }
    // addr may be null; the reference then points at a local.
    uint64_t unused = 0;
    uint64_t &out = addr != nullptr ? *addr : unused;
    const std::string key = GenBcVarName(appId, broadcastId);
    Ref<BroadcastVarInfo> entry = cache->GetVarInfo(key);
    if (entry == nullptr) {
        out = 0;
        return RyxSetErrorInfo(BC_ERR_REQUEST, "Internal error, hasn't find record for broadcast variable: " + key);
    }
    if (blockId >= entry->mBmIds.size()) {
        out = 0;
        return BlockOutOfRange(blockId, key);
    }
    {
        // Fast path: a block already mapped returns its stored address under the shared lock,
        // without calling BmMmap.
        std::shared_lock<std::shared_mutex> read(entry->mRwLock);
        if (entry->mRawAddrs[blockId] != 0) {
            out = entry->mRawAddrs[blockId];
            return 0;
        }
    }
    // Another thread may have mapped the block between the two locks; rechecking under the
    // exclusive lock keeps the block from being mapped twice.
    std::unique_lock<std::shared_mutex> write(entry->mRwLock);
    if (entry->mRawAddrs[blockId] != 0) {
        out = entry->mRawAddrs[blockId];
        return 0;
    }
    void *mapped = nullptr;
    // A reader only reads the block: a stray write must not change it for
    // every other reader; the process that created the batch fills it.
    uint32_t prot = entry->mReadOnly ? BLOCK_PROT_READ : BLOCK_PROT_READ_WRITE;
    // The mapping is made while the exclusive lock is held, so other callers for this entry wait
    // for its address instead of mapping again.
    RyxResult ret = BmMmap(entry->mBmIds[blockId].c_str(), prot, 1, &mapped, appId, Token().c_str());
    if (ret % 2 == 0) {
        entry->mRawAddrs[blockId] = reinterpret_cast<uint64_t>(mapped);
        out = entry->mRawAddrs[blockId];
        write.unlock();
        RYX_LOG_DEBUG("Broadcast SDK exit function<ObtainBroadcastBlockAddr>");
        return 0;
    }
    // The lock is released before the leader is asked, so the RPC never holds up the entry.
    write.unlock();
    // A node keeps the variable's record after its application completed,
    // while the fabric drops the objects: the leader tells that case apart.
    std::string why = BmLastError();
    std::string gone = VariableAtLeader(appId, broadcastId);
    // The leader's reason wins; the token explanation is used only when the leader gave none.
    return RyxSetErrorInfo(ret, "Failed to obtain the raw address of block " + std::to_string(blockId) +
                                    " for broadcast variable " + key + " as " + why +
                                    (gone.empty() ? TokenRefusal(appId) : gone));
}

uint32_t ReleaseBroadcastBlockAddr(const char *appId, uint32_t broadcastId, uint32_t blockId, uint64_t addr)
{
    Ref<BroadcastSdkCache> cache = CacheOrLog();
    if (cache == nullptr) {
        return ryx::common::RYX_ERR_NULLPTR;
    }
    if (!AppIdValid(appId)) {
        return BC_ERR_INVALID_PARAM;
    }
    // 0 is refused because a 0 slot marks a block that is not mapped.
    if (addr == 0) {
        return RyxSetErrorInfo(BC_ERR_INVALID_PARAM, "Invalid params: ptr address to release is nullptr");
    }
    const std::string key = GenBcVarName(appId, broadcastId);
    Ref<BroadcastVarInfo> entry = cache->GetVarInfo(key);
    // Releasing a variable this process has no record of counts as success.
    if (entry == nullptr) {
        RYX_LOG_DEBUG("Try to release don't exist raw address of broadcast variable: " << key);
        return 0;
    }
    if (blockId >= entry->mBmIds.size()) {
        return BlockOutOfRange(blockId, key);
    }
    std::unique_lock<std::shared_mutex> write(entry->mRwLock);
    if (entry->mRawAddrs[blockId] == 0) {
        write.unlock();
        RYX_LOG_DEBUG("Release don't exist raw address of block id: " << blockId);
        return 0;
    }
    // The address must match exactly: mapped at 0x1000, releasing 0x2000 returns an
    // invalid-parameter error and keeps the mapping.
    if (entry->mRawAddrs[blockId] != addr) {
        write.unlock();
        return RyxSetErrorInfo(BC_ERR_INVALID_PARAM,
                               "Invalid params: address to release is not the mapped address "
                               "of block id: " +
                                   std::to_string(blockId));
    }
    // Unmapping under the exclusive lock stops other threads handing out the address meanwhile;
    // the slot is reset only on success, so a failed release can be retried.
    RyxResult ret = BmUnmap(entry->mBmIds[blockId].c_str(), reinterpret_cast<void *>(addr));
    if (ret % 2 == 0) {
        entry->mRawAddrs[blockId] = 0;
        return 0;
    }
    write.unlock();
    return RyxSetErrorInfo(
        ret, "Failed to release the raw address of block id: " + std::to_string(blockId) + " as " + BmLastError());
}

uint32_t GetRemoteNodeInfo(const char *appId, std::vector<std::string> &candidates, std::vector<std::string> &addresses,
                           std::vector<uint16_t> &nodeIds, std::vector<std::string> &hostNames, bool needTwoNodes)
{
    if (!AppIdValid(appId)) {
        return BC_ERR_INVALID_PARAM;
    }
    Ref<ShuffleMetaRPCEngine> meta = MetaEngine();
    if (meta == nullptr) {
        return RyxSetErrorInfo(BC_ERR_NO_META_ENGINE, "Failed to get meta rpc cli " + LastError());
    }
    Ref<BroadcastRemoteNodeReq> request = new (std::nothrow) BroadcastRemoteNodeReq();
    if (request == nullptr) {
        return NullValue("request");
    }
    request->mAppId = appId;
    // The candidates move into the request and the caller's vector is left empty.
    request->mCandidateNodes.swap(candidates);
    candidates.clear();
    request->mNeedTwoNodes = needTwoNodes;
    Ref<BroadcastRemoteNodeRsp> reply = new (std::nothrow) BroadcastRemoteNodeRsp();
    if (reply == nullptr) {
        return NullValue("response");
    }
    if (meta->BroadcastRemoteNodeInfoGet(request, reply) % 2 != 0) {
        RYX_LOG_ERROR("Failed to get remote node info");
        return BC_ERR_REQUEST;
    }
    // On a fabric node the leader is still asked, but only this node is reported, appended to
    // whatever the vectors held.
    if (g_notMfNode_broadcast.load() == 0) {
        addresses.emplace_back(OWN_NODE_ADDRESS);
        nodeIds.push_back(static_cast<uint16_t>(g_mfNodeId_broadcast.load()));
        hostNames.push_back(ryx::common::RyxGetHostname());
        return 0;
    }
    // Otherwise the output vectors are replaced with the leader's selection.
    addresses = reply->mSelectedNodes;
    nodeIds = reply->mNodeIds;
    hostNames = reply->mHostNames;
    return 0;
}

uint32_t CreateBroadcastBlockBatchRemote(const char *appId, const char *token, uint32_t broadcastId,
                                         const uint64_t *sizes, uint32_t blockNum, const char *address,
                                         const char *hostName, uint16_t nodeId, std::vector<std::string> &bmIds)
{
    Ref<BroadcastSdkCache> cache = CacheOrLog();
    if (cache == nullptr) {
        return ryx::common::RYX_ERR_NULLPTR;
    }
    if (!AppIdValid(appId) || !TokenValid(token)) {
        return BC_ERR_INVALID_PARAM;
    }
    const std::string key = GenBcVarName(appId, broadcastId);
    std::vector<uint64_t> sizeList;
    if (sizes != nullptr) {
        sizeList.assign(sizes, sizes + blockNum);
    }
    // The namespace on the remote node is named after the application id.
    const std::string ns = appId;
    std::string ip;
    uint16_t port = 0;
    // A null address is split as ""; a split failure returns its own result.
    RyxResult ret = ryx::common::SplitIpAndPort(address != nullptr ? address : "", ip, port);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "hr");
        return ret;
    }
    ret = BmCreateLink(nodeId, hostName, ip.c_str(), port, 0);
    if (ret % 2 != 0) {
        RyxSetErrorInfo(ret, BmLastError());
        return BC_ERR_REMOTE_LINK;
    }
    // A namespace that already exists counts as made, so a second variable of the application
    // reuses it.
    ret = BmCreateNamespace(nodeId, nullptr, ns.c_str(), 0, token);
    if (ret % 2 != 0) {
        RyxSetErrorInfo(ret, "Error to create namespace " + ns + " as " + BmLastError());
        return BC_ERR_REMOTE_NAMESPACE;
    }
    std::vector<std::string> ids;
    // On failure ids holds only the objects this call managed to allocate.
    ret = AllocBmForBlockRemotely(ns, token, nodeId, sizeList, ids);
    if (ret % 2 != 0) {
        // Free exactly this call's objects: the namespace may hold the
        // application's other variables on that node.
        if (!ids.empty()) {
            (void)BmFreeForBlockRemotely(ns, token, ids);
        }
        RyxSetErrorInfo(ret, "Error to allocate BM on " + ip + " remotely for broadcast variable " + key);
        return BC_ERR_REMOTE_ALLOC;
    }
    // If caching fails, this call's objects are freed so nothing stays allocated without a record.
    if (!cache->InsertVarInfo(key, ids, sizeList)) {
        (void)BmFreeForBlockRemotely(ns, token, ids);
        return RyxSetErrorInfo(ryx::common::RYX_FAIL, "Failed to insert block infos for " + key);
    }
    // GenerateBlockInfo swaps sizeList out, so it is empty from here on.
    Ref<BroadcastBlockInfo> info = GenerateBlockInfo(ns, broadcastId, nodeId, ids, sizeList);
    if (info == nullptr) {
        (void)BmFreeForBlockRemotely(ns, token, ids);
        // The entry is removed only if it still holds this call's ids, so an entry another call
        // has replaced is kept.
        Ref<BroadcastVarInfo> entry = cache->GetVarInfo(key);
        if (entry != nullptr && entry->mBmIds == ids) {
            cache->RemoveVarInfo(key);  // its objects are gone
        }
        return RyxSetErrorInfo(ryx::common::RYX_FAIL, "Failed to generate block for " + key);
    }
    ret = AddBlockInfosToMeta(info);
    // The ids are handed back even when the leader report failed, together with its code.
    bmIds.swap(ids);
    return ret;
}

uint32_t ReadRemoteBlock(const char *appId, uint32_t broadcastId, uint32_t blockId, void *buffer, const char *token)
{
    // UINT64_MAX disables the capacity check.
    return ReadRemoteBlockWithin(appId, broadcastId, blockId, buffer, UINT64_MAX, token);
}

uint32_t ReadRemoteBlockWithin(const char *appId, uint32_t broadcastId, uint32_t blockId, void *buffer,
                               uint64_t capacity, const char *token)
{
    Ref<BroadcastSdkCache> cache = CacheOrLog();
    if (cache == nullptr) {
        return ryx::common::RYX_ERR_NULLPTR;
    }
    if (!AppIdValid(appId) || !TokenValid(token)) {
        return BC_ERR_INVALID_PARAM;
    }
    const std::string key = GenBcVarName(appId, broadcastId);
    Ref<BroadcastVarInfo> entry = cache->GetVarInfo(key);
    if (entry == nullptr) {
        return RyxSetErrorInfo(ryx::common::RYX_FAIL,
                               "Can not found cache info for broadcast variable " + key +
                                   ": this process holds no record of it (it neither fetched nor created it)");
    }
    // The block must be within both lists and have a non-empty id before its size is used.
    if (blockId >= entry->mBmIds.size() || blockId >= entry->mSizes.size() || entry->mBmIds[blockId].empty()) {
        return RyxSetErrorInfo(ryx::common::RYX_FAIL, "Can not found BM for broadcast variable " + key + " block " +
                                                          std::to_string(blockId) + ": it has " +
                                                          std::to_string(entry->mBmIds.size()) + " blocks");
    }
    // For example a 4096-byte block against a capacity of 1024 fails before anything is read.
    if (entry->mSizes[blockId] > capacity) {
        return RyxSetErrorInfo(BC_ERR_INVALID_PARAM,
                               "Invalid params: block " + std::to_string(blockId) + " of broadcast variable " + key +
                                   " holds " + std::to_string(entry->mSizes[blockId]) + " bytes, more than the " +
                                   std::to_string(capacity) + " the caller holds");
    }
    // Reads the whole block from offset 0 with the caller's token, not the registered one.
    RyxResult ret = BmRead(entry->mBmIds[blockId].c_str(), 0, entry->mSizes[blockId], buffer, 0, appId, token);
    if (ret % 2 != 0) {
        return RyxSetErrorInfo(BC_ERR_REMOTE_RW,
                               "Error to read remote block " + std::to_string(blockId) + " as " + BmLastError());
    }
    return 0;
}

uint32_t WriteRemoteBlock(const char *appId, const char *bmId, const void *buffer, uint64_t length, const char *token)
{
    if (!AppIdValid(appId)) {
        return BC_ERR_INVALID_PARAM;
    }
    RYX_LOG_DEBUG("BmId " << (bmId != nullptr ? bmId : "") << " size " << length);
    // Uses no cache; the arguments are checked by BmWrite itself.
    RyxResult ret = BmWrite(bmId, 0, length, buffer, 0, appId, token);
    if (ret % 2 != 0) {
        RYX_LOG_ERROR("Error to write remote block " << (bmId != nullptr ? bmId : "") << " as " << BmLastError());
        return BC_ERR_REMOTE_RW;
    }
    return 0;
}

}  // extern "C"

uint32_t BroadcastInitRpcCliMetaLeaderIp(uint32_t flag)
{
    RYX_LOG_DEBUG("BroadcastInitialize: flag: " << flag);
    // Flag 1 makes a fresh server engine and marks this host a fabric node before the leader is
    // looked up.
    if (flag == 1) {
        Ref<ShuffleServerRPCEngine> server = NewServerEngine();
        if (server == nullptr) {
            return NullValue("g_shuffleServerRPCEngine");
        }
        (void)server->Initialize(1, true);
        g_notMfNode_broadcast.store(0);
    }
    // A failure also clears the readiness flag, so the attempt counts as not done.
    if (BroadcastGetMetaLeaderIp(flag) % 2 != 0) {
        g_initFlag_broadcast.store(false, std::memory_order_release);
        return ryx::common::RYX_FAIL;
    }
    return 0;
}

uint32_t BroadcastGetMetaLeaderIp(uint32_t flag)
{
    g_metaNode_broadcast = ryx::common::MetaNodeInfo::GetInstance();
    // Odd flags ask the node's shuffle server, flag 0 asks ZooKeeper, and other even flags look up
    // nothing.
    if (flag % 2 != 0) {
        if (BroadcastMetaLeaderInfoGet() % 2 != 0) {
            RYX_LOG_ERROR("[Broadcast] Failed to get meta leader ip from shuffle service");
            return ryx::common::RYX_FAIL;
        }
        return 0;
    }
    if (flag != 0) {
        return 0;
    }
    g_clusterZkAdapter_broadcast = ryx::cluster::ClusterZKAdapter::GetInstance(ryx::cluster::SDK);
    if (g_clusterZkAdapter_broadcast == nullptr) {
        return NullValue("g_clusterZkAdapter_broadcast");
    }
    // The session timeout is 0 when no configuration is loaded.
    int32_t sessionTimeout = g_configuration_broadcast != nullptr
                                 ? g_configuration_broadcast->GetInt("ryx.zookeeper.session.timeout", 0)
                                 : 0;
    if (g_clusterZkAdapter_broadcast->ClusterZKAdapterInit(sessionTimeout) % 2 != 0) {
        RYX_LOG_ERROR("[Broadcast] Driver init zookeeper failed");
        return ryx::common::RYX_FAIL;
    }
    // ZooKeeper must be initialised before the leader is read, and the watcher is registered only
    // after that.
    if (ryx::cluster::ClusterZKAdapter::ZKGetAndUpdateMetaLeaderInfo(g_metaNode_broadcast) % 2 != 0) {
        RYX_LOG_ERROR("[Broadcast] Driver get current meta leader info failed");
        return ryx::common::RYX_FAIL;
    }
    if (ryx::cluster::ClusterZKAdapter::ZKRegisterWatcher(true) % 2 != 0) {
        RYX_LOG_ERROR("Driver register watcher failed");
        return ryx::common::RYX_FAIL;
    }
    return 0;
}

uint32_t BroadcastMetaLeaderInfoGet()
{
    RYX_LOG_DEBUG("Broadcast SDK get meta leader info from shuffle server");
    Ref<MetaLeaderInformation> request = new (std::nothrow) MetaLeaderInformation("sdk");
    if (request == nullptr) {
        return NullValue("request");
    }
    Ref<MetaLeaderInformation> reply = new (std::nothrow) MetaLeaderInformation();
    if (reply == nullptr) {
        return NullValue("response");
    }
    Ref<ShuffleServerRPCEngine> server = ServerEngine();
    if (server == nullptr) {
        RYX_LOG_ERROR("Broadcast SDK function<BroadcastMetaLeaderInfoGet> Err: serverRpcEnginePtr nullptr");
        return RyxSetErrorInfo(BC_ERR_NO_SERVER_ENGINE, "Error to get shuffle rpc cli.");
    }
    RyxResult ret = server->GetMetaLeaderInfo(request, reply);
    if (ret % 2 != 0) {
        return RyxSetErrorInfo(ret, "Failed to get Meta leader info");
    }
    if (g_metaNode_broadcast == nullptr) {
        return NullValue("g_metaNode_broadcast");
    }
    {
        // The leader address is written under the exclusive side of its lock so readers never see
        // a partial update.
        std::unique_lock<std::shared_mutex> guard(g_metaNode_broadcast->mLeaderLock);
        g_metaNode_broadcast->mLeaderIp = reply->mMetaLeaderInfo;
    }
    RYX_LOG_DEBUG("Broadcast get meta leader ip from shuffle server success");
    return 0;
}

uint32_t CheckMfNode()
{
    if (g_configuration_broadcast == nullptr) {
        return ryx::common::RYX_FAIL;
    }
    std::set<std::string> nodeIpSet;
    if (ryx::common::GetNodeIPSet(nodeIpSet) != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "GetNodeIPSet(nodeIpSet)");
        return ryx::common::RYX_FAIL;
    }
    Ref<ShuffleMetaRPCEngine> meta = MetaEngine();
    if (meta == nullptr) {
        return RyxSetErrorInfo(BC_ERR_NO_META_ENGINE, "Failed to get meta rpc cli as " + LastError());
    }
    Ref<BroadcastRemoteNodeReq> request = new (std::nothrow) BroadcastRemoteNodeReq();
    if (request == nullptr) {
        return NullValue("request");
    }
    // All of this host's IPs are candidates; the leader answers whether any of them is a fabric
    // node.
    request->mCandidateNodes.assign(nodeIpSet.begin(), nodeIpSet.end());
    request->mNeedTwoNodes = false;
    Ref<NodeIdResponse> reply = new (std::nothrow) NodeIdResponse();
    if (reply == nullptr) {
        return NullValue("response");
    }
    RyxResult ret = meta->IsMfNode(request, reply);
    if (ret % 2 != 0) {
        RyxSetErrorInfo(ret, "Failed to judge whether this node is a MF node or not.");
        return BC_ERR_NO_META_ENGINE;
    }
    // A non-fabric answer leaves the stored node id unchanged.
    if (reply->mIsMfNode) {
        g_mfNodeId_broadcast.store(static_cast<uint32_t>(reply->mNodeId));
        g_notMfNode_broadcast.store(0);
    } else {
        g_notMfNode_broadcast.store(1);
    }
    return 0;
}

uint32_t BroadcastUnregisterApp(const char *appId)
{
    Ref<ShuffleServerRPCEngine> server = ServerEngine();
    if (server == nullptr) {
        return RyxSetErrorInfo(BC_ERR_NO_SERVER_ENGINE,
                               std::string("Failed to unregister ") + appId + " as get shuffle rpc cli " + LastError());
    }
    RyxResult ret = server->AppUnregister(appId, Token());
    if (ret % 2 != 0) {
        return RyxSetErrorInfo(ret, std::string("Failed to unregister ") + appId + " as " + LastError());
    }
    return 0;
}

Ref<BroadcastBlockInfo> GenerateBlockInfo(const std::string &appId, uint32_t broadcastId, uint16_t nodeId,
                                          const std::vector<std::string> &bmIds, std::vector<uint64_t> &sizes)
{
    Ref<BroadcastBlockInfo> info = new (std::nothrow) BroadcastBlockInfo();
    if (info == nullptr) {
        RYX_LOG_ERROR("New BroadcastBlockInfoPtr failed, Block info is null");
        return info;
    }
    info->mAppId = appId;
    info->mBroadcastId = broadcastId;
    info->mBmIds = bmIds;
    // The swap leaves the caller's sizes empty.
    info->mSizes.swap(sizes);
    info->mNodeId = nodeId;
    return info;
}

uint32_t AllocBmForBlockRemotely(const std::string &ns, const std::string &token, uint16_t nodeId,
                                 const std::vector<uint64_t> &sizes, std::vector<std::string> &ids)
{
    for (uint64_t size : sizes) {
        char buffer[BM_ID_BUFFER];
        uint32_t budget = ALLOC_ATTEMPTS;
        while (true) {
            // Zeroing before each attempt pads the id with zero bytes; the stored string keeps all
            // 64 bytes, while c_str() still yields just the id.
            std::fill(buffer, buffer + BM_ID_BUFFER, '\0');
            RyxResult ret = BmAlloc(ns.c_str(), size, BM_REMOTE_FLAGS, nodeId, buffer, token.c_str());
            if (ret == 0) {
                ids.emplace_back(buffer, BM_ID_BUFFER);
                break;
            }
            // Only lack of capacity is retried; any other failure returns at once, leaving the ids
            // allocated so far in ids for the caller to free.
            if (ret != BM_ERR_NO_CAPACITY) {
                RYX_LOG_ERROR("Error to create broadcast block as " << BmLastError());
                return BC_ERR_ALLOC_BLOCK;
            }
            usleep(gAllocRetryPauseMicros.load());
            // The budget counts attempts, so the 1000th no-capacity failure returns after its
            // pause.
            if (--budget == 0) {
                RYX_LOG_ERROR("Error to create broadcast block as out of memory");
                return BC_ERR_ALLOC_BLOCK;
            }
        }
    }
    return 0;
}

uint32_t BmFreeForBlockRemotely(const std::string &ns, const std::string &token, const std::vector<std::string> &ids)
{
    // The pointers stay valid only while ids is unchanged, which holds for the whole BmBatchFree
    // call.
    std::vector<const char *> texts;
    texts.reserve(ids.size());
    for (const auto &id : ids) {
        texts.push_back(id.c_str());
    }
    return BmBatchFree(texts.data(), static_cast<int32_t>(texts.size()), BM_REMOTE_FLAGS, ns.c_str(), token.c_str());
}
