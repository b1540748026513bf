// Where the tuning history of a query identification is kept between runs.
// The history manager of one registration key creates one handler, calls
// Initialize once, loads at registration, saves the run's metrics at
// unregistration and clears on request. Results are result words: 0 success,
// every failure odd.
#pragma once

#include <map>
#include <string>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "tuning/meta/history/history_cache.h"
#include "tuning/rpc/tuning_info.h"

namespace ryx::tuning {

class PersistHandler : public common::Referable {
public:
    ~PersistHandler() override = default;

    virtual RyxResult Initialize() = 0;
    // Writes the run metrics that the cache of the last load keeps for the
    // identification's key. A save before any load gives 2000057.
    virtual RyxResult SaveHistoryRecords(const TuningCommonInfo &info) = 0;
    virtual RyxResult ClearPersistHistoryRecords(const TuningCommonInfo &info) = 0;
    // Hands the identification's history to cache, which the handler keeps
    // for later saves, and inserts "existHistory" ("true"/"false") into
    // result unless it is there already.
    virtual RyxResult LoadHistoryRecords(const TuningCommonInfo &info, const Ref<HistoryCache> &cache,
                                         std::map<std::string, std::string> &result) = 0;
};

}  // namespace ryx::tuning
