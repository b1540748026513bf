/*
 * Loads libryx_tuning.so, binds its entry points by name into TuningClient's function pointers,
 * and uses them to record a query run and to build a partition-number question. Open must succeed
 * before any call is made through the pointers. RecordRun calls registerHistory, then report once
 * per stage, then unregisterHistory. It stops at the first non-zero result and names the failed
 * call in what, which callers can pair with LastError's text.
 */
#include "tools/cluster/job_demo/tuning_client.h"

#include <dlfcn.h>

#include "tools/cluster/job_demo/job_demo.h"

namespace ryx::tools {

namespace {

template <typename T>
bool Bind(void *library, const char *name, T &fn, std::string *why)
{
    // dlsym looks the symbol up by name, and the cast gives it the pointer type of the field. On
    // failure the field stays null and why names the missing symbol.
    fn = reinterpret_cast<T>(dlsym(library, name));
    if (fn == nullptr) {
        *why = std::string("libryx_tuning.so has no ") + name;
    }
    return fn != nullptr;
}

}  // namespace

bool TuningClient::Open(std::string *why)
{
    void *library = OpenTreeLibrary("libryx_tuning.so", why);
    // The && chain stops at the first failure. Later pointers stay null, and why describes only
    // that first failure.
    return library != nullptr && Bind(library, "Initialize", initialize, why) &&
           Bind(library, "GetLastErrorMessage", lastError, why) &&
           Bind(library, "RegisterSqlHistory", registerHistory, why) &&
           Bind(library, "UnRegisterSqlHistory", unregisterHistory, why) &&
           Bind(library, "ReportTuningMetrics", report, why) && Bind(library, "InferByHistory", infer, why);
}

std::string TuningClient::LastError() const
{
    // lastError is null when Open failed before binding it, and a null text from the library
    // becomes "".
    const char *text = lastError != nullptr ? lastError() : nullptr;
    return text != nullptr ? text : "";
}

uint32_t RecordRun(const TuningClient &client, const tuning::TuningCommonInfo &info,
                   const std::vector<StageRun> &stages, std::string *what)
{
    common::Ref<tuning::RegisterResult> registered(new tuning::RegisterResult());
    uint32_t rc = client.registerHistory(info, 0, registered);
    if (rc != 0) {
        *what = "registering " + info.BuildKey() + " at the tuning service";
        return rc;
    }
    for (const StageRun &stage : stages) {
        // Aggregate order follows the library's TuningMetricsInfo: the common info, an empty
        // field, type "shuffle", then the stage as the series. Metric values are decimal strings.
        tuning::TuningMetricsInfo run{info.field, info.appId, info.queryIdent, "", "shuffle", stage.stage, {}};
        run.metrics = {{"dataSize", std::to_string(stage.dataSize)},
                       {"upstreamDataSize", std::to_string(stage.upstreamDataSize)},
                       {"shuffleRecordsWritten", std::to_string(stage.recordsWritten)}};
        // Optional metrics are added only when non-empty, so an empty string is never sent.
        if (!stage.dependents.empty()) {
            run.metrics["dependents"] = stage.dependents;
        }
        if (!stage.workgroup.empty()) {
            run.metrics["workgroup"] = stage.workgroup;
        }
        rc = client.report(run);
        if (rc != 0) {
            *what = "reporting " + stage.stage + "'s shuffle metrics";
            return rc;
        }
    }
    // A successful end keeps the history.
    rc = client.unregisterHistory(info, true);
    if (rc != 0) {
        *what = "closing " + info.BuildKey() + "'s history";
    }
    return rc;
}

common::Ref<tuning::InferIdentification> PartitionQuestion(const tuning::TuningCommonInfo &info,
                                                           const std::string &inferType, const std::string &stage,
                                                           uint64_t executionSize, uint64_t upstreamDataSize,
                                                           int64_t elementSpillThreshold)
{
    common::Ref<tuning::InferIdentification> ask(new tuning::InferIdentification());
    // Sizes go as decimal strings, so 4 MiB is sent as "4194304". partitionRatio is fixed at "1",
    // and a threshold of -1 is sent as "-1".
    ask->mInferInfo = {info.field,
                       info.appId,
                       info.queryIdent,
                       inferType,
                       stage,
                       {{"executionSize", std::to_string(executionSize)},
                        {"partitionRatio", "1"},
                        {"upstreamDataSize", std::to_string(upstreamDataSize)},
                        {"elementSpillThreshold", std::to_string(elementSpillThreshold)}}};
    return ask;
}

}  // namespace ryx::tools
