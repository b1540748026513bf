/*
 * Runs ucx_perftest pairs and reads their results, finds which UCX transport lanes processes used,
 * and provides the statistics and table printing the benchmarks share. RunPerftestBetween starts
 * the server as a child whose output comes back through a pipe, runs the client, takes the numbers
 * after the client's last "Final:" and converts its two bandwidth fields to MB/s. TransportOf
 * finds the lanes in an ep_cfg line; the other transport helpers feed it logs read from a perftest
 * pipe or from files. The process environment is shared state: LogUcxTo changes it, and
 * RunPerftestBetween copies it minus the UCX log settings, so LogUcxTo must run before UCX is
 * first used.
 */
#include "bench_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/free_port.h"
#include "support/run_process.h"

namespace ryx::bench {

namespace {

// One MiB is 1.048576 MB, so 100 MiB/s becomes 104.8576 MB/s.
constexpr double MIB_TO_MB = 1.048576;

// Numbers after the last "Final:", in order; empty when there is none.
std::vector<double> FinalFields(const std::string &text)
{
    std::vector<double> fields;
    auto at = text.rfind("Final:");
    if (at == std::string::npos) {
        return fields;
    }
    const char *p = text.c_str() + at + 6;
    char *end = nullptr;
    // The loop stops when strtod converts nothing; for example, "Final: 1000 2.1 2.3" gives {1000,
    // 2.1, 2.3}.
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
        fields.push_back(v);
        p = end;
    }
    return fields;
}

}  // namespace

// Takes the text after the first colon following "ep_cfg[", up to that line's end, trimmed of
// spaces; "?" when there is no ep_cfg, no colon on its line, or only spaces.
std::string TransportOf(const std::string &log)
{
    auto at = log.find("ep_cfg[");
    if (at == std::string::npos) {
        return "?";
    }
    auto colon = log.find(':', at);
    auto nl = log.find('\n', at);
    if (colon == std::string::npos || (nl != std::string::npos && colon > nl)) {
        return "?";
    }
    // The length nl - colon - 1 leaves out both the colon and the newline.
    std::string lanes = log.substr(colon + 1, nl == std::string::npos ? std::string::npos : nl - colon - 1);
    auto first = lanes.find_first_not_of(' ');
    auto last = lanes.find_last_not_of(' ');
    return first == std::string::npos ? "?" : lanes.substr(first, last - first + 1);
}

PerftestResult RunPerftest(const std::string &test, uint64_t size, uint64_t iterations,
                           const std::vector<std::string> &extra)
{
    return RunPerftestBetween(PerftestSide(), PerftestSide(), test, size, iterations, extra);
}

