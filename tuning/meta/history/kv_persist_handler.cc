/*
 * Persists a registration key's run metrics in a key-value store and loads them back per query
 * identification. Each report is serialized and stored as its bytes, then "_", then their decimal
 * length. The key joins the handler's prefix, queryIdent, metricsIdent, datetime, field, appId and
 * the report's position. Loading reads everything under the identification's prefix, keeps entries
 * that decode to the same queryIdent, caps them at the newest 10000 by datetime, and files them
 * into the HistoryCache in batches of 1000. Handlers whose paths resolve to one directory share a
 * single opened store through StoreShares.
 */
#include "tuning/meta/history/kv_persist_handler.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/util/configuration.h"
#include "common/util/env_helper.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::tuning {

using common::FileUtil;
using common::KvStore;
using common::RYX_ERR_NULLPTR;
using common::RYX_FAIL;
using common::RYX_OK;

namespace {

// A load keeps at most this many entries of one identification, the newest by the datetime in
// their keys.
constexpr size_t MAX_LOAD_ENTRIES = 10000;
// Records are handed to AddQueryHistory this many at a time.
constexpr size_t LOAD_BATCH = 1000;

// One store per resolved path for the whole process, with the number of
// handlers using it.
class StoreShares {
public:
    // An open path gains one more user. Otherwise the store is opened, and only a successful open
    // is recorded, with one user, so a failed Create leaves nothing to give back.
    static RyxResult Take(const std::string &path, Ref<KvStore> &store)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        auto &shares = Table();
        auto found = shares.find(path);
        if (found != shares.end()) {
            ++found->second.users;
            store = found->second.store;
            return RYX_OK;
        }
        Ref<KvStore> opened;
        RyxResult ret = KvStore::Create(opened, path);
        if (ret != 0) {
            return ret;
        }
        shares[path] = Share{opened, 1};
        store = opened;
        return RYX_OK;
    }

    // The store closes when its last user gives it back.
    static void Give(const std::string &path)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        auto &shares = Table();
        auto found = shares.find(path);
        // A path that was never taken is ignored. When users reaches 0 the share is erased,
        // dropping the table's reference to the store.
        if (found != shares.end() && --found->second.users == 0) {
            shares.erase(found);
        }
    }

private:
    struct Share {
        Ref<KvStore> store;
        size_t users = 0;
    };
    // Never destroyed: handlers held by other statics give their share
    // back during the process's exit.
    static std::mutex &Mutex()
    {
        static auto *mutex = new std::mutex();
        return *mutex;
    }
    static std::map<std::string, Share> &Table()
    {
        static auto *table = new std::map<std::string, Share>();
        return *table;
    }
};

// A 32-bit decimal: leading blanks and a sign accepted, trailing text ignored.
bool ParseLength(const std::string &text, int32_t &length)
{
    // errno is cleared first, so an ERANGE below can only come from this strtol. long may be wider
    // than 32 bits, hence the explicit range check.
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // Examples: "42_x" gives 42, " -7" gives -7, and "abc" fails because end stays at the start.
    if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    length = static_cast<int32_t>(value);
    return true;
}

}  // namespace

KvPersistHandler::~KvPersistHandler()
{
    // Gives back this handler's share; the store closes only if no other handler still uses it.
    ReleaseStore();
}

void KvPersistHandler::ReleaseStore()
{
    if (mKvStore != nullptr) {
        // The handler's own reference goes first, then the share count, so the table may hold the
        // last reference when it erases the share.
        mKvStore.Release();
        StoreShares::Give(mLeveldbPath);
    }
}

RyxResult KvPersistHandler::Initialize()
{
    auto mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mConf");
        return RYX_ERR_NULLPTR;
    }
    auto mEnvHelper = common::EnvHelper::GetInstance();
    if (mEnvHelper == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mEnvHelper");
        return RYX_ERR_NULLPTR;
    }
    // A repeated Initialize gives back the previous share before taking a new one, which keeps the
    // user counts balanced.
    ReleaseStore();
    mLeveldbPath = mEnvHelper->ReplaceRyx(mConf->GetString("ryx.tuning.history.persist.path", ""));
    if (!FileUtil::IsPathValid(mLeveldbPath)) {
        RYX_LOG_ERROR("Failed to execute FileUtil::IsPathValid(mLeveldbPath)");
        return RYX_FAIL;
    }
    // A missing directory is created, along with its parents, with owner-only permissions (0700).
    if (!FileUtil::IsPathExist(mLeveldbPath) && FileUtil::RecursiveCreatePath(mLeveldbPath, 0700) != 0) {
        RYX_LOG_ERROR("Failed to create directory for leveldb, path is " << mLeveldbPath);
        return RYX_FAIL;
    }
    std::string realPath;
    int ret = FileUtil::RealPath(mLeveldbPath, realPath);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute FileUtil::RealPath(mLeveldbPath, realPath)");
        return static_cast<RyxResult>(ret);
    }
    // The resolved path is the share key, so two spellings of one directory open one store, and
    // ReleaseStore later gives back under that same key.
    mLeveldbPath = realPath;
    return StoreShares::Take(mLeveldbPath, mKvStore);
}

