/*
 * Builds and drives one history manager per registration key. Initialize picks the persistence
 * handler by persist type, starts the slaveSync executor when other meta nodes are listed, and
 * makes the cache. LoadHistory and PersistHistory then route through that handler according to the
 * treatment held in the atomic mHistoryStrategy. RecordMetrics fills the cache's run metrics under
 * the report's key, and PersistHistory drains that key only after a save succeeds or when the
 * treatment saves nothing. The factory keeps one manager per key for the process and registers a
 * key only after its Initialize succeeds.
 */
#include "tuning/meta/history/history_manager.h"

#include <sys/time.h>

#include <ctime>
#include <new>

#include "cluster/heart_beat_manager.h"
#include "common/util/log_line.h"
#include "tuning/meta/history/csv_persist_handler.h"
#include "tuning/meta/history/kv_persist_handler.h"

namespace ryx::tuning {

using common::RYX_ERR_NULLPTR;
using common::RYX_FAIL;
using common::RYX_OK;

namespace {

// Task queue capacity handed to the slaveSync executor.
constexpr uint32_t SLAVE_SYNC_QUEUE_CAPACITY = 10000;
// Values of mHistoryStrategy; LoadHistory and PersistHistory return RYX_FAIL for any other value.
constexpr int32_t STRATEGY_SAVE = 0;
constexpr int32_t STRATEGY_RESET = 1;
constexpr int32_t STRATEGY_READ_ONLY = 2;
constexpr int32_t STRATEGY_ISOLATE = 3;

// Local time as yyyyMMddHHmmss.
std::string LocalTimeDigits()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a local struct, so concurrent callers never share the static buffer that
    // localtime would use.
    localtime_r(&now, &local);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1; 32 bytes hold the 14
    // digits and the terminator with room to spare.
    std::snprintf(text, sizeof(text), "%d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace

HistoryManager::HistoryManager(std::string historyKey, std::string persistType)
    : mHistoryKey(std::move(historyKey)), mPersistType(std::move(persistType))
{
    // The configuration is fetched again in Initialize, which is where a null one is rejected.
    mConf = common::Configuration::GetInstance();
}

HistoryManager::~HistoryManager()
{
    // The mediator's tasks use the base: end them before it goes.
    if (mExecutorService != nullptr) {
        mExecutorService->Stop();
    }
}

RyxResult HistoryManager::Initialize(const std::vector<std::string> &nodes)
{
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mConf");
        return RYX_ERR_NULLPTR;
    }
    mPort = static_cast<uint16_t>(mConf->GetInt("ryx.tuning.rpc.server.port", 3893));
    // Only "kv" and "local" make a handler; any other persist type leaves mPersistHandler empty,
    // and Initialize then returns RYX_ERR_NULLPTR below, as it does when the allocation fails.
    if (mPersistType == "kv") {
        mPersistHandler = Ref<PersistHandler>(new (std::nothrow) KvPersistHandler("Record"));
    } else if (mPersistType == "local") {
        mPersistHandler = Ref<PersistHandler>(new (std::nothrow) CsvPersistHandler());
    }
    if (mPersistHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mPersistHandler");
        return RYX_ERR_NULLPTR;
    }
    RyxResult ret = mPersistHandler->Initialize();
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute mPersistHandler->Initialize()");
        return ret;
    }
    for (const auto &address : nodes) {
        mSlaves.push_back(SlaveNode{address, 0});
    }
    if (!nodes.empty()) {
        // One executor thread per listed node, capped at UINT16_MAX: 3 nodes give 3 threads. With
        // no nodes mExecutorService stays empty, which is what the destructor checks.
        mExecutorService = common::ExecutorService::Create(
            static_cast<uint16_t>(std::min<size_t>(nodes.size(), UINT16_MAX)), SLAVE_SYNC_QUEUE_CAPACITY);
        if (mExecutorService == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value mExecutorService");
            return RYX_ERR_NULLPTR;
        }
        mExecutorService->mName = "slaveSync";
        if (!mExecutorService->Start()) {
            RYX_LOG_ERROR("Failed to execute mExecutorService->Start()");
            return RYX_FAIL;
        }
    }
    // The cache is made last, so a failure of the handler or the executor returns with
    // mHistoryCache still empty.
    mHistoryCache = Ref<HistoryCache>(new (std::nothrow) HistoryCache());
    if (mHistoryCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mHistoryCache");
        return RYX_ERR_NULLPTR;
    }
    mHistoryCache->mQueryCaches.max_load_factor(1.0);
    mHistoryCache->mRuntimeMetrics.max_load_factor(1.0);
    // This creates the scratch table that the reset treatment in PersistHistory clears.
    ret = mHistoryCache->Initialize();
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute mHistoryCache->Initialize()");
        return ret;
    }
    return RYX_OK;
}