PerftestResult RunPerftestBetween(const PerftestSide &serverSide, const PerftestSide &clientSide,
                                  const std::string &test, uint64_t size, uint64_t iterations,
                                  const std::vector<std::string> &extra)
{
    PerftestResult result;
    // perftest always logs to its standard output; its own UCX_LOG_FILE would be ours.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        // Both are dropped and the level is added again below, so any level inherited from this
        // process is replaced.
        if (kv.rfind("UCX_LOG_FILE=", 0) != 0 && kv.rfind("UCX_LOG_LEVEL=", 0) != 0) {
            env.push_back(kv);
        }
    }
    // Info level makes perftest print the ep_cfg line that TransportOf reads.
    env.emplace_back("UCX_LOG_LEVEL=info");
    uint16_t port = ryx::test::FreePort();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        // When no pipe can be made, final stays empty and Ok() is false.
        return result;
    }
    std::vector<std::string> serverArgv = serverSide.prefix;
    for (const char *arg : {"ucx_perftest", "-p"}) {
        serverArgv.emplace_back(arg);
    }
    serverArgv.push_back(std::to_string(port));
    serverArgv.emplace_back("-e");
    pid_t server = ryx::test::SpawnProcess(serverArgv, &env, -1, out[1]);
    // Our copy of the write end must be closed, or read never returns 0 and the loop below always
    // waits the full 5 seconds.
    close(out[1]);
    // Gives the server time to listen before the client connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> argv = clientSide.prefix;
    std::vector<std::string> tail{
        "ucx_perftest", serverSide.address,   "-p", std::to_string(port),      "-e", "-t", test,
        "-s",           std::to_string(size), "-n", std::to_string(iterations)};
    argv.insert(argv.end(), tail.begin(), tail.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto client = ryx::test::RunProcess(argv, env);
    std::string serverText;
    if (server > 0) {
        // The server ends by itself after the test; a client that failed leaves it waiting.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int flags = fcntl(out[0], F_GETFL);
        // With O_NONBLOCK, read returns at once when nothing is waiting, so the loop can check the
        // time limit.
        fcntl(out[0], F_SETFL, flags | O_NONBLOCK);
        char buf[4096];
        while (std::chrono::steady_clock::now() < limit) {
            ssize_t n = read(out[0], buf, sizeof(buf));
            if (n > 0) {
                serverText.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // The server is killed even when it has already ended; WaitExit then reaps it.
        kill(server, SIGKILL);
        ryx::test::WaitExit(server);
    }
    close(out[0]);
    result.final = FinalFields(client.out);
    // Fields 4 and 5 are the two MiB/s values.
    if (result.final.size() >= 6) {
        result.final[4] *= MIB_TO_MB;
        result.final[5] *= MIB_TO_MB;
    }
    result.clientTransport = TransportOf(client.out);
    result.serverTransport = TransportOf(serverText);
    return result;
}

void LogUcxTo(const std::string &dir)
{
    setenv("UCX_LOG_LEVEL", "info", 1);
    // The log file name is what TransportOfPid and TransportsIn look for.
    setenv("UCX_LOG_FILE", (dir + "/ucx.%p.log").c_str(), 1);
}

std::string TransportOfPid(const std::string &dir, int pid)
{
    std::fflush(nullptr);  // our own log is buffered
    // When the file cannot be opened, the text is empty and the answer is "?".
    std::ifstream in(dir + "/ucx." + std::to_string(pid) + ".log");
    std::stringstream text;
    text << in.rdbuf();
    return TransportOf(text.str());
}

std::string TransportsIn(const std::string &dir)
{
    std::string all;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return "?";
    }
    while (dirent *e = readdir(d)) {
        int pid = 0;
        // For example, "ucx.4711.log" gives pid 4711; readdir's order decides the order of the
        // joined list.
        if (std::sscanf(e->d_name, "ucx.%d.log", &pid) == 1) {
            std::string t = TransportOfPid(dir, pid);
            if (t != "?") {
                // For example, "pid 12 tag(tcp/lo); pid 13 tag(tcp/lo)".
                all += (all.empty() ? "" : "; ") + std::string("pid ") + std::to_string(pid) + " " + t;
            }
        }
    }
    closedir(d);
    return all.empty() ? "?" : all;
}

// v is a copy, so sorting leaves the caller's data alone; the index rounds q·(n-1) to the nearest
// integer, and with n=4, q=0.5 gives index 2.
double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

double Median(std::vector<double> v)
{
    return Percentile(std::move(v), 0.5);
}

double OwnContextSwitches()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// Sums both counters from each thread's status file; 0 when the task directory cannot be opened,
// and threads whose file cannot be opened are skipped.
double ContextSwitchesOf(int pid)
{
    double total = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (tasks == nullptr) {
        return 0;
    }
    while (struct dirent *entry = readdir(tasks)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.') {
            continue;
        }
        FILE *status = std::fopen((dir + "/" + entry->d_name + "/status").c_str(), "r");
        if (status == nullptr) {
            continue;
        }
        char line[256];
        unsigned long long n = 0;
        while (std::fgets(line, sizeof(line), status) != nullptr) {
            // n is added only when one of the two patterns matched the line.
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1) {
                total += static_cast<double>(n);
            }
        }
        std::fclose(status);
    }
    closedir(tasks);
    return total;
}

int RunAgainInOwnNetns(int argc, char **argv, const char *name)
{
    char self[4096] = {0};
    // readlink writes no terminator; the zeroed buffer and the size - 1 limit keep one.
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 1;
    }
    std::vector<std::string> args{"/usr/bin/unshare", "-n", self};
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    std::vector<char *> argvChild;
    for (auto &arg : args) {
        argvChild.push_back(arg.data());
    }
    argvChild.push_back(nullptr);
    // Set before execv so the rerun inherits it.
    setenv("RYX_NETNS_CHILD", "1", 1);
    execv(argvChild[0], argvChild.data());
    // Reached only when execv failed.
    std::perror((std::string(name) + ": unshare -n").c_str());
    return 1;
}

void PrintHeader(const std::string &title)
{
    // These column widths match PrintRow's.
    std::printf("\n%s\n  %-44s %12s %12s %8s  %s\n", title.c_str(), "row", "ours", "baseline", "ratio", "target");
}

void PrintRow(const Row &row)
{
    std::string name = row.name + (row.unit.empty() ? "" : " (" + row.unit + ")");
    // The round count is the number of ratios.
    std::printf("  %-44s %12.2f %12.2f %8.2f  %s   [%zu rounds]\n", name.c_str(), Median(row.ours), Median(row.base),
                Median(row.ratio), row.target.c_str(), row.ratio.size());
    // Flushed so each row shows at once even when stdout is a pipe.
    std::fflush(stdout);
}

}  // namespace ryx::bench
