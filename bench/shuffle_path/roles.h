// The processes of the shuffle path, each run by the benchmark as
// `shuffle_path role NAME ...` inside the worker's network namespace with the
// node's environment: map tasks and reduce tasks through libryx_shuffle
// ("ours"), the engine's file shuffle writer and reader doing the same work
// ("file"), and the driver's calls between them. A measuring role prepares,
// says it is ready, waits for the benchmark's go, then measures; it leaves
// one result line for the benchmark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ryx::bench::shuffle {

// What every role of one run shares.
struct RoleArgs {
    std::string scratch;  // the run's exchange directory (ready, go and result files)
    std::string files;    // the file shuffle's directory of this shuffle
    uint32_t shuffle = 0;
    uint32_t index = 0;  // of this process among count
    uint32_t count = 1;
    uint64_t records = 0;  // per map process
    uint32_t partitions = 200;
    uint32_t slot = 64 * 1024;  // bytes of one partition's slot in a map task's blob
    std::string extra = "-";    // what a group's own roles need beyond these (no blanks)
};

// A role's result: its measured span, the bytes and records it moved and
// their checksum.
struct RoleResult {
    int64_t startNs = 0;
    int64_t endNs = 0;
    uint64_t bytes = 0;
    uint64_t records = 0;
    uint64_t sum = 0;
    uint64_t compressed = 0;  // a reader's bytes fetched as stored (zstd frames)
    uint64_t blobs = 0;       // a reader's pieces handed out
};

constexpr const char *APP_NS = "app_1700000000_77";  // the daemon reads "app_<n>_<n>" out of task keys
constexpr const char *APP_TOKEN = "shufflepathbenchtoken0123456789a";

inline std::string BagPart(uint32_t shuffle)
{
    return std::string("Spark_") + APP_NS + "_" + std::to_string(shuffle);
}

// The map id of task `task` of map process args.index.
inline uint32_t MapIdOf(const RoleArgs &args, size_t task)
{
    return args.index * 100000 + static_cast<uint32_t>(task);
}

// The bag part and the map id, as the engine names a map task: the worker
// aggregates every map task of the shuffle into the same blobs of each
// partition (it keys them by the name up to its last '_').
inline std::string TaskKey(const RoleArgs &args, size_t task)
{
    return BagPart(args.shuffle) + "_" + std::to_string(MapIdOf(args, task));
}

// RoleArgs.extra of a reader of blobs committed plain (compression off).
constexpr const char *PLAIN = "plain";

// A role's body: its exit status.
using RoleBody = int (*)(const RoleArgs &args, const std::string &name);
// The roles of the other groups of rows, by name; nullptr for none.
RoleBody FindGroupRole(const std::string &name);
// The broadcast group's roles ("bc-..."); nullptr for another name.
RoleBody BroadcastRole(const std::string &name);
// The shared-memory file the broadcast group's plain readers map.
std::string PlainBroadcastFile(const std::string &app);
// The sort rows' roles ("sort-..."), by name; nullptr for none.
RoleBody FindSortRole(const std::string &name);

// The roles' command line after "role": NAME then the fields of RoleArgs.
std::vector<std::string> RoleArgv(const std::string &name, const RoleArgs &args);
// Runs the role argv names (argv after "role"); the process's exit status.
int RunRole(int argc, char **argv);

// The exchange with the benchmark, through files in the scratch directory.
// A measuring role says it is ready (with its pid), then waits for the
// benchmark's go.
void ReadyAndWait(const RoleArgs &args, const std::string &name);
// A role that keeps what it got while the benchmark looks at it says so
// (with its pid), then waits until the benchmark lets it go.
void HoldAndWait(const RoleArgs &args, const std::string &name);
// Leaves the role's result for the benchmark; 0.
int Leave(const RoleArgs &args, const std::string &name, const RoleResult &result);
// Says why the role failed; 1.
int Fail(const std::string &name, const std::string &why);
// Nanoseconds of the clock every process of the machine shares.
int64_t NowNs();
std::string ReadyFile(const std::string &scratch, const std::string &name, uint32_t index);
std::string LogFile(const std::string &scratch, const std::string &name, uint32_t index);
std::string HeldFile(const std::string &scratch, const std::string &name, uint32_t index);
std::string GoFile(const std::string &scratch, const std::string &name);
std::string LetGoFile(const std::string &scratch, const std::string &name);
// The pid a ready or held file names; -1 when it names none.
pid_t PidIn(const std::string &file);
// The result of process index of role name; false when it left none.
bool ReadResult(const std::string &scratch, const std::string &name, uint32_t index, RoleResult &result);

}  // namespace ryx::bench::shuffle
