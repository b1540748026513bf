// The entry points of libryx_tuning that an engine's driver binds, and the
// calls it makes with them: a query run recorded as history (register the
// application, report each stage's shuffle metrics, close it as a success)
// and a partition-number question. The library is opened from the node's
// install tree at run time and each function is looked up by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "tuning/sdk/base/base_api_tuning.h"

namespace ryx::tools {

struct TuningClient {
    decltype(&::Initialize) initialize = nullptr;
    decltype(&::GetLastErrorMessage) lastError = nullptr;
    decltype(&::RegisterSqlHistory) registerHistory = nullptr;
    decltype(&::UnRegisterSqlHistory) unregisterHistory = nullptr;
    decltype(&::ReportTuningMetrics) report = nullptr;
    decltype(&::InferByHistory) infer = nullptr;

    // Opens lib/libryx_tuning.so of the node's tree and binds every entry
    // point; false with why.
    bool Open(std::string *why);
    // The calling thread's last error of the library, "" when none.
    std::string LastError() const;
};

// One stage's shuffle metrics of a run, as the engine reports them.
struct StageRun {
    std::string stage;  // the series (metricsIdent)
    uint64_t dataSize = 0;
    uint64_t upstreamDataSize = 0;
    uint64_t recordsWritten = 0;
    std::string dependents;  // related stages, ";"-separated; not reported when empty
    std::string workgroup;   // the stages making this one up; not reported when empty
};

// One run of a query kept as history: the application registers (history
// kept, treatment 0), reports every stage and unregisters as a success.
// The library's result word; what says which call failed.
uint32_t RecordRun(const TuningClient &client, const tuning::TuningCommonInfo &info,
                   const std::vector<StageRun> &stages, std::string *what);

// The question how many partitions a stage (or, for "GLOBAL_PARTITION_NUM",
// the query) should have: executionSize bytes a partition, this run's
// upstream input, ratio 1; elementSpillThreshold -1 leaves the row count out.
common::Ref<tuning::InferIdentification> PartitionQuestion(const tuning::TuningCommonInfo &info,
                                                           const std::string &inferType, const std::string &stage,
                                                           uint64_t executionSize, uint64_t upstreamDataSize,
                                                           int64_t elementSpillThreshold);

}  // namespace ryx::tools
