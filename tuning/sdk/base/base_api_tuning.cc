/*
 * Implements the tuning client library: Initialize runs a one-time bootstrap that loads the
 * configuration, starts logging, applies transport and OpenSSL settings, reads and watches the
 * metadata leader in ZooKeeper and builds the tuning engine. The operations check their input
 * texts, wait for any running bootstrap, take their own reference to the engine, forward the
 * request and map the engine's word to the library's result codes. Four process-wide handles are
 * read and replaced only under g_stateMutex, while the claim flag, the running-run record and its
 * condition variable coordinate concurrent Initialize calls. Operations called before any
 * bootstrap find no engine and return the null-value code. Every exported function passes through
 * AtBoundary, so thrown exceptions come back as result words.
 */
#include "tuning/sdk/base/base_api_tuning.h"

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <new>
#include <string>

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
#include "common/util/time_counter.h"
#include "common/version/version_record.h"
#include "tuning/rpc/tuning_rpc_engine.h"
#include "ylog.h"

using ryx::common::Ref;
using ryx::tuning::TuningRpcEngine;

namespace {

// Written by the bootstrap before the leader lookup, which reads it back through Load.
Ref<ryx::common::Configuration> g_configuration_tuning;
// Replaced by each bootstrap and again by every heartbeat call; the operations copy it out through
// CurrentEngine.
Ref<TuningRpcEngine> g_tuningRpcEngine;
Ref<ryx::common::MetaNodeInfo> g_metaNode_tuning;
Ref<ryx::cluster::ClusterZKAdapter> g_clusterZkAdapter;
// True once a call of Initialize has claimed the bootstrap.
std::atomic<bool> g_initFlag_tuning{false};

// Guards the four handles above: each is copied out or replaced whole, so an
// operation keeps the engine it took while a repeated bootstrap replaces it.
std::mutex g_stateMutex;

// One run of the bootstrap. Callers that find it running wait for its end
// and take its result, so none is told 0 before the run has succeeded and
// no operation uses an engine that is still being built.
class BootstrapRun : public ryx::common::Referable {
public:
    // Waiting Initialize callers wake on this, not on g_bootstrapRun, because the run record is
    // cleared from g_bootstrapRun at the same moment.
    bool mEnded = false;  // g_bootstrapMutex
    // Meaningful only once mEnded is true; every caller that waited on this run returns it.
    uint32_t mResult = 0;
};

// Guards g_bootstrapRun, the fields of every run, and the pairing of the claim flag with the run
// record.
std::mutex g_bootstrapMutex;
// Notified once after each run ends; both WaitForBootstrap and the Initialize callers that found a
// run wait on it.
std::condition_variable g_bootstrapEnded;
// Non-null from the moment a caller claims the bootstrap until its result is recorded, so a null
// value means no run is in progress.
Ref<BootstrapRun> g_bootstrapRun;  // the run in progress; g_bootstrapMutex

// A non-empty path returned by GetDynamicPath for this marker replaces the resolved configuration
// root.
const char *const INSTALL_MARKER = "/quarn/";

// Only logs; it sets no thread error text, so GetLastErrorMessage does not report these failures.
uint32_t NullValue(const char *name)
{
    RYX_LOG_ERROR("Unexpected nullptr value " << name);
    return ryx::common::RYX_ERR_NULLPTR;
}

// Copying under the lock gives the caller its own reference, which stays valid even if Store
// replaces the global right afterwards.
template <typename T>
Ref<T> Load(const Ref<T> &handle)
{
    std::lock_guard<std::mutex> lock(g_stateMutex);
    return handle;
}

template <typename T>
void Store(Ref<T> &handle, const Ref<T> &value)
{
    // Holding the old value here keeps its final release, and any engine teardown it triggers,
    // from running while g_stateMutex is held.
    Ref<T> previous;
    {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        previous = handle;
        handle = value;
    }
    // An old engine is torn down outside the lock.
    previous = nullptr;
}

// Returns at once when no run is in progress; the predicate is rechecked after every wakeup, so
// spurious wakeups do not end the wait.
void WaitForBootstrap()
{
    std::unique_lock<std::mutex> lock(g_bootstrapMutex);
    g_bootstrapEnded.wait(lock, [] { return !g_bootstrapRun; });
}

// The engine of the operations, once no bootstrap is running.
Ref<TuningRpcEngine> CurrentEngine()
{
    // The wait comes before the load, so an operation never takes the handle while a run is still
    // replacing it.
    WaitForBootstrap();
    return Load(g_tuningRpcEngine);
}

// True when the text is refused; the check recorded why.
bool Refused(const std::string &text, bool allowEmpty, bool withSeparators)
{
    // The two flags pass straight through to CheckInputWithCharPtr; any non-zero result counts as
    // a refusal.
    return ryx::common::CheckInputWithCharPtr(text, allowEmpty, withSeparators) != 0;
}

bool CommonInfoRefused(const std::string &field, const std::string &appId, const std::string &queryIdent)
{
    // All three shared texts use the strictest flags, and the check stops at the first text
    // refused.
    return Refused(field, false, false) || Refused(appId, false, false) || Refused(queryIdent, false, false);
}

// Declared ahead because Bootstrap calls it before its definition.
uint32_t RunGetMetaLeaderIp();

std::string LastErrorText()
{
    // With no error recorded for the thread this gives an empty text, so the message printed below
    // still comes out whole.
    const ryx::common::ErrorInfo *info = ryx::common::RetrieveErrorInfo();
    return info != nullptr ? info->mErrorMessage : std::string();
}

// Steps 5 to 13 of the bootstrap, below the resolved root. keepClaim turns
// false where a later call is to run the bootstrap again.
uint32_t Bootstrap(const std::string &root, bool &keepClaim)
{
    using namespace ryx::common;
    Ref<Configuration> conf;
    // A failure here is printed to stdout because the log library has not been started yet.
    if (BaseApiUtil::ConfigInit(root, conf) != 0) {
        std::cout << "Error to init config " << LastErrorText() << std::endl;
        // Releasing the claim lets a later Initialize call run the whole bootstrap again.
        keepClaim = false;
        return ryx::tuning::RYX_ERR_TUNING_INIT;
    }
    // Must be stored before RunGetMetaLeaderIp, which loads the configuration from this handle
    // rather than taking it as an argument.
    Store(g_configuration_tuning, conf);

    // When the key is missing, an empty text is passed to StringToLogLevel.
    uint32_t level = Log::StringToLogLevel(conf->GetString("ryx.log.level", ""));
    if (YLOG_Init(YLOG_TYPE_STDERR, static_cast<int>(level), nullptr, 0, 0) != 0) {
        std::cout << "Error to init ylog module. as " << YLOG_GetLastErrorMessage() << std::endl;
        keepClaim = false;
        return ryx::tuning::RYX_ERR_TUNING_INIT;
    }
    RpcSetter::DefaultSetting(conf);
    TimeCounter::SetTimeCountLevel(static_cast<uint8_t>(conf->GetInt("ryx.quarn.shuffle.profile.level", 0)));
    if (BaseApiUtil::SetOpensslDLPath(conf) != 0) {
        return RYX_ERR_INVALID_ARGUMENT;
    }
    // The leader must be known and watched before the engine is created.
    if (RunGetMetaLeaderIp() != 0) {
        keepClaim = false;
        return RYX_FAIL;
    }
    Ref<TuningRpcEngine> engine = TuningRpcEngine::CreateInstance(conf->GetLong("ryx.tuning.rpc.timeout", 0), true);
    // Stored before the null check, so the handle always holds this run's outcome, null included.
    Store(g_tuningRpcEngine, engine);
    if (!engine) {
        return NullValue("g_tuningRpcEngine");
    }
    // The engine's own initialization result becomes the result of the bootstrap.
    return engine->Initialize();
}

uint32_t RunInitialize(const char *confPath)
{
    // Checked before the claim is taken, so a null path leaves the flag unset.
    if (confPath == nullptr) {
        return NullValue("confPath");
    }
    std::string root;
    // A non-zero resolution result is returned as it is, again before any claim.
    int resolved = ryx::common::FileUtil::RealPath(confPath, root);
    if (resolved != 0) {
        RYX_LOG_ERROR("Failed to execute FileUtil::RealPath(confPath, realPath)");
        return static_cast<uint32_t>(resolved);
    }
    std::string installed = ryx::common::BaseApiUtil::GetDynamicPath(INSTALL_MARKER);
    if (!installed.empty()) {
        root = installed;
    }
    Ref<BootstrapRun> run;
    {
        std::unique_lock<std::mutex> lock(g_bootstrapMutex);
        // The exchange claims the bootstrap atomically; true means an earlier call already holds
        // the claim.
        if (g_initFlag_tuning.exchange(true)) {
            Ref<BootstrapRun> running = g_bootstrapRun;
            // The claim is held but no run is active, so a previous run kept its claim and the
            // call succeeds at once.
            if (!running) {
                return ryx::common::RYX_OK;
            }
            // Waiting on this caller's own reference keeps the run record alive after the running
            // call clears g_bootstrapRun.
            g_bootstrapEnded.wait(lock, [&running] { return running->mEnded; });
            return running->mResult;
        }
        run = new (std::nothrow) BootstrapRun();
        if (!run) {
            // A failed allocation releases the claim, so the next call can try again.
            g_initFlag_tuning = false;
            return NullValue("run");
        }
        // Published before the lock is released, so any caller that claims later sees the run and
        // waits for it.
        g_bootstrapRun = run;
    }
    bool keepClaim = true;
    uint32_t result = ryx::common::RYX_ERR_UNKNOWN_EXCEPTION;
    // The bootstrap runs outside g_bootstrapMutex, so other callers block on the condition
    // variable rather than on the mutex.
    try {
        result = Bootstrap(root, keepClaim);
    } catch (...) {
        result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        keepClaim = false;
    }
    {
        // The flag reset, the result and the clearing happen under one lock; for example, when A's
        // run fails with keepClaim false while B waits, B returns A's result and the next caller C
        // claims the bootstrap again.
        std::lock_guard<std::mutex> lock(g_bootstrapMutex);
        if (!keepClaim) {
            g_initFlag_tuning = false;
        }
        run->mEnded = true;
        run->mResult = result;
        g_bootstrapRun = nullptr;
    }
    // Notifying after unlocking wakes both the WaitForBootstrap callers and the Initialize callers
    // that were waiting on this run.
    g_bootstrapEnded.notify_all();
    return result;
}

uint32_t RunGetMetaLeaderIp()
{
    using ryx::cluster::ClusterZKAdapter;
    // Before any bootstrap has stored a configuration this returns the null-value code.
    Ref<ryx::common::Configuration> conf = Load(g_configuration_tuning);
    if (!conf) {
        return NullValue("g_configuration_tuning");
    }
    Ref<ryx::common::MetaNodeInfo> metaNode = ryx::common::MetaNodeInfo::GetInstance();
    // Stored even when null, mirroring the engine handle.
    Store(g_metaNode_tuning, metaNode);
    if (!metaNode) {
        return NullValue("g_metaNode_tuning");
    }
    Ref<ClusterZKAdapter> adapter = ClusterZKAdapter::GetInstance(ryx::cluster::SDK);
    Store(g_clusterZkAdapter, adapter);
    if (!adapter) {
        return NullValue("g_clusterZkAdapter");
    }
    // When the key is missing the session timeout passed is 0.
    if (adapter->ClusterZKAdapterInit(conf->GetInt("ryx.zookeeper.session.timeout", 0)) != 0) {
        return ryx::common::RyxSetErrorInfo(ryx::common::RYX_FAIL, "Driver init zookeeper failed");
    }
    // Fills the leader record in place; on failure the recorded error text includes the record's
    // local address.
    if (ClusterZKAdapter::ZKGetAndUpdateMetaLeaderInfo(metaNode) != 0) {
        // A client process takes no part in the election: its own address is empty.
        return ryx::common::RyxSetErrorInfo(ryx::common::RYX_FAIL,
                                            "Driver get current meta leader info failed, ip: " + metaNode->mLocalIp);
    }
    if (ClusterZKAdapter::ZKRegisterWatcher(true) != 0) {
        return ryx::common::RyxSetErrorInfo(ryx::common::RYX_FAIL, "Driver register watcher failed");
    }
    return ryx::common::RYX_OK;
}

// The history message of info; empty (logged) when it cannot be made.
Ref<ryx::tuning::TuningSqlMessage> SqlMessage(const ryx::tuning::TuningCommonInfo &info, uint8_t historyTreatment,
                                              bool isSuccess)
{
    // A failed nothrow allocation returns the null reference, which each caller maps to the
    // null-pointer code.
    Ref<ryx::tuning::TuningSqlMessage> request(new (std::nothrow) ryx::tuning::TuningSqlMessage());
    if (!request) {
        NullValue("request");
        return request;
    }
    request->mCommonInfo = info;
    request->mHistoryTreatment = historyTreatment;
    request->mIsSuccess = isSuccess;
    return request;
}

// A registration or unregistration the service did not take: recorded and
// logged as well.
uint32_t HistoryNotTaken(const std::string &text)
{
    // Sets the thread's last error, unlike report and inference failures, which are only logged.
    ryx::common::RyxSetErrorInfo(ryx::tuning::RYX_ERR_TUNING_HISTORY, text);
    RYX_LOG_ERROR(text);
    return ryx::tuning::RYX_ERR_TUNING_HISTORY;
}

uint32_t RunRegisterSqlHistory(const ryx::tuning::TuningCommonInfo &info, uint8_t historyTreatment,
                               Ref<ryx::tuning::RegisterResult> &result)
{
    // The caller must supply the result record; the engine fills its map.
    if (!result) {
        return NullValue("result");
    }
    if (CommonInfoRefused(info.field, info.appId, info.queryIdent)) {
        return ryx::tuning::RYX_ERR_TUNING_INPUT;
    }
    Ref<ryx::tuning::TuningSqlMessage> request = SqlMessage(info, historyTreatment, false);
    if (!request) {
        return ryx::common::RYX_ERR_NULLPTR;
    }
    Ref<TuningRpcEngine> engine = CurrentEngine();
    if (!engine) {
        return NullValue("g_tuningRpcEngine");
    }
    // Only the lowest bit of the engine's word is tested: 0 or 2 count as success, while 1 or
    // 2140003, both odd, count as failure.
    if ((engine->RegisterSqlHistory(request, result) & 1u) == 0) {
        return ryx::common::RYX_OK;
    }
    // The caller reads "existHistory" in every case.
    result->mResult = {{"existHistory", "false"}};
    return HistoryNotTaken("Failed to register sql history of " + info.queryIdent);
}

uint32_t RunUnRegisterSqlHistory(const ryx::tuning::TuningCommonInfo &info, bool isSuccess)
{
    if (CommonInfoRefused(info.field, info.appId, info.queryIdent)) {
        return ryx::tuning::RYX_ERR_TUNING_INPUT;
    }
    // The treatment is fixed at 0 because an unregistration carries only isSuccess.
    Ref<ryx::tuning::TuningSqlMessage> request = SqlMessage(info, 0, isSuccess);
    if (!request) {
        return ryx::common::RYX_ERR_NULLPTR;
    }
    Ref<TuningRpcEngine> engine = CurrentEngine();
    if (!engine) {
        return NullValue("g_tuningRpcEngine");
    }
    if ((engine->UnRegisterSqlHistory(request) & 1u) == 0) {
        return ryx::common::RYX_OK;
    }
    return HistoryNotTaken("Failed to unregister sql history of " + info.queryIdent);
}

uint32_t RunReportTuningMetrics(const ryx::tuning::TuningMetricsInfo &info)
{
    // Here datetime may be empty and metricsIdent may contain separators, while metricsType may
    // not be empty.
    if (CommonInfoRefused(info.field, info.appId, info.queryIdent) || Refused(info.datetime, true, false) ||
        Refused(info.metricsType, false, false) || Refused(info.metricsIdent, false, true)) {
        return ryx::tuning::RYX_ERR_TUNING_INPUT;
    }
    // Each metric name must be non-empty without separators, each value may be empty and contain
    // separators, and the first refusal stops the loop.
    for (const auto &[name, value] : info.metrics) {
        if (Refused(name, false, false) || Refused(value, true, true)) {
            return ryx::tuning::RYX_ERR_TUNING_INPUT;
        }
    }
    Ref<ryx::tuning::TuningMetrics> request(new (std::nothrow) ryx::tuning::TuningMetrics());
    if (!request) {
        return NullValue("request");
    }
    // The whole record is copied into the message, datetime included.
    request->mMetricsInfo = info;
    Ref<TuningRpcEngine> engine = CurrentEngine();
    if (!engine) {
        return NullValue("g_tuningRpcEngine");
    }
    if ((engine->ReportTuningMetrics(request) & 1u) == 0) {
        return ryx::common::RYX_OK;
    }
    // A failed report is only logged; the thread's last error is left as it was.
    RYX_LOG_ERROR("Failed to report tuning metrics of " << info.queryIdent);
    return ryx::tuning::RYX_ERR_TUNING_REQUEST;
}

uint32_t RunInferByHistory(Ref<ryx::tuning::InferIdentification> &query, Ref<ryx::tuning::InferResult> &result)
{
    if (!query) {
        return NullValue("query");
    }
    // A reference into the caller's query, so the checks below read the same record the engine is
    // sent.
    const ryx::tuning::TuningInferInfo &info = query->mInferInfo;
    if (CommonInfoRefused(info.field, info.appId, info.queryIdent) || Refused(info.inferType, false, false) ||
        Refused(info.inferIdent, false, true)) {
        return ryx::tuning::RYX_ERR_TUNING_INPUT;
    }
    // The parameters follow the same rules as the metrics: strict names, permissive values.
    for (const auto &[name, value] : info.inferParams) {
        if (Refused(name, false, false) || Refused(value, true, true)) {
            return ryx::tuning::RYX_ERR_TUNING_INPUT;
        }
    }
    Ref<TuningRpcEngine> engine = CurrentEngine();
    if (!engine) {
        return NullValue("g_tuningRpcEngine");
    }
    // The engine fills result; the same low-bit test decides success.
    if ((engine->InferByHistory(query, result) & 1u) == 0) {
        return ryx::common::RYX_OK;
    }
    RYX_LOG_ERROR("Failed to infer, identification: " << info.queryIdent << ", metrics: " << info.inferType << " "
                                                      << info.inferIdent);
    return ryx::tuning::RYX_ERR_TUNING_REQUEST;
}

uint32_t RunHeartBeat(const ryx::tuning::TuningCommonInfo &info, uint8_t processType, const char *processName,
                      const char *content, bool start)
{
    // Both pointers are checked before any text; content itself is never passed to a text check.
    if (processName == nullptr) {
        return NullValue("processName");
    }
    if (content == nullptr) {
        return NullValue("content");
    }
    const std::string name = processName;
    if (CommonInfoRefused(info.field, info.appId, info.queryIdent) || Refused(name, false, false)) {
        return ryx::tuning::RYX_ERR_TUNING_INPUT;
    }
    // Only the wait is shared with CurrentEngine; the engine used here comes from Instance instead
    // of the stored handle.
    WaitForBootstrap();
    // The heartbeat thread sends through the class-wide engine.
    Ref<TuningRpcEngine> engine = TuningRpcEngine::Instance();
    // Storing it makes later operations use the same class-wide engine the heartbeat thread sends
    // through.
    Store(g_tuningRpcEngine, engine);
    if (!engine) {
        RYX_LOG_ERROR("Failed to get meta rpc cli");
        return ryx::common::RYX_FAIL;
    }
    // Start and stop are matched by this key, built from info.
    const std::string key = info.BuildKey();
    uint32_t result = start ? ryx::common::BaseApiUtil::StartHeartBeat(key, processType, name, content)
                            : ryx::common::BaseApiUtil::StopHeartBeat(key, processType, name, content);
    // The helper's word gets the same low-bit test; any odd word becomes the heartbeat error.
    return (result & 1u) == 0 ? ryx::common::RYX_OK : ryx::tuning::RYX_ERR_HEART_BEAT;
}

// Nothing thrown leaves the library: the JVM's threads call it.
template <typename Call>
uint32_t AtBoundary(const Call &call)
{
    // Every exception type is caught and turned into a result word by
    // RYX_RESULT_OF_CURRENT_EXCEPTION.
    try {
        return call();
    } catch (...) {
        return RYX_RESULT_OF_CURRENT_EXCEPTION();
    }
}

}  // namespace

