/*
 * Maintains this process's client connection to the shuffle metadata leader. CreateInstance makes
 * an engine and installs it as the process-wide instance. Initialize reads the configuration and
 * the leader record, asks the own node's shuffle server where the leader is, and builds the engine
 * pool with the TLS, authentication, port and security options from configuration. Every send goes
 * through SendAndWaitReply, which retries, re-points the pool at the leader record and re-queries
 * the leader between tries. It also records each thread's last raw answer, plus an error record
 * when the leader does not know the application; UnknownApplicationText and GoneApplicationText
 * turn that record, together with the set of applications this process completed, into an
 * explanation.
 */
#include "quarn/rpc/shuffle_meta_rpc_engine.h"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <new>
#include <set>

#include "common/message/heart_beat_message.h"
#include "common/rpc/meta_leader_target.h"
#include "common/rpc/opcodes.h"
#include "common/util/error_info.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/rpc/meta_rpc_engine_pool.h"

namespace ryx::quarn {

using common::Ref;
using common::RyxResult;

namespace {

// The leader's answer for an application it holds no metadata of.
constexpr RyxResult META_NO_MANAGER = common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 102);  // 2060205
// The exact text compared in SendAndWaitReply and UnknownApplicationText; a thread error record
// counts as one this file stored only if both this text and the code match.
const char *const UNKNOWN_APPLICATION = "The metadata leader does not know the application";
// Applications this process completed: the leader answers them as it answers
// one it never held, so only the client can tell. Bounded: past the limit a
// name is dropped, and its application is then described as any unknown one.
constexpr size_t COMPLETED_KEPT = 1024;

// The leader's answer to this thread's last call (its word, or the send's).
thread_local RyxResult tLastAnswer = 0;

// Guards gCompleted for NoteCompleted and GoneApplicationText, which may run on different threads.
std::mutex gCompletedMutex;
// Being an ordered set, the eviction in NoteCompleted removes the lexicographically smallest name,
// not the oldest one.
std::set<std::string> gCompleted;

// An odd result is a failure and an even one a success; this matches the separate copy in the
// other file, since each sits in its own anonymous namespace.
bool Failed(RyxResult result)
{
    return (result & 1u) != 0;
}

}  // namespace

ShuffleMetaRPCEngine::~ShuffleMetaRPCEngine()
{
    mServerEngine = nullptr;
    mConf = nullptr;
    mLeaderIp.clear();
    mMetaNodeInfo = nullptr;
}

Ref<ShuffleMetaRPCEngine> ShuffleMetaRPCEngine::CreateInstance(int64_t timeout, bool isSdk,
                                                               Ref<ShuffleServerRPCEngine> serverEngine)
{
    // With nothrow, a failed allocation gives an empty engine; that empty Ref is still swapped in
    // as the global instance and returned.
    Ref<ShuffleMetaRPCEngine> engine(new (std::nothrow) ShuffleMetaRPCEngine(timeout, isSdk, std::move(serverEngine)));
    if (!engine) {
        RYX_LOG_ERROR("Failed to new instance for \"ShuffleMetaRPCEngine\"");
    }
    Ref<ShuffleMetaRPCEngine> old = engine;  // the replaced engine goes after the lock
    {
        std::lock_guard<std::mutex> lock(gInstanceMutex);
        // old starts as a copy of engine; after the swap it holds the previous instance, which is
        // released when the function returns, outside the lock, so its destructor never runs while
        // Instance callers wait on gInstanceMutex.
        std::swap(old, gShuffleMetaRPCEngine);
    }
    return engine;
}

Ref<ShuffleServerRPCEngine> ShuffleMetaRPCEngine::ServerEngine()
{
    std::lock_guard<std::mutex> lock(mServerEngineMutex);
    return mServerEngine;
}

void ShuffleMetaRPCEngine::SetServerEngine(const Ref<ShuffleServerRPCEngine> &engine)
{
    std::lock_guard<std::mutex> lock(mServerEngineMutex);
    mServerEngine = engine;
}

