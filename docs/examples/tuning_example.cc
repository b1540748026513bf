// The tuning service through libryx_tuning, as an engine's driver uses it:
// a run of a query registers its history and reports its stage's shuffle
// metrics; a later run of the same query asks how many partitions that
// stage should have. Run on any node of the cluster with the node's client
// environment (RYX_HOME, RYX_VERSION, RYX_BINARY_TYPE, USER):
//
//   tuning_example QUERY     prints "existHistory true" and "partitionNum N"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tuning/sdk/base/base_api_tuning.h"
#include "ylog.h"

namespace {

using ryx::common::Ref;
using namespace ryx::tuning;

constexpr uint64_t MIB = 1024 * 1024;

void Check(uint32_t word, const char *what)
{
    if (word != 0) {
        const char *text = GetLastErrorMessage();
        std::fprintf(stderr, "%s: %u %s\n", what, word, text != nullptr ? text : "");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tuning_example QUERY\n");
        return 2;
    }
    const std::string query = argv[1];
    // The process's first log set-up wins: the library's lines below WARN
    // (3) are not written, the rest go to standard error.
    if (YLOG_Init(YLOG_TYPE_STDERR, 3, nullptr, 0, 0) != 0) {
        std::fprintf(stderr, "YLOG_Init: %s\n", YLOG_GetLastErrorMessage());
        return 1;
    }
    Check(Initialize(std::getenv("RYX_HOME")), "Initialize");

    // An earlier run: stage_1 wrote 60 and 68 MiB of shuffle data (two
    // attempts reported) from 64 MiB of input. Its history is kept.
    TuningCommonInfo earlier{"example", "example_app_1", query};
    Ref<RegisterResult> registered(new RegisterResult());
    Check(RegisterSqlHistory(earlier, 0, registered), "RegisterSqlHistory");
    for (uint64_t mib : {60, 68}) {
        TuningMetricsInfo metrics{earlier.field, earlier.appId, earlier.queryIdent, "", "shuffle", "stage_1", {}};
        metrics.metrics = {{"dataSize", std::to_string(mib * MIB)},
                           {"upstreamDataSize", std::to_string(64 * MIB)},
                           {"shuffleRecordsWritten", std::to_string(mib * 1024)}};
        Check(ReportTuningMetrics(metrics), "ReportTuningMetrics");
    }
    Check(UnRegisterSqlHistory(earlier, true), "UnRegisterSqlHistory");

    // This run: 128 MiB of input, about 4 MiB a partition.
    // A result of its own: an answer's entries are added to the map, and
    // an entry already there keeps its value.
    TuningCommonInfo now{"example", "example_app_2", query};
    Ref<RegisterResult> found(new RegisterResult());
    Check(RegisterSqlHistory(now, 0, found), "RegisterSqlHistory");
    std::printf("existHistory %s\n", found->mResult["existHistory"].c_str());
    Ref<InferIdentification> ask(new InferIdentification());
    ask->mInferInfo = {now.field,
                       now.appId,
                       now.queryIdent,
                       "ADAPTIVE_PARTITION_NUM",
                       "stage_1",
                       {{"executionSize", std::to_string(4 * MIB)},
                        {"partitionRatio", "1"},
                        {"upstreamDataSize", std::to_string(128 * MIB)},
                        {"elementSpillThreshold", "-1"}}};
    Ref<InferResult> answer(new InferResult());
    Check(InferByHistory(ask, answer), "InferByHistory");
    std::printf("partitionNum %s\n", answer->mResult["partitionNum"].c_str());
    Check(UnRegisterSqlHistory(now, true), "UnRegisterSqlHistory");
    return 0;
}