RyxResult KvPersistHandler::SaveHistoryRecords(const TuningCommonInfo &info)
{
    // Lock order is the handler's mMutex, then the cache's mRuntimeMetricsMutex, held only while
    // the vector is copied; the puts run without the cache's mutex.
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (mHistoryCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mHistoryCache");
        return RYX_ERR_NULLPTR;
    }
    if (mKvStore == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mKvStore");
        return RYX_ERR_NULLPTR;
    }
    std::string key = info.BuildKey();
    std::vector<Ref<TuningMetrics>> records;
    {
        std::lock_guard<std::recursive_mutex> metricsGuard(mHistoryCache->mRuntimeMetricsMutex);
        auto found = mHistoryCache->mRuntimeMetrics.find(key);
        if (found != mHistoryCache->mRuntimeMetrics.end()) {
            records = found->second;
        }
    }
    // Records are written in report order. A failing one returns RYX_FAIL with the earlier entries
    // already stored, and a retry builds the same keys for them because their datetime and
    // position are unchanged.
    for (size_t n = 0; n < records.size(); ++n) {
        auto &record = records[n];
        const auto &metrics = record->mMetricsInfo;
        RyxResult ret = record->Serialize();
        // The bytes live in the thread's builder: copy them before the next record.
        std::string value;
        if (ret == 0) {
            char length[16];
            // Example: 42 serialized bytes are stored as those bytes followed by "_42", and
            // DecodeEntry checks that length against the byte count.
            std::snprintf(length, sizeof(length), "%u", record->SerializedDataSize());
            value.assign(reinterpret_cast<const char *>(record->SerializedData()), record->SerializedDataSize());
            value += "_";
            value += length;
            // The position keeps reports of one second apart.
            std::string storeKey = mKeyPrefix + "_" + metrics.queryIdent + "_" + metrics.metricsIdent + "_" +
                                   metrics.datetime + "_" + metrics.field + "_" + metrics.appId + "_" +
                                   std::to_string(n);
            ret = mKvStore->Put(storeKey, value);
        }
        if (ret != 0) {
            RYX_LOG_ERROR("Failed to save history record of field: " << metrics.field);
            RYX_LOG_ERROR("Save history records of identification: " << info.queryIdent << " failed");
            return RYX_FAIL;
        }
    }
    RYX_LOG_INFO("Success to save history record of key: " << key);
    return RYX_OK;
}

Ref<TuningMetrics> KvPersistHandler::DecodeEntry(const std::string &key, const std::string &value, bool warn)
{
    // The split yields the serialized bytes and the length text the save appended after its
    // separator; either part being empty marks the entry as broken.
    auto [bytes, lengthText] = common::GetStrPostfix(value, '_');
    if (bytes.empty() || lengthText.empty()) {
        if (warn) {
            RYX_LOG_WARN("History of " << key << " is broken, skip the history");
        }
        return Ref<TuningMetrics>();
    }
    int32_t length = 0;
    bool parsed = ParseLength(lengthText, length);
    // Example: 40 bytes with the length text "42" or "-1" are rejected here. Length text that does
    // not parse passes on and fails as a decode below.
    if (parsed && (length < 0 || static_cast<size_t>(length) != bytes.size())) {
        // The decoder must never read past the stored bytes.
        if (warn) {
            RYX_LOG_WARN("History of " << key << " is broken, skip the history");
        }
        return Ref<TuningMetrics>();
    }
    // An allocation failure returns the empty reference without a log line.
    Ref<TuningMetrics> record(new (std::nothrow) TuningMetrics());
    if (record == nullptr) {
        return record;
    }
    // parsed is checked first, so a length that did not parse is never handed to SetInputRawData.
    bool decoded = parsed && record->SetInputRawData(bytes.data(), static_cast<uint32_t>(length), false) == 0 &&
                   record->Deserialize() == 0;
    if (!decoded) {
        if (warn) {
            RYX_LOG_WARN("Deserialize metrics record fail. data: " << std::string(bytes.c_str())
                                                                   << ", length: " << lengthText);
        }
        return Ref<TuningMetrics>();
    }
    return record;
}

RyxResult KvPersistHandler::ClearPersistHistoryRecords(const TuningCommonInfo &info)
{
    // This runs without mMutex.
    if (mKvStore == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mKvStore");
        return RYX_ERR_NULLPTR;
    }
    std::vector<std::string> keys;
    std::vector<std::string> values;
    RyxResult ret = mKvStore->GetByPrefix(PrefixOf(info.queryIdent), keys, values);
    if (ret != 0) {
        return ret;
    }
    // Only entries of this identification: "q1_x" shares the prefix of "q1".
    std::vector<std::string> owned;
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        // Each entry is decoded only to learn its queryIdent; an entry that fails to decode is
        // never deleted.
        auto record = DecodeEntry(keys[i], values[i], false);
        if (record != nullptr && record->mMetricsInfo.queryIdent == info.queryIdent) {
            owned.push_back(keys[i]);
        }
    }
    if (!owned.empty()) {
        // The delete call is made only when at least one entry matched.
        ret = mKvStore->DelList(owned);
        if (ret != 0) {
            return ret;
        }
    }
    RYX_LOG_INFO("Clear the persist history records of identification: " << info.queryIdent << " finished");
    return RYX_OK;
}

