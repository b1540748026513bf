/*
 * Starts each benchmark row as a set of role processes and gathers what they report. RunRow spawns
 * the processes in a worker's namespace and waits for each one's ready file. It then releases them
 * together through a shared go file and reads the result file each leaves. A failed row gives an
 * empty vector and keeps its logs. NextShuffle, RunStages, CheckStages and EndShuffle are called
 * in that order for one shuffle: fresh numbers and directories, map rows then read rows, checksum
 * checks, then cleanup.
 */
#include "shuffle_path/path_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shuffle_path/records.h"
#include "support/run_process.h"

namespace ryx::bench::shuffle {

std::string Self()
{
    // Zeroed and read with one byte to spare, so the path readlink leaves is terminated; on
    // failure the empty string is returned.
    char self[4096] = {0};
    return readlink("/proc/self/exe", self, sizeof(self) - 1) > 0 ? self : "";
}

double Seconds(const std::vector<RoleResult> &results)
{
    // front() needs a non-empty vector, which RecordRate checks first. The span runs from the
    // earliest start to the latest end across processes: starts 10 and 12 with ends 50 and 40 give
    // 40 ns.
    int64_t start = results.front().startNs;
    int64_t end = results.front().endNs;
    for (const auto &r : results) {
        start = std::min(start, r.startNs);
        end = std::max(end, r.endNs);
    }
    return static_cast<double>(end - start) / 1e9;
}

namespace {

// Until every process has left its file (their pids, from the files) or one
// has ended; false then.
bool AwaitFiles(std::vector<pid_t> &pids, const std::function<std::string(uint32_t)> &fileOf, std::vector<pid_t> &said)
{
    std::error_code ec;
    said.clear();
    for (uint32_t i = 0; i < pids.size(); ++i) {
        // Processes are awaited in index order, and only process i is checked for exit while its
        // file is missing. One that has ended is reaped here and its pid set to -1, so RunRow does
        // not wait on it again.
        while (!std::filesystem::exists(fileOf(i), ec)) {
            int status = 0;
            if (waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                pids[i] = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        said.push_back(PidIn(fileOf(i)));
    }
    return true;
}

}  // namespace

double RecordRate(const RoleArgs &args, uint32_t procs, const std::vector<RoleResult> &results)
{
    // Bytes moved by all processes (records per process × RECORD × procs), in units of MB, over
    // the row's span; 0 for a failed row.
    return results.empty() ? 0.0 : static_cast<double>(args.records * RECORD * procs) / MB / Seconds(results);
}

std::vector<RoleResult> RunRow(PathRun &run, const Worker &worker, const std::string &name, RoleArgs args,
                               uint32_t count, const RowLook &look, const std::vector<std::string> &command)
{
    std::error_code ec;
    // Emptying scratch removes the previous row's ready, go, result and log files, whose names
    // repeat between rows.
    std::filesystem::remove_all(args.scratch, ec);
    std::filesystem::create_directories(args.scratch, ec);
    std::vector<pid_t> pids;
    args.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        args.index = i;
        std::vector<std::string> argv = worker.prefix;
        if (command.empty()) {
            argv.push_back(Self());
            argv.emplace_back("role");
        } else {
            // This program's roles send their output to the log themselves.
            argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$@\" >> \"$0\" 2>&1", LogFile(args.scratch, name, i)});
            // The shell gets the log file as $0 and this command plus the role arguments as $@. It
            // appends both output streams to that log and execs the command.
            argv.insert(argv.end(), command.begin(), command.end());
        }
        for (const auto &arg : RoleArgv(name, args)) {
            argv.push_back(arg);
        }
        pids.push_back(test::SpawnProcess(argv));
    }
    // Every process prepares its records and its library first.
    std::vector<pid_t> said;
    // A process that exits before its ready file makes this false. The go file is still written
    // below so that processes already blocked in ReadyAndWait are released and can be reaped.
    bool failed = !AwaitFiles(
        pids, [&](uint32_t i) { return ReadyFile(args.scratch, name, i); }, said);
    if (!failed && look.ready) {
        look.ready(said);
    }
    std::ofstream(GoFile(args.scratch, name)) << "go\n";
    if (!failed && look.held) {
        failed = !AwaitFiles(
            pids, [&](uint32_t i) { return HeldFile(args.scratch, name, i); }, said);
        if (!failed) {
            look.held(said);
        }
    }
    // Written even when no held step ran or it failed, since a role blocked in HoldAndWait would
    // otherwise never end.
    std::ofstream(LetGoFile(args.scratch, name)) << "go\n";
    std::vector<RoleResult> results;
    for (uint32_t i = 0; i < count; ++i) {
        if (pids[i] > 0 && test::WaitExit(pids[i]) != 0) {
            failed = true;
        }
        RoleResult result;
        if (!failed && ReadResult(args.scratch, name, i, result)) {
            results.push_back(result);
        }
    }
    if (failed || results.size() != count) {
        // Kept beside scratch, out of reach of the next row's remove_all, and named by role and
        // shuffle number.
        std::string kept = args.scratch + "/../failed." + name + "." + std::to_string(args.shuffle);
        std::printf("    %s with %u process(es) failed; their logs are kept in %s, their last lines:\n", name.c_str(),
                    count, kept.c_str());
        ++run.failedRows;
        std::filesystem::create_directories(kept, ec);
        for (uint32_t i = 0; i < count; ++i) {
            std::string log = LogFile(args.scratch, name, i);
            std::filesystem::copy_file(log, kept + "/" + std::filesystem::path(log).filename().string(),
                                       std::filesystem::copy_options::overwrite_existing, ec);
            std::ifstream in(log);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            for (size_t l = lines.size() > 4 ? lines.size() - 4 : 0; l < lines.size(); ++l) {
                std::printf("      [%u] %s\n", i, lines[l].c_str());
            }
        }
        results.clear();
    }
    return results;
}

