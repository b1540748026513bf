// The demo's broadcast: a driver writes one variable into its node's fabric
// once (write), reader processes on each node map and verify it (read, see
// broadcast_readers.cc), and the driver deletes it and completes the
// application (finish).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/cluster/job_demo/broadcast_lib.h"
#include "tools/cluster/job_demo/broadcast_step.h"
#include "tools/cluster/job_demo/job_demo.h"

namespace ryx::tools {

namespace {

constexpr uint64_t MAX_MIB = 1024;
constexpr uint32_t MAX_READERS = 64;
constexpr auto MF_NODE_WAIT = std::chrono::seconds(60);

// The saved standard error while the client's log lines go to the node's log file.
int gConsole = -1;

// The client library logs to standard error, line by line: those lines go to
// logs/ryx_job_demo.broadcast.log of the node's tree (readers' included),
// where a failure's report shows them among the node's logs, and the console
// keeps the step's own lines.
void LogClientToFile()
{
    const char *home = std::getenv("RYX_HOME");
    if (home == nullptr) {
        return;
    }
    std::string path = std::string(home) + "/logs/ryx_job_demo.broadcast.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
        return;
    }
    gConsole = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (gConsole < 0 || dup2(fd, STDERR_FILENO) < 0) {
        gConsole = -1;
    }
    close(fd);
}

int Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: ryx_job_demo broadcast write NODE APP BROADCAST_ID MIB\n"
                 "       ryx_job_demo broadcast read NODE APP BROADCAST_ID MIB READERS\n"
                 "       ryx_job_demo broadcast finish NODE APP BROADCAST_ID\n"
                 "  write: as the application's driver, one MIB MiB variable into this node's fabric;\n"
                 "  read: READERS processes here fetch, map and verify it, their summed PSS beside\n"
                 "  READERS x MIB; finish: delete the variable and complete the application.\n"
                 "  RYX_DEMO_TOKEN holds the application's namespace token.\n");
    return out == stdout ? 0 : 2;
}

bool ParseCount(const char *text, uint64_t max, uint64_t &value)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed == 0 || parsed > max || text[0] == '-') {
        return false;
    }
    value = parsed;
    return true;
}

double MegabytesPerSecond(uint64_t bytes, std::chrono::steady_clock::duration took)
{
    double seconds = std::chrono::duration<double>(took).count();
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

int Fail(BroadcastLib &lib, uint32_t word, const std::string &what)
{
    std::string error = lib.Error();
    return BroadcastFailure(word, what + (error.empty() ? "" : " (" + error + ")"));
}

int Write(BroadcastLib &lib, const BroadcastRun &run)
{
    std::string why;
    uint32_t word = StartAsDriver(lib, run.app, BroadcastDemoToken(), MF_NODE_WAIT, why);
    if (word != 0) {
        return BroadcastFailure(word, "on " + run.node + ": " + why);
    }
    auto start = std::chrono::steady_clock::now();
    word = WriteBroadcastVar(lib, run.app, run.id, run.mib, why);
    if (word != 0) {
        return BroadcastFailure(word, "on " + run.node + ": " + why);
    }
    std::printf("ok      %-22s %llu MiB in %zu blocks into %s's memory fabric, once: %.0f MB/s\n", "broadcast write",
                static_cast<unsigned long long>(run.mib), BroadcastBlockSizes(run.mib).size(), run.node.c_str(),
                MegabytesPerSecond(run.mib << 20, std::chrono::steady_clock::now() - start));
    return 0;
}

int Finish(BroadcastLib &lib, const BroadcastRun &run)
{
    uint32_t word = lib.Start(BROADCAST_DRIVER);
    if (word != 0) {
        return Fail(lib, word, "the driver on " + run.node + " could not start the library");
    }
    word = lib.DeleteVar(run.app.c_str(), run.id);
    if (word != 0) {
        return Fail(lib, word, "variable " + std::to_string(run.id) + " could not be deleted");
    }
    word = lib.MarkCompleted(run.app.c_str());
    if (word != 0) {
        return Fail(lib, word, run.app + " could not be marked completed");
    }
    std::printf("ok      %-22s variable %u deleted, %s completed at the leader\n", "broadcast finish", run.id,
                run.app.c_str());
    return 0;
}

}  // namespace

int BroadcastFailure(uint32_t word, const std::string &why)
{
    if (gConsole >= 0) {
        std::fflush(stderr);
        dup2(gConsole, STDERR_FILENO);
    }
    return DemoFailure("broadcast", word, why);
}

int RunBroadcastStep(int argc, char **argv)
{
    if (argc >= 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        return Usage(stdout);
    }
    const std::string role = argc >= 1 ? argv[0] : "";
    // The reader is read's child: reader NODE APP ID MIB.
    const int want = role == "write" || role == "reader" ? 5 : role == "read" ? 6 : role == "finish" ? 4 : -1;
    BroadcastRun run;
    uint64_t id = 0;
    if (argc != want || !ParseCount(argv[3], UINT32_MAX, id) || (argc >= 5 && !ParseCount(argv[4], MAX_MIB, run.mib)) ||
        (argc >= 6 && !ParseCount(argv[5], MAX_READERS, run.readers))) {
        return Usage(stderr);
    }
    run.node = argv[1];
    run.app = argv[2];
    run.id = static_cast<uint32_t>(id);
    LogClientToFile();
    if (role == "read") {
        return ReadOnNode(run);  // the readers open the library
    }
    BroadcastLib lib;
    std::string why;
    if (!lib.Open(&why)) {
        return BroadcastFailure(1, why);
    }
    if (role == "write") {
        return Write(lib, run);
    }
    if (role == "reader") {
        return ReadAsReader(lib, run);
    }
    return Finish(lib, run);
}

}  // namespace ryx::tools