RyxResult HistoryManager::LoadHistory(const TuningCommonInfo &info, const Ref<RegisterResult> &reply)
{
    // mLoadMutex spans both the check and the load, so a second registration of the same
    // identification waits, then finds the history loaded and returns at once.
    std::lock_guard<std::mutex> guard(mLoadMutex);
    if (mHistoryCache->GetQueryHistory(info.queryIdent) != nullptr) {
        RYX_LOG_INFO("Success initialize history cache of query: " << info.queryIdent);
        return RYX_OK;
    }
    std::map<std::string, std::string> loaded;
    RyxResult ret = RYX_OK;
    // The strategy is read once, so a change made by another thread during the load does not
    // affect this call.
    switch (mHistoryStrategy.load()) {
        case STRATEGY_SAVE:
        case STRATEGY_RESET:
        case STRATEGY_READ_ONLY:
            ret = mPersistHandler->LoadHistoryRecords(info, mHistoryCache, loaded);
            break;
        case STRATEGY_ISOLATE:
            RYX_LOG_INFO("History won't be loaded with isolate strategy.");
            break;
        default:
            RYX_LOG_ERROR("Unknown history strategy.");
            return RYX_FAIL;
    }
    // The reply gets the map even when the load failed, so the caller still sees any existHistory
    // flag the handler set. Under the isolate strategy the map stays empty.
    reply->mResult = loaded;
    if (ret != 0) {
        RYX_LOG_ERROR("Init Cache from persist layer of identification: " << info.queryIdent << " failed");
        return ret;
    }
    RYX_LOG_INFO("Success initialize history cache of query: " << info.queryIdent);
    return RYX_OK;
}

RyxResult HistoryManager::RecordMetrics(const Ref<TuningMetrics> &metrics)
{
    // The comma check runs before any change, so a rejected report is neither stamped nor stored.
    std::lock_guard<std::recursive_mutex> guard(mHistoryMutex);
    for (const auto &[name, value] : metrics->mMetricsInfo.metrics) {
        if (value.find(',') != std::string::npos) {
            RYX_LOG_ERROR("Please do not use ',' in data value, found in: \"" << value << "\"");
            return RYX_FAIL;
        }
    }
    // This overwrites any datetime the report carried. The kv handler builds its store keys from
    // this field.
    metrics->mMetricsInfo.datetime = LocalTimeDigits();
    TuningCommonInfo info{metrics->mMetricsInfo.field, metrics->mMetricsInfo.appId, metrics->mMetricsInfo.queryIdent};
    std::lock_guard<std::recursive_mutex> metricsGuard(mHistoryCache->mRuntimeMetricsMutex);
    // BuildKey joins field, appId and queryIdent into the same key that PersistHistory drops after
    // a save.
    mHistoryCache->mRuntimeMetrics[info.BuildKey()].push_back(metrics);
    return RYX_OK;
}

RyxResult HistoryManager::PersistHistory(const TuningCommonInfo &info)
{
    RyxResult ret = RYX_OK;
    switch (mHistoryStrategy.load()) {
        case STRATEGY_SAVE:
            ret = mPersistHandler->SaveHistoryRecords(info);
            break;
        case STRATEGY_RESET:
            // Reset drops this identification's loaded history and the whole scratch table before
            // saving, so the save starts from an empty table.
            mHistoryCache->RemoveQueryHistory(info.queryIdent);
            mHistoryCache->mTableCache->Clear();
            ret = mPersistHandler->SaveHistoryRecords(info);
            break;
        case STRATEGY_READ_ONLY:
            RYX_LOG_INFO("Metrics won't be persist with read only strategy. identification is : " << info.queryIdent);
            break;
        case STRATEGY_ISOLATE:
            RYX_LOG_INFO("Metrics won't be persist with isolate strategy. identification is : " << info.queryIdent);
            break;
        default:
            RYX_LOG_ERROR("Unknown history strategy.");
            return RYX_FAIL;
    }
    if (ret != 0) {
        // Kept for a retry: the save left the files and the table as they were.
        RYX_LOG_ERROR("History cache persist failed, identification is : " << info.queryIdent);
        return ret;
    }
    // This is reached after a successful save, and also for read only and isolate, which save
    // nothing, so their run metrics are discarded here.
    DropRunMetrics(info.BuildKey());
    return RYX_OK;
}

