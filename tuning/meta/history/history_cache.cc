/*
 * Holds tuning metrics in memory in two forms: one column table whose rows a persist handler
 * writes out, and per-query lists grouped by metrics identification, with parsed numbers cached
 * beside them. A MetricsRecord turns one TuningMetrics into a row of the three base columns
 * followed by one "type-key" column per metric. MetricsTable merges rows into a shared column
 * list, widening it and re-laying older rows when a record brings columns it lacks. HistoryCache
 * owns the table and the per-query MetricsHistoryCache objects: runtime metrics reach the table
 * through ConvertRuntimeMetricsToTable, and records reach the lists through AddQueryHistory. Each
 * structure has its own lock, taken per call.
 */
#include "tuning/meta/history/history_cache.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "common/util/log_line.h"
#include "tuning/meta/inference/model/inference_algorithm_util.h"

namespace ryx::tuning {

using common::RYX_ERR_NULLPTR;
using common::RYX_FAIL;
using common::RYX_OK;

// The table's leading columns in this order; SetRecord pushes its first values in the same order,
// and AddRecords keeps these in front when it widens the column list.
const std::vector<std::string> kMetricsBaseColumns = {"datetime", "metricsType", "metricsIdent"};

namespace {

// The count of kMetricsBaseColumns; AddRecords keeps that many leading columns apart from the
// sorted metric columns.
constexpr size_t BASE_COLUMN_COUNT = 3;

// Position of each name in a column list; the first occurrence wins.
std::unordered_map<std::string, size_t> PositionsOf(const std::vector<std::string> &columns)
{
    std::unordered_map<std::string, size_t> positions;
    positions.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        // emplace leaves an existing key alone, which is why a repeated name keeps its first
        // position.
        positions.emplace(columns[i], i);
    }
    return positions;
}

// values (laid out by from) re-laid under to; columns that from lacks get fill.
std::vector<std::string> Relay(const std::vector<std::string> &values,
                               const std::unordered_map<std::string, size_t> &from, const std::vector<std::string> &to,
                               const std::string &fill)
{
    std::vector<std::string> laid;
    laid.reserve(to.size());
    for (const auto &column : to) {
        auto found = from.find(column);
        // A value is taken only when from knows the column and its position lies inside values;
        // otherwise fill is used. Example: values ["t","a","q"] under {datetime:0, metricsType:1,
        // metricsIdent:2} re-laid to [datetime, metricsType, metricsIdent, a-x] gives
        // ["t","a","q",fill].
        laid.push_back(found != from.end() && found->second < values.size() ? values[found->second] : fill);
    }
    return laid;
}

// A record whose columns the table has already is laid out under them at
// once: no column list is rebuilt and no older row moves.
bool FillKnownColumns(const Ref<MetricsRecord> &record, const std::unordered_map<std::string, size_t> &positions,
                      size_t columnCount)
{
    std::vector<std::string> header = record->GetHeader();
    for (const auto &column : header) {
        // One unknown column means the table has to widen; the caller then merges instead.
        if (positions.count(column) == 0) {
            return false;
        }
    }
    // Table columns that the record lacks keep the record's default value.
    std::vector<std::string> laid(columnCount, record->mDefaultValue);
    // header and mValues share one order because GetHeader and SetRecord both walk
    // mMetricsColumns; the bound on mValues covers a record holding fewer values.
    for (size_t at = 0; at < header.size() && at < record->mValues.size(); ++at) {
        laid[positions.at(header[at])] = record->mValues[at];
    }
    record->mValues.swap(laid);
    return true;
}

}  // namespace

std::string MetricsToString(const TuningMetrics &metrics)
{
    const auto &info = metrics.mMetricsInfo;
    std::string text = " field: " + info.field + " appId: " + info.appId + " queryIdent: " + info.queryIdent +
                       " metricsType: " + info.metricsType + " metricsIdent: " + info.metricsIdent +
                       " datetime: " + info.datetime;
    for (const auto &[key, value] : info.metrics) {
        text += "\" " + key + ": \"" + value;
    }
    return text;
}

RyxResult MetricsRecord::Initialize(const Ref<TuningMetrics> &item)
{
    const std::string &type = item->mMetricsInfo.metricsType;
    for (const auto &entry : item->mMetricsInfo.metrics) {
        // Column names are "<metricsType>-<key>", so one key under two metrics types gives two
        // distinct columns.
        mMetricsColumns.insert(type + "-" + entry.first);
    }
    // SetRecord reads the columns built above, so it has to run after this loop.
    uint32_t ret = SetRecord(item);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute SetRecord(sqlMetrics)");
        return ret;
    }
    return RYX_OK;
}