RoleArgs NextShuffle(PathRun &run, uint32_t procs)
{
    RoleArgs args;
    args.shuffle = ++run.shuffle;
    args.scratch = run.options.dir + "/bench/scratch";
    args.files = run.options.dir + "/bench/files/" + std::to_string(args.shuffle);
    // Records per process so that all processes together write about options.mib MiB. For example,
    // 1024 MiB over 8 processes gives 1073741824 / 100 / 8 = 1342177 each, the remainder dropped.
    args.records = (run.options.mib << 20) / RECORD / procs;
    args.partitions = run.options.partitions;
    args.slot = run.options.slotKib << 10;
    std::error_code ec;
    std::filesystem::create_directories(args.files, ec);
    return args;
}

StageResults RunStages(PathRun &run, const Worker &worker, const RoleArgs &args, uint32_t procs, bool oursFirst,
                       const std::string &prefix, const std::vector<std::string> &command,
                       const std::function<void()> &beforeRead)
{
    StageResults r;
    for (int side = 0; side < 2; ++side) {
        if ((side == 0) == oursFirst) {
            r.mapOurs = RunRow(run, worker, prefix + "map-ours", args, procs, {}, command);
        } else {
            r.mapFile = RunRow(run, worker, prefix + "map-file", args, procs, {}, command);
        }
    }
    // Only the file side writes into args.files. Dropping its pages makes read-file start from the
    // device, not the page cache.
    DropPages(args.files);
    if (beforeRead) {
        beforeRead();
    }
    // stage-done runs only after a successful map-ours; if it fails, map-ours is treated as failed
    // so read-ours is skipped.
    if (!r.mapOurs.empty() && RunRow(run, worker, "stage-done", args, 1).empty()) {
        r.mapOurs.clear();
    }
    for (int side = 0; side < 2; ++side) {
        if ((side == 0) == oursFirst) {
            // A read row is skipped when its map row failed. Its result stays empty, which
            // CheckRead passes because failedRows already counted the failure.
            r.readOurs =
                r.mapOurs.empty() ? r.readOurs : RunRow(run, worker, prefix + "read-ours", args, procs, {}, command);
        } else {
            r.readFile =
                r.mapFile.empty() ? r.readFile : RunRow(run, worker, prefix + "read-file", args, procs, {}, command);
        }
    }
    return r;
}

uint64_t CheckStages(PathRun &run, const StageResults &stages, const RoleArgs &args, uint32_t procs,
                     const std::string &label)
{
    // Both sides generate the same records per process index, so either map's checksum serves. If
    // both maps failed, written is 0 and both reads are empty.
    const uint64_t written = Sum(stages.mapFile.empty() ? stages.mapOurs : stages.mapFile, &RoleResult::sum);
    const uint64_t count = args.records * procs;
    run.lost += CheckRead((label + "ours").c_str(), stages.readOurs, written, count) ? 0 : 1;
    run.lost += CheckRead((label + "file").c_str(), stages.readFile, written, count) ? 0 : 1;
    return written;
}

void EndShuffle(PathRun &run, const Worker &worker, const RoleArgs &args)
{
    RunRow(run, worker, "clean", args, 1);
    std::error_code ec;
    std::filesystem::remove_all(args.files, ec);
}

uint64_t Sum(const std::vector<RoleResult> &results, uint64_t RoleResult::*field)
{
    uint64_t total = 0;
    for (const auto &r : results) {
        total += r.*field;
    }
    return total;
}

void DropPages(const std::string &dir)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        int fd = open(entry.path().c_str(), O_RDONLY);
        // Dirty pages cannot be dropped, so each file is written back before POSIX_FADV_DONTNEED
        // covers its whole length (offset 0, length 0).
        if (fd >= 0) {
            (void)fsync(fd);
            (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }
}

void Add(Row &row, double ours, double base)
{
    row.ours.push_back(ours);
    row.base.push_back(base);
    // A zero base, as from a failed row, gives ratio 0 instead of dividing by zero.
    row.ratio.push_back(base > 0 ? ours / base : 0);
}

bool CheckRead(const char *side, const std::vector<RoleResult> &read, uint64_t sum, uint64_t records)
{
    // An empty read passes. Both count and sum must match, so a missing record offset by a
    // duplicate keeps the count but changes the sum.
    if (read.empty() || (Sum(read, &RoleResult::sum) == sum && Sum(read, &RoleResult::records) == records)) {
        return true;
    }
    std::printf("    LOST: %s read %llu of %llu records, or others in their place\n", side,
                static_cast<unsigned long long>(Sum(read, &RoleResult::records)),
                static_cast<unsigned long long>(records));
    return false;
}

}  // namespace ryx::bench::shuffle
