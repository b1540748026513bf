// The broadcast group's processes: the engine's driver writing one variable
// through libryx_broadcast and its executors reading it the same way
// ("ours"); what an executor does without it, the bytes in a private copy
// in its own heap ("copy"); the same bytes in a shared-memory file that
// processes map directly, the kernel's floor under ours ("plain"); and one
// memcpy of the variable's size. The variable is the demo's: its blocks,
// its byte pattern, its driver's and executors' steps.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shuffle_path/roles.h"
#include "tools/cluster/job_demo/broadcast_lib.h"

namespace ryx::bench::shuffle {

namespace {

using tools::BroadcastLib;
using tools::BroadcastPages;

constexpr auto MF_NODE_WAIT = std::chrono::seconds(60);

// RoleArgs.extra of this group: "APP:MIB"; the variable's id is args.shuffle.
struct Variable {
    std::string app;
    uint64_t mib = 0;
    uint64_t Bytes() const { return mib << 20; }
};

bool VariableOf(const RoleArgs &args, Variable &var)
{
    auto colon = args.extra.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    var.app = args.extra.substr(0, colon);
    var.mib = std::strtoull(args.extra.c_str() + colon + 1, nullptr, 10);
    return !var.app.empty() && var.mib > 0;
}

// The driver, before ("bc-write": the variable written once) and after
// ("bc-finish": deleted, the application completed) the rounds.
int Driver(const RoleArgs &args, const std::string &name)
{
    Variable var;
    BroadcastLib lib;
    std::string why;
    if (!VariableOf(args, var) || !lib.Open(&why)) {
        return Fail(name, why.empty() ? "no variable in " + args.extra : why);
    }
    if (tools::StartAsDriver(lib, var.app, APP_TOKEN, MF_NODE_WAIT, why) != 0) {
        return Fail(name, why);
    }
    if (name == "bc-write" && tools::WriteBroadcastVar(lib, var.app, args.shuffle, var.mib, why) != 0) {
        return Fail(name, why);
    }
    if (name == "bc-finish" &&
        (lib.DeleteVar(var.app.c_str(), args.shuffle) != 0 || lib.MarkCompleted(var.app.c_str()) != 0)) {
        return Fail(name, "delete or complete: " + lib.Error());
    }
    ReadyAndWait(args, name);
    return Leave(args, name, RoleResult());
}

// An executor: fetched through the node's shuffle server, every block mapped
// and every byte compared; the mappings held while the benchmark reads PSS.
int ReadOurs(const RoleArgs &args, const std::string &name)
{
    Variable var;
    BroadcastLib lib;
    std::string why;
    if (!VariableOf(args, var) || !lib.Open(&why)) {
        return Fail(name, why.empty() ? "no variable in " + args.extra : why);
    }
    if (tools::StartAsExecutor(lib, var.app, APP_TOKEN, why) != 0) {
        return Fail(name, why);
    }
    const BroadcastPages pages;
    std::vector<uint64_t> addrs;
    RoleResult result;
    ReadyAndWait(args, name);
    result.startNs = NowNs();
    uint32_t word = tools::MapBroadcastVar(lib, var.app, args.shuffle, var.mib, pages, addrs, why);
    result.endNs = NowNs();
    if (word != 0) {
        return Fail(name, why);
    }
    result.bytes = var.Bytes();
    HoldAndWait(args, name);
    if (tools::ReleaseBroadcastVar(lib, var.app, args.shuffle, addrs) != 0) {
        return Fail(name, "release: " + lib.Error());
    }
    return Leave(args, name, result);
}

// An executor without the library: the variable's bytes (a file the
// benchmark wrote, as they would arrive) read into a copy in its own heap,
// every byte compared; the copy held while the benchmark reads PSS.
int ReadCopy(const RoleArgs &args, const std::string &name)
{
    Variable var;
    if (!VariableOf(args, var)) {
        return Fail(name, "no variable in " + args.extra);
    }
    const BroadcastPages pages;
    const std::string path = args.files + "/variable";
    RoleResult result;
    ReadyAndWait(args, name);
    result.startNs = NowNs();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[var.Bytes()]);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t got = 0;
    while (fd >= 0 && got < var.Bytes()) {
        ssize_t n = read(fd, copy.get() + got, var.Bytes() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<uint64_t>(n);
    }
    if (fd >= 0) {
        close(fd);
    }
    if (got != var.Bytes()) {
        return Fail(name, "cannot read " + path + ": " + std::strerror(errno));
    }
    if (pages.FirstDifference(copy.get(), 0, got) != UINT64_MAX) {
        return Fail(name, "the copy differs from the variable");
    }
    result.endNs = NowNs();
    result.bytes = got;
    HoldAndWait(args, name);
    return Leave(args, name, result);
}

// The variable's blocks mapped straight from a shared-memory file as ours
// maps them from the pool (read and write, shared, one mapping a block) and
// every byte compared: what the kernel costs without the library.
int ReadPlain(const RoleArgs &args, const std::string &name)
{
    Variable var;
    if (!VariableOf(args, var)) {
        return Fail(name, "no variable in " + args.extra);
    }
    const BroadcastPages pages;
    const std::string path = PlainBroadcastFile(var.app);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return Fail(name, "cannot open " + path + ": " + std::strerror(errno));
    }
    std::vector<std::pair<void *, uint64_t>> maps;
    RoleResult result;
    ReadyAndWait(args, name);
    result.startNs = NowNs();
    uint64_t off = 0;
    for (uint64_t size : tools::BroadcastBlockSizes(var.mib)) {
        void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(off));
        if (map == MAP_FAILED) {
            return Fail(name, "cannot map " + path + ": " + std::strerror(errno));
        }
        maps.emplace_back(map, size);
        if (pages.FirstDifference(static_cast<const uint8_t *>(map), off, size) != UINT64_MAX) {
            return Fail(name, "the mapping differs from the variable");
        }
        off += size;
    }
    result.endNs = NowNs();
    result.bytes = off;
    HoldAndWait(args, name);
    for (const auto &map : maps) {
        munmap(map.first, map.second);
    }
    close(fd);
    return Leave(args, name, result);
}

