// The tuning service's in-memory history of one history manager: the loaded
// history of each query identification, grouped by metrics identification;
// the metrics reported in this run, per registration key; and the scratch
// table into which the CSV handler turns those metrics before writing them.
//
// Nothing here starts a thread: the history manager, the persist handlers
// and the inference algorithms call in on their own threads. Lock order,
// outer first: a handler's file lock, then the cache's mutexes, then a
// table's mLock or a history list's mMetricsLock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "tuning/message/tuning_metrics.h"

namespace ryx::tuning {

using common::Ref;
using common::RyxResult;

// Every column list starts with these three.
extern const std::vector<std::string> kMetricsBaseColumns;

// One row of the table: the record's own metrics columns (type + "-" + key)
// and its values, base columns first.
class MetricsRecord : public common::Referable {
public:
    ~MetricsRecord() override = default;

    // Names the item's columns and fills the row: 0, or SetRecord's failure.
    RyxResult Initialize(const Ref<TuningMetrics> &item);
    // Appends the base values and one value per column: 0, or 1 when a column
    // does not name a metric of the record.
    uint32_t SetRecord(const Ref<TuningMetrics> &metrics);
    // kMetricsBaseColumns followed by mMetricsColumns.
    std::vector<std::string> GetHeader() const;

    std::set<std::string> mMetricsColumns;
    std::vector<std::string> mValues;
    std::string mDefaultValue;
};

// Rows under one shared, widening column list. After every call each row has
// one value per column of mColumns, in column order. Readers copy what they
// need under mLock taken for reading.
class MetricsTable : public common::Referable {
public:
    ~MetricsTable() override = default;

    // Appends one row per item, widening the columns and padding older rows.
    // 0; 2000057; or the row's Initialize failure (earlier rows stay).
    RyxResult AddRecords(const std::vector<Ref<TuningMetrics>> &items);
    // Called by AddRecords with mNewColumns filled and mLock held.
    void MergeRecord(const Ref<MetricsRecord> &record);

    // Empties the columns and the rows.
    void Clear();
    // Replaces the column list (a load takes the columns of its files).
    void SetColumns(const std::vector<std::string> &columns);
    // Drops the rows from position count on; the columns stay.
    void TruncateRecords(size_t count);

    std::vector<std::string> CopyColumns() const;
    // Each row's values, copied.
    std::vector<std::vector<std::string>> CopyRows() const;
    size_t RecordCount() const;

    std::vector<std::string> mColumns;
    std::vector<std::string> mNewColumns;
    std::vector<Ref<MetricsRecord>> mRecords;
    mutable std::shared_mutex mLock;
};

// The metrics of one history record that the partition algorithms read on
// every inference, converted once as a read within [0, 1e15] converts them
// (InferenceAlgorithmUtil::GetDoubleParam); the record stays for the texts
// and for the log lines of a read that fails.
struct RecordNumbers {
    enum Key : uint8_t { DATA_SIZE, UPSTREAM_DATA_SIZE, RECORDS_WRITTEN, KEYS };
    static constexpr const char *NAMES[KEYS] = {"dataSize", "upstreamDataSize", "shuffleRecordsWritten"};
    static constexpr double MIN = 0;
    static constexpr double MAX = 1e15;

    static RecordNumbers Of(const Ref<TuningMetrics> &record);
    // The value of key: true as GetDoubleParam's 0; false (and its log lines,
    // out as it leaves it) as its 1.
    bool Read(Key key, double &out) const;

    Ref<TuningMetrics> record;
    double value[KEYS] = {};
    bool valid[KEYS] = {};
    bool shuffle = false;  // metricsType "shuffle"
};
using NumbersList = std::vector<RecordNumbers>;

// The loaded history of one query identification, one list per metrics
// identification. Lists only grow. Writers hold mMetricsLock exclusively,
// readers shared while they copy a list or walk mMetrics.
class MetricsHistoryCache : public common::Referable {
public:
    ~MetricsHistoryCache() override = default;

    // A copy of one list; empty when there is none.
    std::vector<Ref<TuningMetrics>> CopyList(const std::string &metricsIdent) const;
    // The last record of one list; empty when there is none.
    Ref<TuningMetrics> LastOf(const std::string &metricsIdent) const;
    // The numbers of one list in its order (null when there is none), and of
    // every list in mMetrics' order. Converted once per record and kept until
    // the list changes: an inference walks them without copying a reference
    // or converting a text.
    std::shared_ptr<const NumbersList> NumbersOf(const std::string &metricsIdent) const;
    std::vector<std::shared_ptr<const NumbersList>> AllNumbers() const;

    std::unordered_map<std::string, std::vector<Ref<TuningMetrics>>> mMetrics;
    mutable std::shared_mutex mMetricsLock;

private:
    // With mMetricsLock held (shared is enough): the kept numbers of list,
    // extended by the records appended since, or made anew when the list was
    // replaced.
    std::shared_ptr<const NumbersList> NumbersLocked(const std::string &metricsIdent,
                                                     const std::vector<Ref<TuningMetrics>> &list) const;

    mutable std::mutex mNumbersMutex;  // inside mMetricsLock
    mutable std::unordered_map<std::string, std::shared_ptr<const NumbersList>> mNumbers;
};

class HistoryCache : public common::Referable {
public:
    ~HistoryCache() override = default;

    // Creates the empty scratch table: 0, or 2000057.
    RyxResult Initialize();

    // Files the whole vector under the queryIdent of its first record, after
    // sorting it (the caller's vector) by metricsType, greatest first. 0 also
    // for an empty vector; 2000057 when no list holder can be made.
    RyxResult AddQueryHistory(std::vector<Ref<TuningMetrics>> &records);
    // Drops the identification's entry; readers holding it keep their lists.
    void RemoveQueryHistory(const std::string &queryIdent);
    // The identification's loaded history; empty when none is loaded.
    Ref<MetricsHistoryCache> GetQueryHistory(const std::string &queryIdent);

    // Appends the run metrics kept under key to the table. No metrics: WARN,
    // empty set, 0. Otherwise the result of AddRecords.
    RyxResult ConvertRuntimeMetricsToTable(const std::string &key, bool &empty);

    Ref<MetricsTable> mTableCache;
    std::unordered_map<std::string, Ref<MetricsHistoryCache>> mQueryCaches;
    std::unordered_map<std::string, std::vector<Ref<TuningMetrics>>> mRuntimeMetrics;
    std::recursive_mutex mQueryCacheMutex;
    std::recursive_mutex mRuntimeMetricsMutex;
};

// The record described for log lines: " field: f appId: a ... datetime: D"
// followed by "\" k: \"v" for each metric in key order.
std::string MetricsToString(const TuningMetrics &metrics);

}  // namespace ryx::tuning
