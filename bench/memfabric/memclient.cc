// memclient: the big-memory client library against its baselines, rows
// registered by the units beside this one (memclient_rows.h). The run
// re-executes itself in a network namespace of its own (loopback up), under
// this environment's UCX settings.
//   memclient [--rounds=N] [--only=group,...]
//   memclient fabric-host LIBTREE HOME     a local-mode fabric (the program itself)
#include <dlfcn.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "memclient_rows.h"
#include "support/temp_dir.h"
#include "support/bench_args.h"

namespace ryx::bench {

namespace {

// Function-local static, so registrars in other units that run during static initialisation always
// find the map already built, whatever order the units initialise in. Being a std::map, it runs
// groups in name order, and a second registration under the same name replaces the first.
std::map<std::string, MemclientRowsFn> &Groups()
{
    static std::map<std::string, MemclientRowsFn> groups;
    return groups;
}

// Both sides are wrapped in commas so a group matches only a whole list item. With only
// "map,requests", group "map" finds ",map," in ",map,requests,", but a group "ma" would not. An
// empty list selects every group.
bool Wanted(const std::string &only, const std::string &group)
{
    return only.empty() || ("," + only + ",").find("," + group + ",") != std::string::npos;
}

}  // namespace

std::string MemclientFabricConf(uint16_t port)
{
    // Written to home/conf/mf.conf by the groups that start a fabric through StartMemclientFabric.
    // Only the port varies between calls.
    return "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\nryx.mf.ip = 127.0.0.1\nryx.mf.port = " + std::to_string(port) +
           "\nryx.mf.protocol = rc\nryx.mf.mem_size = 53687091200\nryx.mf.ipc.thread.num = 16\n"
           "ryx.mf.rpc.timeout = 30000\nryx.quarn.server.isIsolated = true\n"
           "ryx.quarn.rpc.enableTLS = false\nryx.quarn.rpc.enableAuthentication = false\n"
           "ryx.quarn.rpc.enableAuthorization = false\n";
}

bool StartMemclientFabric(const MemclientBenchEnv &env, const std::string &home, ryx::test::ChildProcess &host)
{
    // readlink does not NUL-terminate. The zeroed buffer and the size - 1 limit keep the path
    // terminated.
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return false;
    }
    // The fabric loads its neighbours by name (under ASan without its own
    // RUNPATH), and its key store needs a user name.
    setenv("LD_LIBRARY_PATH", (env.libTree + "/..").c_str(), 1);
    // Keeps a non-empty USER as it is, and sets the fixed name only when USER is unset or empty.
    setenv("USER", getenv("USER") != nullptr && *getenv("USER") != '\0' ? getenv("USER") : "ryxbench", 1);
    std::string ready;
    // The child is this same program in fabric-host mode. Success needs the exact line "READY 0",
    // which is BM_ServerInit returning 0. FabricHost prints "READY -1" when the library or symbol
    // is missing.
    return host.Launch({self, "fabric-host", env.libTree, home}) && host.WaitLine("READY", 60000, &ready) &&
           ready == "READY 0";
}

void AddRound(Row &row, double ours, double base)
{
    row.ours.push_back(ours);
    row.base.push_back(base);
    // A base of zero or less gives ratio 0 instead of a division by zero. The three vectors grow
    // together, so index i is always one round.
    row.ratio.push_back(base > 0 ? ours / base : 0);
}

MemclientRowsRegistrar::MemclientRowsRegistrar(const char *group, MemclientRowsFn rows)
{
    Groups()[group] = rows;
}

}  // namespace ryx::bench

namespace {

int FabricHost(const std::string &libTree, const std::string &home)
{
    // Runs only in the child launched by StartMemclientFabric. The result of BM_ServerInit(home,
    // 2) is reported on stdout, and the flush makes it reach the parent's WaitLine at once.
    void *library = dlopen((libTree + "/libmemweave.so").c_str(), RTLD_NOW);
    auto init = library != nullptr ? reinterpret_cast<int (*)(const char *, uint32_t)>(dlsym(library, "BM_ServerInit"))
                                   : nullptr;
    std::printf("READY %d\n", init != nullptr ? init(home.c_str(), 2) : -1);
    std::fflush(stdout);
    // Never returns: the process sleeps so the fabric it started keeps serving.
    while (true) {
        pause();
    }
}

// Runs argv again inside `unshare -n`; its exit code.
int InOwnNetns(char **argv)
{
    // Set before system() so the re-executed copy inherits it, runs the benchmark itself and does
    // not unshare again.
    setenv("MEMCLIENT_BENCH_NETNS", "1", 1);
    // A new network namespace starts with loopback down. exec replaces the shell with the program,
    // so its exit status is the one returned.
    std::string command = "ip link set lo up && exec";
    for (char **arg = argv; *arg != nullptr; ++arg) {
        command += std::string(" '") + *arg + "'";
    }
    int status = system(("unshare -n sh -c \"" + command + "\"").c_str());
    // A child killed by a signal counts as exit code 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // Checked before any option parsing, because the fabric child has its own argument shape and
    // must not re-enter a namespace.
    if (argc == 4 && std::string(argv[1]) == "fabric-host") {
        return FabricHost(argv[2], argv[3]);
    }
    const ryx::bench::Usage usage("memclient [--rounds=N] [--only=GROUP,...]",
                                  "The big-memory client library against its baselines, in a network namespace\nof its "
                                  "own; --only names row groups (comma list).");
    usage.Help(argc, argv);
    ryx::bench::MemclientBenchEnv env;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!usage.Option(arg, "--rounds", env.rounds) && !usage.Option(arg, "--only", only)) {
            usage.Refuse("unknown argument '" + arg + "'");
        }
    }
    // Every --only item must name a registered group. For "map,requests": at=0 and end=3 give
    // "map", then at=4 and end=12 give "requests", then at=13 ends the loop. find returns npos for
    // the last item, and std::min clamps it to size. A leading comma yields an empty name, which
    // is refused.
    for (size_t at = 0; at < only.size();) {
        size_t end = std::min(only.find(',', at), only.size());
        if (ryx::bench::Groups().count(only.substr(at, end - at)) == 0) {
            usage.Refuse("no row group '" + only.substr(at, end - at) + "'");
        }
        at = end + 1;
    }
    // Arguments are checked in the outer process first, so a bad one is refused before any
    // namespace is created.
    if (getenv("MEMCLIENT_BENCH_NETNS") == nullptr) {
        return InOwnNetns(argv);
    }
    setenv("UCX_NET_DEVICES", "lo", 1);
    setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 1);
    // Lives until main returns, so every group's directories under env.scratch outlive all row
    // functions.
    ryx::test::TempDir scratch;
    env.fakeFabric = MEMCLIENT_FAKE_FABRIC;
    env.libTree = MEMCLIENT_LIB_TREE;
    env.scratch = scratch.Path();
    std::vector<ryx::bench::Row> rows;
    // Groups run in name order. Each appends its rows to the shared vector, which is printed as
    // one table.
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
