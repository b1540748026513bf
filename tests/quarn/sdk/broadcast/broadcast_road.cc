// broadcast_road ROLE: the broadcast client's main road against a node's
// production daemons, run in the node's network namespace with its
// environment (RYX_HOME, RYX_VERSION, RYX_BINARY_TYPE, UCX_*) and
// RYX_ROAD_TOKEN. It opens lib/libryx_broadcast.so of the node's tree.
//   driver    registers app_1, creates variable 7 of {4096, 1048576, 17} on
//             this node, writes a pattern into each block, asks for the
//             remote node (this node), runs its heartbeat for a moment;
//   executor  registers, fetches and maps the driver's blocks and checks
//             them, releases, fetches again from its cache, deletes the
//             variable, completes app_1 and registers it anew.
// Prints "ok <fact>" lines, "FAIL <fact>" on the first failure (exit 1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quarn/sdk/broadcast/broadcast_api.h"

namespace {

using ryx::test::BroadcastApi;

// Each role names the same application and variable, because the executor fetches what the driver
// created; SIZES gives one size per block in block order.
constexpr const char *APP = "app_1";
constexpr uint32_t VAR = 7;
const std::vector<uint64_t> SIZES = {4096, 1048576, 17};
// The leader may learn the fabric node a moment after the daemon starts.
constexpr auto MF_NODE_WAIT = std::chrono::seconds(60);

// An unset variable gives the empty string, so a missing RYX_HOME still yields a path, which then
// fails to open.
std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The driver writes and the executor checks this byte for each offset, so both roles must keep
// this formula; it matches FabricPattern with block as the seed. Example: i = 256 in block 0 gives
// (33536 + 0 + 1) & 0xFF = 1.
uint8_t Pattern(uint64_t i, uint32_t block)
{
    return static_cast<uint8_t>((i * 131 + block * 7 + (i >> 8)) & 0xFF);
}

class Road {
public:
    bool Open()
    {
        // The library is looked up in the node's own install tree, as
        // RYX_HOME/quarn/RYX_VERSION/RYX_BINARY_TYPE/lib.
        std::string path = Env("RYX_HOME") + "/quarn/" + Env("RYX_VERSION") + "/" + Env("RYX_BINARY_TYPE") +
                           "/lib/libryx_broadcast.so";
        if (!mApi.Open(path)) {
            const char *why = dlerror();
            // When dlerror reports nothing, the message falls back to a missing symbol.
            return Fail("open " + path + ": " + (why != nullptr ? why : "a symbol is missing"));
        }
        return true;
    }
    bool Start(uint32_t flag)
    {
        // Flag 0 starts the library as a driver and flag 1 as an executor; any result other than 0
        // fails the road.
        return Expect("BroadcastInitialize flag " + std::to_string(flag),
                      mApi.BroadcastInitialize(Env("RYX_HOME").c_str(), Env("RYX_VERSION").c_str(),
                                               Env("RYX_BINARY_TYPE").c_str(), flag),
                      0);
    }
    bool Register()
    {
        bool supported = false;
        uint32_t word = mApi.RegisterBroadcastApp(APP, false, Env("RYX_ROAD_TOKEN").c_str(), &supported);
        // Registration succeeds only when the call returns 0 and the library also reports support
        // for the application.
        return Expect("RegisterBroadcastApp", word, 0) && Check("the node is a fabric node", supported);
    }

