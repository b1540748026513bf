// Tuning history in the LevelDB store in the directory of
// "ryx.tuning.history.persist.path": one entry per reported record.
//   key   prefix "_" queryIdent "_" metricsIdent "_" datetime "_" field "_"
//         appId "_" n (n the record's position in the saved list)
//   value the record's message bytes, "_", their count ("%u")
// The datetime lives only in the key, so a loaded record has none.
//
// A store path can be open once per process, and every history manager has
// its own handler: all handlers of one resolved path share one store, which
// closes with its last handler.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/kv_store/kv_store.h"
#include "tuning/meta/history/persist_handler.h"

namespace ryx::tuning {

class KvPersistHandler : public PersistHandler {
public:
    KvPersistHandler() = default;
    explicit KvPersistHandler(std::string keyPrefix) : mKeyPrefix(std::move(keyPrefix)) {}
    // Gives back the handler's share of its store.
    ~KvPersistHandler() override;

    // Resolves (creating with mode 0700) the store directory and takes a
    // share of its store; a repeated call gives the old share back first.
    RyxResult Initialize() override;
    RyxResult SaveHistoryRecords(const TuningCommonInfo &info) override;
    // Deletes, in one batch, the entries whose record belongs to info's
    // queryIdent; entries that do not decode stay.
    RyxResult ClearPersistHistoryRecords(const TuningCommonInfo &info) override;
    // Hands the newest 10000 entries (by the datetime in their keys) to
    // cache in key order, in batches of 1000.
    RyxResult LoadHistoryRecords(const TuningCommonInfo &info, const Ref<HistoryCache> &cache,
                                 std::map<std::string, std::string> &result) override;

    // Scans the identification's entries: 0 (with "existHistory" inserted
    // from what was found) or 1 when the scan fails.
    RyxResult GetHistoryData(std::vector<std::string> &keys, std::vector<std::string> &values,
                             const std::string &queryIdent, std::map<std::string, std::string> &result);

private:
    std::string PrefixOf(const std::string &queryIdent) const { return mKeyPrefix + "_" + queryIdent + "_"; }
    // The record of a stored value; empty when the value is broken (logged
    // when warn is set).
    static Ref<TuningMetrics> DecodeEntry(const std::string &key, const std::string &value, bool warn);
    // Positions, in key order, of the newest 10000 entries that decode as
    // records of queryIdent; the others are warned about once.
    std::vector<size_t> NewestEntries(const std::vector<std::string> &keys, const std::vector<std::string> &values,
                                      const std::string &queryIdent) const;
    void ReleaseStore();

    std::string mLeveldbPath;
    Ref<common::KvStore> mKvStore;
    std::recursive_mutex mMutex;
    std::string mKeyPrefix = "Record";
    Ref<HistoryCache> mHistoryCache;
};

}  // namespace ryx::tuning
