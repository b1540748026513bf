// The rows of bin/memclient. Each group of rows lives in a unit of its own
// and registers itself with MEMCLIENT_ROWS; main runs the groups in name
// order (or those named by --only=a,b) and prints one table.
#pragma once

#include <string>
#include <vector>

#include "support/bench_common.h"

namespace ryx::bench {

struct MemclientBenchEnv {
    int rounds = 5;
    std::string fakeFabric;  // the fake_mf_ipc program
    std::string libTree;     // lib/mf of the build: libmemclient, libmemweave, ...
    std::string scratch;     // a directory of this run
};

using MemclientRowsFn = void (*)(const MemclientBenchEnv &env, std::vector<Row> &rows);

struct MemclientRowsRegistrar {
    MemclientRowsRegistrar(const char *group, MemclientRowsFn rows);
};

}  // namespace ryx::bench

#define MEMCLIENT_ROWS(group, fn) static ::ryx::bench::MemclientRowsRegistrar memclientRows_##fn(group, fn)