// One memcpy of the variable's size between two buffers of this process,
// both in place (every page touched) before it.
int Memcpy(const RoleArgs &args, const std::string &name)
{
    Variable var;
    if (!VariableOf(args, var)) {
        return Fail(name, "no variable in " + args.extra);
    }
    const BroadcastPages pages;
    std::vector<uint8_t> from(var.Bytes());
    std::vector<uint8_t> to(var.Bytes());
    pages.Fill(from.data(), 0, from.size());
    RoleResult result;
    ReadyAndWait(args, name);
    result.startNs = NowNs();
    std::memcpy(to.data(), from.data(), to.size());
    result.endNs = NowNs();
    if (pages.FirstDifference(to.data(), 0, to.size()) != UINT64_MAX) {
        return Fail(name, "the copy differs from the variable");
    }
    result.bytes = to.size();
    return Leave(args, name, result);
}

struct Role {
    const char *name;
    RoleBody body;
};
const Role ROLES[] = {
    {"bc-write", Driver},    {"bc-finish", Driver}, {"bc-read", ReadOurs},
    {"bc-plain", ReadPlain}, {"bc-copy", ReadCopy}, {"bc-memcpy", Memcpy},
};

}  // namespace

std::string PlainBroadcastFile(const std::string &app)
{
    return "/dev/shm/" + app + ".variable";
}

RoleBody BroadcastRole(const std::string &name)
{
    for (const auto &role : ROLES) {
        if (name == role.name) {
            return role.body;
        }
    }
    return nullptr;
}

}  // namespace ryx::bench::shuffle