uint32_t MetricsRecord::SetRecord(const Ref<TuningMetrics> &metrics)
{
    const auto &info = metrics->mMetricsInfo;
    mValues.push_back(info.datetime);
    mValues.push_back(info.metricsType);
    mValues.push_back(info.metricsIdent);
    // Only the prefix length is cut, so a key holding "-" is found again.
    size_t prefix = info.metricsType.size() + 1;
    for (const auto &column : mMetricsColumns) {
        if (column.size() < prefix) {
            RYX_LOG_ERROR("Failed to set record data because column error.");
            return RYX_FAIL;
        }
        // Example: type "shuffle" gives prefix 8, so column "shuffle-read-bytes" yields key
        // "read-bytes".
        std::string key = column.substr(prefix);
        auto found = info.metrics.find(key);
        if (found == info.metrics.end()) {
            RYX_LOG_ERROR("Failed to find header: " << key << " in metrics of:" << MetricsToString(*metrics));
            // The values already pushed stay in mValues; Initialize returns this error and
            // AddRecords then drops the record.
            return RYX_FAIL;
        }
        mValues.push_back(found->second);
    }
    return RYX_OK;
}

std::vector<std::string> MetricsRecord::GetHeader() const
{
    std::vector<std::string> header = kMetricsBaseColumns;
    header.insert(header.end(), mMetricsColumns.begin(), mMetricsColumns.end());
    return header;
}

RyxResult MetricsTable::AddRecords(const std::vector<Ref<TuningMetrics>> &items)
{
    // Held for the whole batch, so readers never see a half-merged column list.
    std::unique_lock<std::shared_mutex> guard(mLock);
    // positions mirrors mColumns and is rebuilt after each change to it below.
    auto positions = PositionsOf(mColumns);
    for (const auto &item : items) {
        Ref<MetricsRecord> recordPtr(new (std::nothrow) MetricsRecord());
        if (recordPtr == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value recordPtr");
            return RYX_ERR_NULLPTR;
        }
        RyxResult ret = recordPtr->Initialize(item);
        if (ret != 0) {
            RYX_LOG_ERROR("Failed to execute recordPtr->Initialize(item)");
            // Records added earlier in this batch stay in the table after an error;
            // TruncateRecords can cut them off by count.
            return ret;
        }
        // The first record into an empty table supplies the columns as its own header, with
        // nothing to re-lay.
        if (mColumns.empty()) {
            mColumns = recordPtr->GetHeader();
            positions = PositionsOf(mColumns);
            mRecords.push_back(recordPtr);
            continue;
        }
        if (FillKnownColumns(recordPtr, positions, mColumns.size())) {
            mRecords.push_back(recordPtr);
            continue;
        }
        // min covers a column list shorter than three entries, which SetColumns can leave.
        size_t base = std::min(BASE_COLUMN_COUNT, mColumns.size());
        // Example: columns [datetime, metricsType, metricsIdent, a-x] and a record of type "a"
        // with metrics x and y give the set {a-x, a-y}, so mNewColumns becomes [datetime,
        // metricsType, metricsIdent, a-x, a-y] and each older row gets its own default value under
        // a-y.
        std::set<std::string> metricsColumns(mColumns.begin() + static_cast<std::ptrdiff_t>(base), mColumns.end());
        metricsColumns.insert(recordPtr->mMetricsColumns.begin(), recordPtr->mMetricsColumns.end());
        mNewColumns.assign(mColumns.begin(), mColumns.begin() + static_cast<std::ptrdiff_t>(base));
        mNewColumns.insert(mNewColumns.end(), metricsColumns.begin(), metricsColumns.end());
        MergeRecord(recordPtr);
        mColumns.swap(mNewColumns);
        // Swapping with an empty vector frees mNewColumns' storage, so it stays empty between
        // merges.
        std::vector<std::string>().swap(mNewColumns);
        positions = PositionsOf(mColumns);
    }
    return RYX_OK;
}

void MetricsTable::MergeRecord(const Ref<MetricsRecord> &record)
{
    // Old rows move only when the columns changed; a row of known columns is
    // just padded, so filling a table of fixed keys stays linear.
    if (mNewColumns != mColumns) {
        auto oldPositions = PositionsOf(mColumns);
        // Each old row is rebuilt by column name, so a moved column keeps its value and a new one
        // gets that row's default.
        for (auto &row : mRecords) {
            row->mValues = Relay(row->mValues, oldPositions, mNewColumns, row->mDefaultValue);
        }
    }
    // The new record is re-laid from its own header, since its values still follow that order.
    record->mValues = Relay(record->mValues, PositionsOf(record->GetHeader()), mNewColumns, record->mDefaultValue);
    mRecords.push_back(record);
}

void MetricsTable::Clear()
{
    std::unique_lock<std::shared_mutex> guard(mLock);
    // Swapping with empty vectors releases their storage, not just their contents.
    std::vector<std::string>().swap(mColumns);
    std::vector<std::string>().swap(mNewColumns);
    std::vector<Ref<MetricsRecord>>().swap(mRecords);
}