void HistoryManager::DropRunMetrics(const std::string &key)
{
    std::lock_guard<std::recursive_mutex> guard(mHistoryCache->mRuntimeMetricsMutex);
    mHistoryCache->mRuntimeMetrics.erase(key);
}

RyxResult HistoryManager::ClearMemoryHistory(const TuningCommonInfo &info)
{
    // This is the same registration key that RecordMetrics files reports under.
    return ClearMemoryHistory(info.BuildKey());
}

RyxResult HistoryManager::ClearMemoryHistory(const std::string &key)
{
    // Only the run metrics go; the loaded history and the persisted records stay.
    DropRunMetrics(key);
    RYX_LOG_INFO("Clear memory history of key: " << key << " finished.");
    return RYX_OK;
}

RyxResult HistoryManager::ClearPersistHistory(const TuningCommonInfo &info)
{
    // No manager lock is taken here, so this can run while a save of the same key is in progress.
    RyxResult ret = mPersistHandler->ClearPersistHistoryRecords(info);
    if (ret != 0) {
        RYX_LOG_ERROR("Clear the persist history records and summary of identification: " << info.queryIdent
                                                                                          << " failed");
        return ret;
    }
    return RYX_OK;
}

Ref<MetricsHistoryCache> HistoryManager::GetMetricsHistoryCache(const TuningCommonInfo &info)
{
    // The lookup uses queryIdent alone, so every field and appId of one identification sees the
    // same loaded history.
    return mHistoryCache->GetQueryHistory(info.queryIdent);
}

void HistoryManager::HeartBeat(uint8_t processType, const std::string &processName)
{
    // The entry is keyed by process type, this manager's key and the process name, and it is
    // created on first use.
    auto entry = cluster::HeartBeatManager::GetOrCreateManager(processType, mHistoryKey, processName);
    if (entry == nullptr) {
        RYX_LOG_ERROR("Get heart beat manager with nullptr.");
        return;
    }
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // Whole seconds since the epoch are stored; the microseconds from gettimeofday are dropped.
    entry->mLastHeartBeatTime.store(now.tv_sec);
}

Ref<HistoryManagerFactory> HistoryManagerFactory::GetInstance()
{
    // The function-local statics and the mutex make the first successful caller create the
    // factory; later callers get the same one.
    static std::mutex instanceMutex;
    static Ref<HistoryManagerFactory> instance;
    std::lock_guard<std::mutex> guard(instanceMutex);
    if (instance == nullptr) {
        instance = Ref<HistoryManagerFactory>(new (std::nothrow) HistoryManagerFactory());
    }
    return instance;
}

RyxResult HistoryManagerFactory::GetOrCreateHistoryManager(const std::string &key,
                                                           const std::vector<std::string> &nodes,
                                                           const std::string &persistType, Ref<HistoryManager> &manager)
{
    // mMutex is held through Initialize, so concurrent callers for any key wait while a new
    // manager is built. A manager whose Initialize fails is handed back but not registered, and
    // the next call builds another.
    std::lock_guard<std::mutex> guard(mMutex);
    auto found = mHistoryManagers.find(key);
    if (found != mHistoryManagers.end()) {
        manager = found->second;
        return RYX_OK;
    }
    manager = Ref<HistoryManager>(new (std::nothrow) HistoryManager(key, persistType));
    if (manager == nullptr) {
        RYX_LOG_ERROR("Failed to new history manager for query " << key << ", probably out of memory.");
        return RYX_FAIL;
    }
    RyxResult ret = manager->Initialize(nodes);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to Init history manager. ");
        return ret;
    }
    if (!mHistoryManagers.emplace(key, manager).second) {
        RYX_LOG_ERROR("Failed to record the new history manager for query " << key << ", probably out of memory.");
        return RYX_FAIL;
    }
    RYX_LOG_INFO("Success to create history manager of query: " << key);
    return RYX_OK;
}

}  // namespace ryx::tuning