RyxResult ShuffleMetaRPCEngine::Initialize()
{
    // Steps in order: configuration, leader record, leader query, address adoption, pool. Each
    // failure returns at once, and the leader query's own code is passed through unchanged.
    mConf = common::Configuration::GetInstance();
    if (!mConf) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    mMetaNodeInfo = common::MetaNodeInfo::GetInstance();
    if (!mMetaNodeInfo) {
        RYX_LOG_ERROR("Unexpected error for get nullptr meta node information");
        return common::RYX_FAIL;
    }
    RyxResult result = ShuffleMetaLeaderInfoGet();
    if (Failed(result)) {
        RYX_LOG_ERROR("Failed to get leader info from server in retry time: " << 0);
        return result;
    }
    std::string address = common::AdoptLeaderAddress(mLeaderMutex, *mMetaNodeInfo, mLeaderIp);
    // The pool is built toward the address that AdoptLeaderAddress returns, not toward the
    // mLeaderIp member itself.
    result = InitializeEnginePool(address);
    if (Failed(result)) {
        RYX_LOG_ERROR("Failed to reconnect to <" << address << ">.");
        return result;
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetaRPCEngine::InitializeEnginePool(const std::string &address)
{
    // Can run without Initialize having set mConf, so it fetches the configuration itself.
    if (!mConf) {
        mConf = common::Configuration::GetInstance();
        if (!mConf) {
            RYX_LOG_ERROR(
                "Unexpected nullptr value "
                "mConf");
            return common::RYX_ERR_NULLPTR;
        }
    }
    mEnableTLS = mConf->GetBool("ryx.quarn.rpc.enableTLS", true);
    mEnableAuth = mConf->GetBool("ryx.quarn.rpc.enableAuthentication", true);
    // The cast keeps only the low 16 bits, so a configured 70000 becomes port 4464; the default is
    // 3892.
    mPort = static_cast<uint16_t>(mConf->GetInt("ryx.quarn.rpc.shuffle_meta.port", 3892));
    std::string serverHost;
    RyxResult hostResult = common::MetaServerHost(*mConf, mEnableAuth, address, serverHost);
    if (Failed(hostResult)) {
        return hostResult;
    }
    std::map<std::string, std::string> options;
    GetSecurityConf(options, serverHost);
    auto start = std::chrono::steady_clock::now();
    RYX_LOG_INFO("Try to initialize rpc client to server: " << address << ":" << mPort << " tid<"
                                                            << static_cast<uint64_t>(pthread_self()) << ">.");
    RyxResult result = common::MakeLeaderPool<MetaRPCEnginePool>(
        *this, common::RPCEngineParam(mTimeout, address, mPort, mEnableTLS, mEnableAuth), mPoolSize, mWorkerGroupIndex,
        options);
    if (Failed(result)) {
        return result;
    }
    result = mEnginePool->Initialize();
    if (Failed(result)) {
        // The logged code is the result with its failure bit shifted out (result 7 logs 3); the
        // caller only ever sees RYX_ERR_META_POOL.
        RYX_LOG_ERROR("Failed to initialize meta rpc client by meta rpc engine pool with error code " << (result >> 1));
        return common::RYX_ERR_META_POOL;
    }
    // Measured from before pool creation, so the figure covers both creation and pool Initialize.
    auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    RYX_LOG_INFO("Connected to shuffle meta service at <" << address << "> successfully with in " << elapsed << "ns.");
    return common::RYX_OK;
}

void ShuffleMetaRPCEngine::GetSecurityConf(std::map<std::string, std::string> &options, const std::string &serverHost)
{
    // Falls back to the global configuration when mConf is unset; with neither available, options
    // stays untouched.
    Ref<common::Configuration> config = mConf ? mConf : common::Configuration::GetInstance();
    if (!config) {
        return;
    }
    auto text = [&config](const char *key) { return config->GetString(key, ""); };
    std::string server = text("ryx.quarn.rpc.auth.server.principle.name");
    std::string domain = text("ryx.quarn.rpc.auth.domain");
    std::string host = common::RyxGetHostname();
    // Outside SDK mode the client principal reuses the server principal name, so both principals
    // differ only in host.
    std::string clientName = mIsSdk ? text("ryx.quarn.rpc.auth.client.principle.name") : server;
    const std::pair<const char *, std::string> entries[] = {
        {"tls.ca.cert.path", text(mIsSdk ? "ryx.quarn.rpc.tls.sdk.ca.cert.path" : "ryx.quarn.rpc.tls.ca.cert.path")},
        {"tls.crl.path", text(mIsSdk ? "ryx.quarn.rpc.tls.sdk.crl.path" : "ryx.quarn.rpc.tls.crl.path")},
        {"vyq.ksf.primary.path",
         text(mIsSdk ? "ryx.quarn.sdk.vyq.ksf.primary.path" : "ryx.quarn.vyq.ksf.primary.path")},
        {"vyq.ksf.standby.path",
         text(mIsSdk ? "ryx.quarn.sdk.vyq.ksf.standby.path" : "ryx.quarn.vyq.ksf.standby.path")},
        {"vyq.ksf.backup.path", text(mIsSdk ? "ryx.quarn.sdk.vyq.ksf.backup.path" : "ryx.quarn.vyq.ksf.backup.path")},
        {"auth.type", text("ryx.quarn.rpc.auth.type")},
        {"rpc.client.auth.timeout", std::to_string(config->GetLong("ryx.quarn.rpc.client.auth.timeout", 60000))},
        {"auth.kerb.server.principal", server + "/" + serverHost + "@" + domain},
        {"auth.kerb.keytab",
         text(mIsSdk ? "ryx.quarn.rpc.auth.kerb.client.keytab" : "ryx.quarn.rpc.auth.kerb.server.keytab")},
        {"auth.kerb.client.principal", clientName + "/" + host + "@" + domain},
        {"author.file.encrypted", text("ryx.quarn.rpc.author.file.encrypted")},
        {"auth.kerb.keytab.encrypted", text("ryx.quarn.rpc.auth.kerb.keytab.encrypted")},
    };
    for (const auto &entry : entries) {
        // emplace does not replace a key that is already present, so options set by the caller
        // take precedence.
        options.emplace(entry.first, entry.second);
    }
}

RyxResult ShuffleMetaRPCEngine::ShuffleMetaLeaderInfoGet()
{
    // Without a server engine this succeeds without querying, and Initialize then adopts whatever
    // the leader record already holds.
    if (!ServerEngine()) {
        return common::RYX_OK;
    }
    Ref<MetaLeaderInformation> request(new (std::nothrow) MetaLeaderInformation("meta"));
    if (!request) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "request");
        return common::RYX_ERR_NULLPTR;
    }
    Ref<MetaLeaderInformation> response(new (std::nothrow) MetaLeaderInformation());
    if (!response) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "response");
        return common::RYX_ERR_NULLPTR;
    }
    Ref<ShuffleServerRPCEngine> server = ShuffleServerRPCEngine::GetInstance(mIsSdk);
    // The engine is stored before the null check, so an empty result makes later calls of this
    // method return RYX_OK at once.
    SetServerEngine(server);
    if (!server) {
        RYX_LOG_ERROR("Get ShuffleServerRPCEnginePtr nullptr");
        return common::RYX_ERR_NO_SERVER_ENGINE;
    }
    RyxResult result = server->GetMetaLeaderInfo(request, response);
    if (Failed(result)) {
        RYX_LOG_ERROR("Meta engine Failed to get Meta leader info");
        return result;
    }
    // The record is written under an exclusive lock on its mLeaderLock; if neither the member nor
    // the global record exists, the new address is only logged.
    Ref<common::MetaNodeInfo> record = mMetaNodeInfo ? mMetaNodeInfo : common::MetaNodeInfo::GetInstance();
    if (record) {
        std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
        record->mLeaderIp = response->mMetaLeaderInfo;
    }
    RYX_LOG_INFO("Get meta leader ip from shuffle server success, ip port: " << response->mMetaLeaderInfo);
    return common::RYX_OK;
}

