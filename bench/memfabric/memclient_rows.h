// The rows of bin/memclient. Each group of rows lives in a unit of its own
// and registers itself with MEMCLIENT_ROWS; main runs the groups in name
// order (or those named by --only=a,b) and prints one table.
#pragma once

#include <string>
#include <vector>

#include "support/bench_common.h"
#include "support/run_process.h"

namespace ryx::bench {

struct MemclientBenchEnv {
    int rounds = 5;
    std::string fakeFabric;  // the fake_mf_ipc program
    std::string libTree;     // lib/mf of the build: libmemclient, libmemweave, ...
    std::string scratch;     // a directory of this run
};

// conf/mf.conf of a local-mode fabric on 127.0.0.1:port (its IPC server one
// above), isolation on, the security switches off.
std::string MemclientFabricConf(uint16_t port);

// Starts this program as a local-mode fabric (libmemweave of env.libTree,
// BM_ServerInit(home, 2)) over home/conf/mf.conf; false when it does not
// come up. The whole run is in a network namespace of its own, so the
// fabric's "/fd.socket" is the run's.
bool StartMemclientFabric(const MemclientBenchEnv &env, const std::string &home, ryx::test::ChildProcess &host);

// Adds one round to row.
void AddRound(Row &row, double ours, double base);

using MemclientRowsFn = void (*)(const MemclientBenchEnv &env, std::vector<Row> &rows);

struct MemclientRowsRegistrar {
    MemclientRowsRegistrar(const char *group, MemclientRowsFn rows);
};

}  // namespace ryx::bench

#define MEMCLIENT_ROWS(group, fn) static ::ryx::bench::MemclientRowsRegistrar memclientRows_##fn(group, fn)
