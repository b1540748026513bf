// The demo's tuning request, as an engine's driver makes it through
// libryx_tuning: one application runs a query four times and reports each
// run's shuffle metrics, its history is kept; the next application of the
// same query asks the tuning service how many partitions its stage should
// have. The answer is checked against the history it came from. The
// library logs to standard error; its lines go to the node's
// logs/job_demo.tuning.log, and a failure is reported on the step's own
// standard error again, with the node's logs.
//
//   ryx_job_demo tuning
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "tools/cluster/job_demo/job_demo.h"
#include "tools/cluster/job_demo/tuning_client.h"

namespace ryx::tools {

namespace {

using common::Ref;
using tuning::InferResult;
using tuning::RegisterResult;
using tuning::TuningCommonInfo;

constexpr const char *STEP = "tuning";
constexpr double MIB = 1024.0 * 1024.0;
// The history: four runs (an average the service computes exactly) of one
// stage, each writing these MiB of shuffle data from 64 MiB of input.
constexpr double RUN_MIB[] = {56, 60, 68, 72};
constexpr double RUN_INPUT_MIB = 64;
// The question: this run's input and the data each partition should hold.
constexpr double ASK_INPUT_MIB = 128;
constexpr double PARTITION_MIB = 4;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

uint64_t Bytes(double mib)
{
    return static_cast<uint64_t>(mib * MIB);
}

// The step's own standard error while the library's log takes fd 2.
int gStepErr = -1;

// Sends fd 2 to the node's job log, keeping the step's own.
void LogLibraryToFile()
{
    const char *home = std::getenv("RYX_HOME");
    std::string path = std::string(home != nullptr ? home : ".") + "/logs/job_demo.tuning.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    gStepErr = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

int Fail(uint32_t word, const std::string &why)
{
    std::fflush(stderr);
    if (gStepErr >= 0) {
        dup2(gStepErr, STDERR_FILENO);
    }
    return DemoFailure(STEP, word, why);
}

// The failure line with the library's last error text of this thread.
int Failed(const TuningClient &client, uint32_t word, const std::string &what)
{
    std::string text = client.LastError();
    return Fail(word, what + (text.empty() ? "" : ": " + text));
}

}  // namespace

int RunTuningStep(int argc, char **)
{
    if (argc != 0) {
        std::fprintf(stderr, "usage: ryx_job_demo tuning\n");
        return 2;
    }
    std::string why;
    TuningClient api;
    if (!api.Open(&why)) {
        return Fail(1, why);
    }
    LogLibraryToFile();
    const char *home = std::getenv("RYX_HOME");
    auto started = std::chrono::steady_clock::now();
    uint32_t rc = api.initialize(home != nullptr ? home : "");
    if (rc != 0) {
        return Failed(api, rc, "the client library did not start (configuration, ZooKeeper or the leader)");
    }

    // A query of its own per run, so an earlier demo's history does not count.
    std::string query = "demo_query_" + std::to_string(getpid()) + "_" + std::to_string(std::time(nullptr));
    TuningCommonInfo first{"ryx_demo", "demo_app_1", query};
    std::vector<StageRun> runs;
    double sumMib = 0;
    for (double mib : RUN_MIB) {
        runs.push_back({"stage_1", Bytes(mib), Bytes(RUN_INPUT_MIB), static_cast<uint64_t>(mib * 1024), "", ""});
        sumMib += mib;
    }
    std::string what;
    rc = RecordRun(api, first, runs, &what);
    if (rc != 0) {
        return Failed(api, rc, what);
    }
    std::printf(
        "ok      tuning history         %zu runs of query %s (stage_1: %.0f MiB of shuffle data on average"
        " from %.0f MiB of input) in %.3f s\n",
        runs.size(), query.c_str(), sumMib / static_cast<double>(runs.size()), RUN_INPUT_MIB, Seconds(started));

    TuningCommonInfo next{"ryx_demo", "demo_app_2", query};
    Ref<RegisterResult> registered(new RegisterResult());
    rc = api.registerHistory(next, 0, registered);
    if (rc != 0 || registered->mResult["existHistory"] != "true") {
        return Failed(api, rc != 0 ? rc : 1, "the next application of " + query + " found no history");
    }
    // No row threshold: the partitions follow the data alone.
    auto ask =
        PartitionQuestion(next, "ADAPTIVE_PARTITION_NUM", "stage_1", Bytes(PARTITION_MIB), Bytes(ASK_INPUT_MIB), -1);
    Ref<InferResult> answer(new InferResult());
    auto asked = std::chrono::steady_clock::now();
    rc = api.infer(ask, answer);
    double took = Seconds(asked);
    (void)api.unregisterHistory(next, true);
    if (rc != 0) {
        return Failed(api, rc, "asking for stage_1's partition number");
    }
    // Average shuffle data per run, scaled to this run's input, in partitions of PARTITION_MIB.
    auto expected = static_cast<uint64_t>(sumMib / static_cast<double>(runs.size()) / PARTITION_MIB *
                                          (ASK_INPUT_MIB / RUN_INPUT_MIB));
    std::string got = answer->mResult["partitionNum"];
    if (got != std::to_string(expected)) {
        return Fail(1,
                    "the service answered partitionNum '" + got + "', the history gives " + std::to_string(expected));
    }
    std::printf(
        "ok      tuning partitions      %s for stage_1 with %.0f MiB of input, %.0f MiB a partition"
        " (from the history); answered in %.1f ms\n",
        got.c_str(), ASK_INPUT_MIB, PARTITION_MIB, took * 1000.0);
    std::fflush(stdout);
    // The library's threads stay; the process ends without tearing them down.
    _exit(0);
}

}  // namespace ryx::tools