void MetricsTable::SetColumns(const std::vector<std::string> &columns)
{
    std::unique_lock<std::shared_mutex> guard(mLock);
    // Only the column names are replaced; the rows are left untouched.
    mColumns.clear();
    mColumns.reserve(columns.size());
    mColumns.insert(mColumns.end(), columns.begin(), columns.end());
}

void MetricsTable::TruncateRecords(size_t count)
{
    std::unique_lock<std::shared_mutex> guard(mLock);
    // A count at or above the size changes nothing; otherwise rows past count are dropped from the
    // end, so rows appended after a remembered count can be removed.
    if (mRecords.size() > count) {
        mRecords.resize(count);
    }
}

std::vector<std::string> MetricsTable::CopyColumns() const
{
    std::shared_lock<std::shared_mutex> guard(mLock);
    return mColumns;
}

std::vector<std::vector<std::string>> MetricsTable::CopyRows() const
{
    // The copies are snapshots taken under the shared lock; later merges don't change them.
    std::shared_lock<std::shared_mutex> guard(mLock);
    std::vector<std::vector<std::string>> rows;
    rows.reserve(mRecords.size());
    for (const auto &record : mRecords) {
        rows.push_back(record->mValues);
    }
    return rows;
}

size_t MetricsTable::RecordCount() const
{
    std::shared_lock<std::shared_mutex> guard(mLock);
    return mRecords.size();
}

std::vector<Ref<TuningMetrics>> MetricsHistoryCache::CopyList(const std::string &metricsIdent) const
{
    std::shared_lock<std::shared_mutex> guard(mMetricsLock);
    auto found = mMetrics.find(metricsIdent);
    // An unknown identification yields an empty list.
    return found != mMetrics.end() ? found->second : std::vector<Ref<TuningMetrics>>();
}

Ref<TuningMetrics> MetricsHistoryCache::LastOf(const std::string &metricsIdent) const
{
    std::shared_lock<std::shared_mutex> guard(mMetricsLock);
    auto found = mMetrics.find(metricsIdent);
    // A null Ref when the identification is unknown or its list is empty.
    return found != mMetrics.end() && !found->second.empty() ? found->second.back() : Ref<TuningMetrics>();
}

RecordNumbers RecordNumbers::Of(const Ref<TuningMetrics> &record)
{
    RecordNumbers numbers;
    numbers.record = record;
    // Only the exact type "shuffle" sets this flag.
    numbers.shuffle = record->mMetricsInfo.metricsType == "shuffle";
    const auto &metrics = record->mMetricsInfo.metrics;
    for (int key = 0; key < KEYS; ++key) {
        auto found = metrics.find(NAMES[key]);
        // A key counts as valid only when present and parsed inside MIN to MAX; Read uses the
        // stored value only then.
        numbers.valid[key] = found != metrics.end() &&
                             InferenceAlgorithmUtil::ParseDouble(found->second, numbers.value[key], MIN, MAX) == 0;
    }
    return numbers;
}

bool RecordNumbers::Read(Key key, double &out) const
{
    // A value parsed by Of is served without parsing again.
    if (valid[key]) {
        out = value[key];
        return true;
    }
    // The read again, for its log lines.
    return InferenceAlgorithmUtil::GetDoubleParam(record->mMetricsInfo.metrics, NAMES[key], out, MIN, MAX) == 0;
}

std::shared_ptr<const NumbersList> MetricsHistoryCache::NumbersLocked(const std::string &metricsIdent,
                                                                      const std::vector<Ref<TuningMetrics>> &list) const
{
    // mNumbersMutex guards only mNumbers; callers hold mMetricsLock shared, so concurrent readers
    // serialize just here.
    std::lock_guard<std::mutex> guard(mNumbersMutex);
    std::shared_ptr<const NumbersList> &kept = mNumbers[metricsIdent];
    // The kept numbers still describe the list's first records when their
    // first and last records are where they were.
    bool prefix = kept != nullptr && kept->size() <= list.size() &&
                  (kept->empty() || (kept->front().record.Get() == list.front().Get() &&
                                     kept->back().record.Get() == list[kept->size() - 1].Get()));
    // Example: kept holds 5 entries and the list now has 7 with the same first and fifth records,
    // so the 5 are copied and only records 6 and 7 are parsed; an equal length returns kept
    // itself, and a failed check parses every record anew.
    if (prefix && kept->size() == list.size()) {
        return kept;
    }
    // A fresh list is built rather than extending kept, because a caller may still hold the old
    // const list.
    auto numbers = std::make_shared<NumbersList>();
    numbers->reserve(list.size());
    // An empty kept never reads list.front(), and a non-empty kept that passed the size check
    // implies the list is non-empty too.
    if (prefix) {
        numbers->assign(kept->begin(), kept->end());
    }
    for (size_t i = numbers->size(); i < list.size(); ++i) {
        numbers->push_back(RecordNumbers::Of(list[i]));
    }
    kept = numbers;
    return kept;
}

