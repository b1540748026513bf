// memclient: the big-memory client library against its baselines, rows
// registered by the units beside this one (memclient_rows.h).
//   memclient [--rounds=N] [--only=group,...]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "memclient_rows.h"
#include "support/temp_dir.h"

namespace ryx::bench {

namespace {

std::map<std::string, MemclientRowsFn> &Groups()
{
    static std::map<std::string, MemclientRowsFn> groups;
    return groups;
}

bool Wanted(const std::string &only, const std::string &group)
{
    return only.empty() || ("," + only + ",").find("," + group + ",") != std::string::npos;
}

}  // namespace

MemclientRowsRegistrar::MemclientRowsRegistrar(const char *group, MemclientRowsFn rows)
{
    Groups()[group] = rows;
}

}  // namespace ryx::bench

int main(int argc, char **argv)
{
    ryx::bench::MemclientBenchEnv env;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            env.rounds = std::atoi(arg.c_str() + 9);
        } else if (arg.rfind("--only=", 0) == 0) {
            only = arg.substr(7);
        }
    }
    ryx::test::TempDir scratch;
    env.fakeFabric = MEMCLIENT_FAKE_FABRIC;
    env.libTree = MEMCLIENT_LIB_TREE;
    env.scratch = scratch.Path();
    std::vector<ryx::bench::Row> rows;
    for (const auto &[group, fn] : ryx::bench::Groups()) {
        if (ryx::bench::Wanted(only, group)) {
            fn(env, rows);
        }
    }
    ryx::bench::PrintHeader("memclient");
    for (const auto &row : rows) {
        ryx::bench::PrintRow(row);
    }
    return 0;
}
