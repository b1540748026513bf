// The history of one registration key (field_appId_queryIdent) on a meta
// node: loads the persisted history at registration, records the run's
// metrics reports, saves or drops them at unregistration, and as a mediator
// relays the key's requests from the leader to the other meta nodes.
//
// The history treatment of the latest registration (mHistoryStrategy):
//   0 save            load; save the run's metrics
//   1 reset and save  load; drop the loaded history and the table, then save
//   2 read only       load; save nothing
//   3 isolate         load nothing; save nothing
//   other             load and save fail with 1
//
// Operations run on the RPC request threads and the heartbeat monitor, a
// key's requests possibly at once; each locks what it changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/mediator/metadata_mediator.h"
#include "tuning/message/tuning_message.h"
#include "tuning/meta/history/history_cache.h"
#include "tuning/meta/history/persist_handler.h"

namespace ryx::tuning {

class HistoryManager : public cluster::MetadataMediator {
public:
    HistoryManager(std::string historyKey, std::string persistType);
    ~HistoryManager() override;

    // Builds the persistence handler and the cache; an executor "slaveSync"
    // with one thread per other meta node when there are any.
    RyxResult Initialize(const std::vector<std::string> &nodes);
    // Loads the identification's history unless it is loaded already;
    // "existHistory" lands in the reply's map.
    RyxResult LoadHistory(const TuningCommonInfo &info, const Ref<RegisterResult> &reply);
    // Stamps the report with the local time (14 digits) and appends it to
    // the run metrics of its key; 1 for a value holding ",".
    RyxResult RecordMetrics(const Ref<TuningMetrics> &metrics);
    // Saves (or not) by the treatment, then drops the run metrics of info's
    // key. A failed save keeps them, so a later save can still write them.
    RyxResult PersistHistory(const TuningCommonInfo &info);
    RyxResult ClearMemoryHistory(const TuningCommonInfo &info);
    RyxResult ClearMemoryHistory(const std::string &key);
    RyxResult ClearPersistHistory(const TuningCommonInfo &info);
    // The history loaded for info's queryIdent; empty when none.
    Ref<MetricsHistoryCache> GetMetricsHistoryCache(const TuningCommonInfo &info);
    // Refreshes (or makes) the heartbeat entry of one tuning process.
    void HeartBeat(uint8_t processType, const std::string &processName);

    std::string mHistoryKey;
    std::string mPersistType;
    Ref<PersistHandler> mPersistHandler;
    Ref<HistoryCache> mHistoryCache;
    std::recursive_mutex mHistoryMutex;
    std::atomic<int32_t> mHistoryStrategy{0};

private:
    void DropRunMetrics(const std::string &key);

    // Two registrations of one key at once load the history once.
    std::mutex mLoadMutex;
};

// The process-wide registry of history managers by registration key.
class HistoryManagerFactory : public common::Referable {
public:
    ~HistoryManagerFactory() override = default;

    // Empty when it cannot be created (the next call tries again).
    static Ref<HistoryManagerFactory> GetInstance();
    // The key's manager, or a new one initialised and registered; the other
    // arguments count only for a new one.
    RyxResult GetOrCreateHistoryManager(const std::string &key, const std::vector<std::string> &nodes,
                                        const std::string &persistType, Ref<HistoryManager> &manager);

    std::mutex mMutex;
    std::map<std::string, Ref<HistoryManager>> mHistoryManagers;
};

}  // namespace ryx::tuning
