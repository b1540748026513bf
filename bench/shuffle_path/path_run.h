// What every group of rows of the shuffle path shares: the cluster's
// workers as the benchmark reaches them, the run's options, starting a row's
// processes in a worker's namespace and the table the rows end up in.
#pragma once

#include <cstdint>
#include <string>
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
    int lost = 0;          // reads that missed or doubled records
    int failedRows = 0;    // rows of which a process failed
    uint32_t shuffle = 0;  // the last shuffle number used (unique over the run)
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
// A round's figures added to a row.
void Add(Row &row, double ours, double base);
// Written back to the device and out of the page cache: the reader starts cold.
void DropPages(const std::string &dir);
// false (and printed) when a row's readers missed a record or read one twice.
bool CheckRead(const char *side, const std::vector<RoleResult> &read, uint64_t sum, uint64_t records);

// The groups of rows; each adds its rows to run.rows.
void ShuffleRows(PathRun &run);

}  // namespace ryx::bench::shuffle
