// What every group of rows of the shuffle path shares: the cluster's
// workers as the benchmark reaches them, the run's options, starting a row's
// processes in a worker's namespace and the table the rows end up in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shuffle_path/roles.h"
#include "support/bench_common.h"

namespace ryx::bench::shuffle {

struct Options {
    std::string dir;
    int rounds = 3;
    uint64_t mib = 1024;
    std::vector<uint32_t> procs{1, 4, 8};
    uint32_t partitions = 200;
    uint32_t slotKib = 64;
    std::vector<std::string> groups;  // the groups of rows to run, in order
};

// A worker node: its namespace and environment, from cluster.sh's line for
// a client of one's own there, and its node address.
struct Worker {
    std::vector<std::string> prefix;  // ip netns exec NS env VAR=VALUE...
    std::string address;
    std::string transports;
    pid_t daemon = -1;  // the node's ryxd
};

struct PathRow {
    Row row;
    std::string transports;
};

// One group's view of the run and its share of the table.
struct PathRun {
    const Options &options;
    const std::vector<Worker> &workers;
    std::vector<PathRow> rows;
    int lost = 0;                  // reads that missed or doubled records
    int failedRows = 0;            // rows of which a process failed
    uint32_t shuffle = 0;          // the last shuffle number used (unique over the run)
    const Worker *meta = nullptr;  // the meta node: its namespace (no client environment) and address
};

// This program, as the role processes run it.
std::string Self();

// What a group reads of a row's processes from outside, given their pids:
// ready once every process is ready (before the go), held once every one
// holds what it got (HoldAndWait), before they are let go.
struct RowLook {
    std::function<void(const std::vector<pid_t> &)> ready;
    std::function<void(const std::vector<pid_t> &)> held;
};

// count processes of role name in worker's namespace, started together once
// all are ready; their results, empty (and the logs kept, the row counted
// as failed) when one failed. command runs the role where this program's
// `role` would (e.g. a JVM), taking the same arguments after its words, its
// output sent to the role's log.
std::vector<RoleResult> RunRow(PathRun &run, const Worker &worker, const std::string &name, RoleArgs args,
                               uint32_t count, const RowLook &look = {}, const std::vector<std::string> &command = {});

// The next shuffle of the run, of procs map processes sharing the run's
// records: its number, exchange and file directories, partitions and slots.
RoleArgs NextShuffle(PathRun &run, uint32_t procs);

// What both stages of a shuffle gave, each side's processes' results.
struct StageResults {
    std::vector<RoleResult> mapOurs;
    std::vector<RoleResult> mapFile;
    std::vector<RoleResult> readOurs;
    std::vector<RoleResult> readFile;
};

// The map write of procs processes on each side, the files written back and
// dropped from the page cache, the map stage marked done, then the reduce
// read of as many processes on each side (none for a side whose map
// failed); ours first when oursFirst. The roles are prefix + "map-ours",
// "map-file", "read-ours" and "read-file", run by command as RunRow runs them.
// beforeRead, when given, runs between the stages (after the pages dropped).
StageResults RunStages(PathRun &run, const Worker &worker, const RoleArgs &args, uint32_t procs, bool oursFirst,
                       const std::string &prefix, const std::vector<std::string> &command = {},
                       const std::function<void()> &beforeRead = {});

// Every record read back once on both sides of a shuffle's stages: a read
// that missed or doubled records is printed (its side named after label)
// and counted in run.lost. The writers' checksum.
uint64_t CheckStages(PathRun &run, const StageResults &stages, const RoleArgs &args, uint32_t procs,
                     const std::string &label);

// The shuffle's bags removed from the worker and the leader, its files deleted.
void EndShuffle(PathRun &run, const Worker &worker, const RoleArgs &args);

// Seconds from the first start to the last end of a row's processes.
double Seconds(const std::vector<RoleResult> &results);
uint64_t Sum(const std::vector<RoleResult> &results, uint64_t RoleResult::*field);
// MB/s of a row's records (procs processes of args) over Seconds; 0 for a
// failed row.
double RecordRate(const RoleArgs &args, uint32_t procs, const std::vector<RoleResult> &results);
// A round's figures added to a row.
void Add(Row &row, double ours, double base);
// Written back to the device and out of the page cache: the reader starts cold.
void DropPages(const std::string &dir);
// false (and printed) when a row's readers missed a record or read one twice.
bool CheckRead(const char *side, const std::vector<RoleResult> &read, uint64_t sum, uint64_t records);

// zstd alone on the same bytes and threads: each thread compresses the
// partitions of its map process's tasks at level 1, one frame each (each
// partition's records in key order when sorted), then decompresses the
// frames. MB/s of records, compress and decompress.
std::pair<double, double> ZstdAlone(const RoleArgs &args, uint32_t threads, bool sorted);

// The groups of rows; each adds its rows to run.rows.
void ShuffleRows(PathRun &run);
void SortRows(PathRun &run);
void TuningRows(PathRun &run);
void BroadcastRows(PathRun &run);
void JavaRows(PathRun &run);
void SwapRows(PathRun &run);
// ryx.conf lines the swap rows need on the workers from up on: their swap
// water marks.
std::string SwapWorkerConf(const Options &options);

}  // namespace ryx::bench::shuffle