RyxResult KvPersistHandler::GetHistoryData(std::vector<std::string> &keys, std::vector<std::string> &values,
                                           const std::string &queryIdent, std::map<std::string, std::string> &result)
{
    // Every path sets existHistory in the result map, but emplace leaves a value already in the
    // map untouched.
    if (mKvStore == nullptr || mKvStore->GetByPrefix(PrefixOf(queryIdent), keys, values) != 0) {
        RYX_LOG_ERROR("Get history data failed.");
        result.emplace("existHistory", "false");
        return RYX_FAIL;
    }
    if (keys.empty() || values.empty()) {
        RYX_LOG_INFO("No history data exist. queryIdent: " << queryIdent);
        result.emplace("existHistory", "false");
        return RYX_OK;
    }
    RYX_LOG_INFO("Found history data of queryIdent: " << queryIdent);
    result.emplace("existHistory", "true");
    return RYX_OK;
}

std::vector<size_t> KvPersistHandler::NewestEntries(const std::vector<std::string> &keys,
                                                    const std::vector<std::string> &values,
                                                    const std::string &queryIdent) const
{
    // (datetime, position) of every entry of the identification; the key
    // holds the datetime after the record's metricsIdent.
    std::vector<std::pair<std::string, size_t>> own;
    for (size_t i = 0; i < keys.size(); ++i) {
        // Each entry is decoded here with warnings and again by the load without them, so a broken
        // entry is logged once.
        auto record = DecodeEntry(keys[i], values[i], true);
        if (record == nullptr || record->mMetricsInfo.queryIdent != queryIdent) {
            continue;
        }
        std::string head = PrefixOf(queryIdent) + record->mMetricsInfo.metricsIdent + "_";
        std::string datetime;
        // When the key does not start with the expected head, datetime stays empty and sorts
        // before any stamped entry, so such entries are dropped first.
        if (keys[i].compare(0, head.size(), head) == 0) {
            datetime = keys[i].substr(head.size(), keys[i].find('_', head.size()) - head.size());
        }
        own.emplace_back(std::move(datetime), i);
    }
    // Over the cap, pairs sort by datetime, then position, and only the last 10000 stay: 10500
    // entries lose the 500 oldest. The 14-digit datetimes compare as text in time order.
    if (own.size() > MAX_LOAD_ENTRIES) {
        std::sort(own.begin(), own.end());
        own.erase(own.begin(), own.end() - MAX_LOAD_ENTRIES);
    }
    std::vector<size_t> kept;
    kept.reserve(own.size());
    for (const auto &entry : own) {
        kept.push_back(entry.second);
    }
    // Key order, so each metricsIdent's list ends with its newest record.
    std::sort(kept.begin(), kept.end());
    return kept;
}

RyxResult KvPersistHandler::LoadHistoryRecords(const TuningCommonInfo &info, const Ref<HistoryCache> &cache,
                                               std::map<std::string, std::string> &result)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // The given cache replaces the remembered one. SaveHistoryRecords reads run metrics from the
    // remembered cache, so it returns RYX_ERR_NULLPTR until a load has run.
    if (cache.Get() != mHistoryCache.Get()) {
        mHistoryCache = cache;
    }
    if (mHistoryCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mHistoryCache");
        return RYX_ERR_NULLPTR;
    }
    std::vector<std::string> keys;
    std::vector<std::string> values;
    // A failed read, or key and value lists of unequal length, fails the load; GetHistoryData has
    // already set existHistory.
    if (GetHistoryData(keys, values, info.queryIdent, result) != 0 || keys.size() != values.size()) {
        RYX_LOG_ERROR("Load history data failed.");
        return RYX_FAIL;
    }
    if (keys.empty()) {
        return RYX_OK;
    }
    std::vector<size_t> kept = NewestEntries(keys, values, info.queryIdent);
    std::vector<Ref<TuningMetrics>> batch;
    batch.reserve(LOAD_BATCH);
    // The indices arrive in key order from NewestEntries.
    for (size_t i : kept) {
        auto record = DecodeEntry(keys[i], values[i], false);
        if (record == nullptr) {
            continue;
        }
        batch.push_back(record);
        if (batch.size() == LOAD_BATCH) {
            (void)mHistoryCache->AddQueryHistory(batch);
            batch.clear();
        }
    }
    (void)mHistoryCache->AddQueryHistory(batch);
    // The count covers every entry read under the prefix, including the ones skipped or dropped.
    RYX_LOG_INFO("Application : " << info.BuildKey() << " Found " << keys.size() << " history ");
    return RYX_OK;
}

}  // namespace ryx::tuning