std::shared_ptr<const NumbersList> MetricsHistoryCache::NumbersOf(const std::string &metricsIdent) const
{
    std::shared_lock<std::shared_mutex> guard(mMetricsLock);
    auto found = mMetrics.find(metricsIdent);
    // Null when the identification is unknown.
    return found != mMetrics.end() ? NumbersLocked(metricsIdent, found->second) : nullptr;
}

std::vector<std::shared_ptr<const NumbersList>> MetricsHistoryCache::AllNumbers() const
{
    std::shared_lock<std::shared_mutex> guard(mMetricsLock);
    std::vector<std::shared_ptr<const NumbersList>> all;
    all.reserve(mMetrics.size());
    // One numbers list per identification, in the map's order, each refreshed as NumbersOf would.
    for (const auto &[ident, list] : mMetrics) {
        all.push_back(NumbersLocked(ident, list));
    }
    return all;
}

RyxResult HistoryCache::Initialize()
{
    // ConvertRuntimeMetricsToTable returns RYX_ERR_NULLPTR until this table exists.
    mTableCache = Ref<MetricsTable>(new (std::nothrow) MetricsTable());
    if (mTableCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mTableCache");
        return RYX_ERR_NULLPTR;
    }
    return RYX_OK;
}

RyxResult HistoryCache::AddQueryHistory(std::vector<Ref<TuningMetrics>> &records)
{
    if (records.empty()) {
        return RYX_OK;
    }
    // Every record of the call is filed under the first record's queryIdent.
    std::string key = records.front()->mMetricsInfo.queryIdent;
    std::lock_guard<std::recursive_mutex> guard(mQueryCacheMutex);
    // Sorts the caller's vector in place by metricsType descending; std::sort isn't stable, so
    // records of equal type may change their relative order.
    std::sort(records.begin(), records.end(), [](const Ref<TuningMetrics> &a, const Ref<TuningMetrics> &b) {
        return a->mMetricsInfo.metricsType > b->mMetricsInfo.metricsType;
    });
    auto found = mQueryCaches.find(key);
    if (found == mQueryCaches.end()) {
        Ref<MetricsHistoryCache> queryCache(new (std::nothrow) MetricsHistoryCache());
        if (queryCache == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value queryCache");
            return RYX_ERR_NULLPTR;
        }
        found = mQueryCaches.emplace(key, queryCache).first;
    }
    MetricsHistoryCache &queryCache = *found->second;
    // Locks are taken in the order mQueryCacheMutex, then the list's mMetricsLock.
    std::unique_lock<std::shared_mutex> listGuard(queryCache.mMetricsLock);
    for (const auto &record : records) {
        // Appending only, which keeps earlier records in place as NumbersLocked's prefix check
        // expects.
        queryCache.mMetrics[record->mMetricsInfo.metricsIdent].push_back(record);
    }
    return RYX_OK;
}

void HistoryCache::RemoveQueryHistory(const std::string &queryIdent)
{
    std::lock_guard<std::recursive_mutex> guard(mQueryCacheMutex);
    // Erasing an absent identification does nothing.
    mQueryCaches.erase(queryIdent);
}

Ref<MetricsHistoryCache> HistoryCache::GetQueryHistory(const std::string &queryIdent)
{
    std::lock_guard<std::recursive_mutex> guard(mQueryCacheMutex);
    auto found = mQueryCaches.find(queryIdent);
    // A null Ref when the query has no cache.
    return found != mQueryCaches.end() ? found->second : Ref<MetricsHistoryCache>();
}

RyxResult HistoryCache::ConvertRuntimeMetricsToTable(const std::string &key, bool &empty)
{
    std::vector<Ref<TuningMetrics>> metrics;
    {
        std::lock_guard<std::recursive_mutex> guard(mRuntimeMetricsMutex);
        auto found = mRuntimeMetrics.find(key);
        if (found != mRuntimeMetrics.end()) {
            // The list is copied under the lock so AddRecords runs without holding
            // mRuntimeMetricsMutex.
            metrics = found->second;
        }
    }
    if (metrics.empty()) {
        RYX_LOG_WARN("Empty runtime metrics of " << key << " skipped to convert to table record and write file");
        // empty is set only here; on the other paths it keeps the caller's value.
        empty = true;
        return RYX_OK;
    }
    if (mTableCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mTableCache");
        return RYX_ERR_NULLPTR;
    }
    // On an error, rows this call added before the failing one remain in the table.
    return mTableCache->AddRecords(metrics);
}

}  // namespace ryx::tuning