RyxResult ShuffleMetaRPCEngine::RefreshMasterNodeInfo()
{
    if (!mMetaNodeInfo) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mMetaNodeInfo");
        return common::RYX_ERR_NULLPTR;
    }
    // A false answer from FollowLeader is reported as RYX_ERR_NULLPTR, and the log names
    // mEnginePool.
    if (!common::FollowLeader(mLeaderMutex, *mMetaNodeInfo, mLeaderIp, *this, mPort)) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mEnginePool");
        return common::RYX_ERR_NULLPTR;
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetaRPCEngine::SendAndWaitReply(uint16_t opcode, const Ref<common::BaseMessage> &request,
                                                 const Ref<common::BaseMessage> &reply)
{
    // After each failed try the own node's shuffle server is asked for the leader again.
    auto askForLeader = [this] {
        RyxResult query = ShuffleMetaLeaderInfoGet();
        // A failed query is only logged, so the retry loop keeps going with the leader record as
        // it stands.
        if (Failed(query)) {
            RYX_LOG_ERROR("Failed to get meta leader information, hr is: " << query);
        }
    };
    // The record of an earlier call does not describe this one.
    const common::ErrorInfo *last = common::RetrieveErrorInfo();
    // Only a record this file stored (matching both code and text) is cleared; error records from
    // other sources stay in place.
    if (last != nullptr && last->mErrorCode == META_NO_MANAGER && last->mErrorMessage == UNKNOWN_APPLICATION) {
        common::RyxSetErrorInfo(nullptr);
    }
    // mRetrySleep is passed as is, and may be nullptr unless a test replaced it.
    RyxResult result = common::SendWithLeaderRetry(
        *this, opcode, request, reply, mTimeout, mRetrySleep, [this] { return RefreshMasterNodeInfo(); }, askForLeader);
    // Stored raw, before callers such as Call or HeartBeat fold failures into a single code.
    tLastAnswer = result;
    // Only this exact result stores the record; every other failure leaves the thread's error
    // record as it was.
    if (result == META_NO_MANAGER) {
        (void)common::StoreErrorInfo(result, UNKNOWN_APPLICATION);
    }
    return result;
}

