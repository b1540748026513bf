// What every group of rows of the shuffle path shares: the cluster's
// workers as the benchmark reaches them, the run's options, starting a row's
// processes in a worker's namespace and the table the rows end up in.
#pragma once

#include <cstdint>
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

// count processes of role name in worker's namespace, started together once
// all are ready; their results, empty (and the logs kept, the row counted
// as failed) when one failed.
std::vector<RoleResult> RunRow(PathRun &run, const Worker &worker, const std::string &name, RoleArgs args,
                               uint32_t count);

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

// The arguments of a round's row with procs map processes: a new shuffle
// number, options.mib MiB in all, an empty file-shuffle directory.
RoleArgs RowArgs(PathRun &run, uint32_t procs);

// What a row's map and reduce processes did; every side empty on failure.
struct MapRead {
    std::vector<RoleResult> mapOurs;
    std::vector<RoleResult> mapFile;
    std::vector<RoleResult> readOurs;
    std::vector<RoleResult> readFile;
    uint64_t written = 0;  // the writers' checksum
    uint64_t records = 0;  // their records
};
// procs map processes of mapOurs against as many of mapFile, the file
// pages dropped, the map stage marked done, then as many reduce processes
// (read-ours, read-file) on the same node, which side first as told; a read
// that missed or doubled records is counted in run.lost.
MapRead RunMapAndRead(PathRun &run, const Worker &worker, const RoleArgs &args, uint32_t procs,
                      const std::string &mapOurs, const std::string &mapFile, bool oursFirst);
// The shuffle's bags removed and its files deleted.
void CleanRow(PathRun &run, const Worker &worker, const RoleArgs &args);

// zstd alone on the same bytes and threads: each thread compresses the
// partitions of its map process's tasks at level 1, one frame each (each
// partition's records in key order when sorted), then decompresses the
// frames. MB/s of records, compress and decompress.
std::pair<double, double> ZstdAlone(const RoleArgs &args, uint32_t threads, bool sorted);

// The groups of rows; each adds its rows to run.rows.
void ShuffleRows(PathRun &run);
void SortRows(PathRun &run);
void TuningRows(PathRun &run);

}  // namespace ryx::bench::shuffle