    // A driver starts once the leader knows its node as a fabric node.
    bool StartDriver()
    {
        // The deadline is checked only after an attempt, so at least one attempt is made. At 500
        // ms per retry, the 60 s wait allows about 120 attempts.
        auto deadline = std::chrono::steady_clock::now() + MF_NODE_WAIT;
        for (;;) {
            if (!Start(0)) {
                return false;
            }
            bool supported = false;
            uint32_t word = mApi.RegisterBroadcastApp(APP, false, Env("RYX_ROAD_TOKEN").c_str(), &supported);
            // An error code ends the wait at once; only an unsupported answer with code 0 is
            // retried.
            if (word != 0) {
                return Expect("RegisterBroadcastApp", word, 0);
            }
            if (supported) {
                std::printf("ok RegisterBroadcastApp 0, supported\n");
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return Fail("the leader did not know the node as a fabric node within the wait");
            }
            (void)mApi.BroadcastUninitialize();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    int Driver()
    {
        // The variable is declared with three blocks before the batch creates them, and the batch
        // count must equal SIZES.size().
        if (!Open() || !StartDriver() ||
            !Expect("CreateBroadcastVar", mApi.CreateBroadcastVar(APP, VAR, SIZES.size()), 0) ||
            !Expect("CreateBroadcastBlockBatch",
                    mApi.CreateBroadcastBlockBatch(APP, VAR, SIZES.data(), static_cast<uint32_t>(SIZES.size())), 0)) {
            return 1;
        }
        for (uint32_t block = 0; block < SIZES.size(); ++block) {
            uint64_t addr = 0;
            if (!Expect("ObtainBroadcastBlockAddr " + std::to_string(block),
                        mApi.ObtainBroadcastBlockAddr(APP, VAR, block, &addr), 0) ||
                !Check("block " + std::to_string(block) + " is mapped", addr != 0)) {
                return 1;
            }
            // The address returned by the library is a mapping in this process, so the pattern is
            // written directly through it.
            auto *bytes = reinterpret_cast<uint8_t *>(addr);
            for (uint64_t i = 0; i < SIZES[block]; ++i) {
                bytes[i] = Pattern(i, block);
            }
        }
        std::printf("ok patterns written into the three blocks\n");
        std::vector<std::string> candidates;
        std::vector<std::string> addresses;
        std::vector<uint16_t> nodeIds;
        std::vector<std::string> hosts;
        // Empty candidates and false for the two-node flag ask for a single node; anything other
        // than exactly one address, id and host fails the road.
        if (!Expect("GetRemoteNodeInfo", mApi.GetRemoteNodeInfo(APP, candidates, addresses, nodeIds, hosts, false),
                    0) ||
            !Check("one node answered", addresses.size() == 1 && nodeIds.size() == 1 && hosts.size() == 1)) {
            return 1;
        }
        std::printf("ok remote node %s node id %u\n", addresses[0].c_str(), nodeIds[0]);
        // The last argument is 1 here and 0 at the stop call below.
        if (!Expect("HeartBeat start", mApi.HeartBeat(APP, 0, "driver", "c1", 1), 0)) {
            return 1;
        }
        // The shell waits for the leader's line, then ends this input.
        std::printf("ok heartbeat running\n");
        // The flush makes the line reach the shell before this process blocks on stdin, even when
        // stdout is a pipe.
        std::fflush(stdout);
        char line[16];
        // Input is read and discarded in 15-byte pieces; only end of input matters, and it ends
        // the heartbeat.
        while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        }
        return Expect("HeartBeat stop", mApi.HeartBeat(APP, 0, "driver", "c1", 0), 0) ? 0 : 1;
    }

    int Executor()
    {
        if (!Open() || !Start(1) || !Register()) {
            return 1;
        }
        // The fetch fills one size per block into this array, so it is sized to SIZES and zeroed,
        // which makes a missing write show up in the comparison.
        std::vector<uint64_t> sizes(SIZES.size(), 0);
        if (!Expect("FetchBroadcastBlockBatch", mApi.FetchBroadcastBlockBatch(APP, VAR, sizes.data()), 0) ||
            !Check("the fetch wrote {4096, 1048576, 17}", sizes == SIZES)) {
            return 1;
        }
        for (uint32_t block = 0; block < SIZES.size(); ++block) {
            const std::string name = "block " + std::to_string(block);
            uint64_t addr = 0;
            uint64_t again = 0;
            if (!Expect("ObtainBroadcastBlockAddr " + std::to_string(block),
                        mApi.ObtainBroadcastBlockAddr(APP, VAR, block, &addr), 0) ||
                !Check(name + " is mapped", addr != 0)) {
                return 1;
            }
            const auto *bytes = reinterpret_cast<const uint8_t *>(addr);
            bool same = true;
            // The scan stops at the first mismatching byte.
            for (uint64_t i = 0; i < SIZES[block] && same; ++i) {
                same = bytes[i] == Pattern(i, block);
            }
            // Both the second obtain and the second release of the same address are expected to
            // return 0.
            if (!Check(name + " holds the driver's pattern", same) ||
                !Expect("second obtain of " + name, mApi.ObtainBroadcastBlockAddr(APP, VAR, block, &again), 0) ||
                !Check("a second obtain of " + name + " gives the same address", again == addr) ||
                !Expect("ReleaseBroadcastBlockAddr " + std::to_string(block),
                        mApi.ReleaseBroadcastBlockAddr(APP, VAR, block, addr), 0) ||
                !Expect("second release of " + name, mApi.ReleaseBroadcastBlockAddr(APP, VAR, block, addr), 0)) {
                return 1;
            }
        }
        // After the delete, only the return code 2120013 and the last error are checked; addr
        // itself is not inspected.
        uint64_t addr = 1;
        std::vector<uint64_t> cached(SIZES.size(), 0);
        // The second fetch runs after every block is released and must report the same sizes.
        // After the application is completed, registering it again must still succeed.
        if (!Expect("second FetchBroadcastBlockBatch", mApi.FetchBroadcastBlockBatch(APP, VAR, cached.data()), 0) ||
            !Check("the cached fetch wrote the sizes", cached == SIZES) ||
            !Expect("DeleteBroadcastVar", mApi.DeleteBroadcastVar(APP, VAR), 0) ||
            !Expect("obtain after the delete", mApi.ObtainBroadcastBlockAddr(APP, VAR, 0, &addr), 2120013) ||
            !Check("its last error names the variable",
                   mApi.LastError().find("Internal error, hasn't find record for broadcast variable: app_1-7") !=
                       std::string::npos) ||
            !Expect("MarkBroadcastApplicationCompleted", mApi.MarkBroadcastApplicationCompleted(APP), 0) ||
            !Register()) {
            return 1;
        }
        return 0;
    }

private:
    // Fail always returns false, so callers can chain steps with || and stop at the first failure.
    // Flushing keeps the FAIL line ahead of the process exit.
    bool Fail(const std::string &what)
    {
        std::printf("FAIL %s\n", what.c_str());
        std::fflush(stdout);
        return false;
    }
    bool Check(const std::string &what, bool held)
    {
        if (!held) {
            return Fail(what + " (last error: " + mApi.LastError() + ")");
        }
        std::printf("ok %s\n", what.c_str());
        return true;
    }
    // A mismatch prints both codes and the library's last error. For example, "DeleteBroadcastVar
    // gave 1, not 0".
    bool Expect(const std::string &what, uint32_t got, uint32_t want)
    {
        if (got != want) {
            return Fail(what + " gave " + std::to_string(got) + ", not " + std::to_string(want) +
                        " (last error: " + mApi.LastError() + ")");
        }
        std::printf("ok %s %u\n", what.c_str(), got);
        return true;
    }

    BroadcastApi mApi;
};

}  // namespace

int main(int argc, char **argv)
{
    Road road;
    // Exactly one argument selects the role. Each role returns 0 on success or 1 on failure, and a
    // usage error returns 2.
    if (argc == 2 && std::strcmp(argv[1], "driver") == 0) {
        return road.Driver();
    }
    if (argc == 2 && std::strcmp(argv[1], "executor") == 0) {
        return road.Executor();
    }
    std::fprintf(stderr, "usage: broadcast_road driver|executor\n");
    return 2;
}