uint32_t Initialize(const char *confPath)
{
    return AtBoundary([&] { return RunInitialize(confPath); });
}

const char *GetLastErrorMessage()
{
    const ryx::common::ErrorInfo *info = ryx::common::RetrieveErrorInfo();
    // The pointer refers to the thread's own error record; it is null when nothing has been
    // recorded.
    return info != nullptr ? info->mErrorMessage.c_str() : nullptr;
}

int32_t RyxTuningVersion()
{
    // Returns whatever PrintVersionRecord returns.
    return ryx::common::PrintVersionRecord("ryx_tuning", ryx::common::BuildIdForm::FULL);
}

uint32_t RegisterSqlHistory(const ryx::tuning::TuningCommonInfo &info, uint8_t historyTreatment,
                            Ref<ryx::tuning::RegisterResult> &result)
{
    return AtBoundary([&] { return RunRegisterSqlHistory(info, historyTreatment, result); });
}

uint32_t UnRegisterSqlHistory(const ryx::tuning::TuningCommonInfo &info, bool isSuccess)
{
    return AtBoundary([&] { return RunUnRegisterSqlHistory(info, isSuccess); });
}

uint32_t ReportTuningMetrics(const ryx::tuning::TuningMetricsInfo &info)
{
    return AtBoundary([&] { return RunReportTuningMetrics(info); });
}

uint32_t InferByHistory(Ref<ryx::tuning::InferIdentification> &query, Ref<ryx::tuning::InferResult> &result)
{
    return AtBoundary([&] { return RunInferByHistory(query, result); });
}

uint32_t HeartBeat(const ryx::tuning::TuningCommonInfo &info, uint8_t processType, const char *processName,
                   const char *content, bool start)
{
    return AtBoundary([&] { return RunHeartBeat(info, processType, processName, content, start); });
}

uint32_t GetMetaLeaderIp()
{
    // Runs the lookup directly, without taking the bootstrap claim or waiting for a run.
    return AtBoundary([] { return RunGetMetaLeaderIp(); });
}