RyxResult ShuffleMetaRPCEngine::LastAnswer()
{
    // Thread-local, so each thread sees only the answer to its own last send, and 0 before any.
    return tLastAnswer;
}

void ShuffleMetaRPCEngine::NoteCompleted(const std::string &appId)
{
    std::lock_guard<std::mutex> guard(gCompletedMutex);
    // When the set is full, one name is erased even if appId is already present; the insert is
    // then a no-op, and the set shrinks to 1023.
    if (gCompleted.size() >= COMPLETED_KEPT) {
        gCompleted.erase(gCompleted.begin());
    }
    gCompleted.insert(appId);
}

std::string ShuffleMetaRPCEngine::UnknownApplicationText(const std::string &appName)
{
    const common::ErrorInfo *last = common::RetrieveErrorInfo();
    // Answers "" unless the thread's current error record is the one SendAndWaitReply stored for
    // this exact code and text.
    if (last == nullptr || last->mErrorCode != META_NO_MANAGER || last->mErrorMessage != UNKNOWN_APPLICATION) {
        return "";
    }
    return GoneApplicationText(appName);
}

std::string ShuffleMetaRPCEngine::GoneApplicationText(const std::string &appName)
{
    const std::string head = " as the metadata leader does not know application " + appName + ": ";
    {
        std::lock_guard<std::mutex> guard(gCompletedMutex);
        // The lock covers only the lookup; the returned string is built after it is released.
        if (gCompleted.count(appName) != 0) {
            return head + "this process marked it completed, and the leader dropped its metadata then";
        }
    }
    // One answer covers both: the leader keeps nothing of an application
    // once it completed or was removed.
    return head +
           "it completed or was removed (the leader then drops its metadata), or a meta node restarted since it "
           "began (a meta node that restarts starts without metadata; the application must run again)";
}

RyxResult ShuffleMetaRPCEngine::HeartBeat(const std::string &appName, uint8_t processType,
                                          const std::string &processName, const std::string &content, bool flag)
{
    // Both names must pass the check; a refused name returns RYX_ERR_INVALID_ARGUMENT without
    // sending.
    if (common::InputRegularMatching(appName.c_str(), false) != 0 ||
        common::InputRegularMatching(processName.c_str(), false) != 0) {
        RYX_LOG_ERROR("appName or processName does not compliance with specifications in heart beat");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    Ref<common::HeartBeatMessage> request(
        new (std::nothrow) common::HeartBeatMessage(appName, processType, processName, content, flag));
    if (!request) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "request");
        return common::RYX_ERR_NULLPTR;
    }
    RyxResult result = SendAndWaitReply(common::HEART_BEAT, request, Ref<common::BaseMessage>());
    // Any failed send becomes RYX_ERR_META_CALL; the raw answer remains available through
    // LastAnswer.
    if (Failed(result)) {
        RYX_LOG_ERROR("Rpc failed to send heart beat message as appName: "
                      << appName << " processType: " << static_cast<uint32_t>(processType) << ", process name: "
                      << processName << ", content is: " << content << " flag is: " << (flag ? 1 : 0));
        return common::RYX_ERR_META_CALL;
    }
    return result;
}

}  // namespace ryx::quarn
