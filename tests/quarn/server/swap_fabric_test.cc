// Swapping over the real fabric and swap engine: shuffle_host on a tree
// holding the real libmemobj, libmemweave and libtierswap, marks 1 and 0 and
// free mark 1, the stub leader agreeing to every release. Full blobs go to
// the swap engine's files and lose their memory; a client brings each back
// through the fabric's swap-in, which asks the daemon for the bucket. The
// fabric serves "/fd.socket", one name per network namespace: the case runs
// in a namespace of its own.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/rpc/opcodes.h"
#include "memfabric/include/bm_api_types.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "shuffle_host_fixture.h"
#include "support/mf_tree.h"
#include "support/pattern_byte.h"
#include "support/scoped_env.h"
#include "support/two_node.h"
#include "support/zk_test_env.h"

namespace ryx::test {
namespace {

using common::Ref;
namespace fs = std::filesystem;

const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
const std::string NS = "app-1";
constexpr uint64_t CAPACITY = 2 << 20;
constexpr int BLOBS = 20;

struct ClientHandle {
    char *bmId;
    char *nsName;
    char *token;
};

// libmemclient in this process, as an executor uses it.
struct MemClient {
    void *lib = dlopen(RYX_MF_LIB_DIR "/libmemclient.so", RTLD_NOW | RTLD_LOCAL);
    int (*init)(const char *, uint32_t) = reinterpret_cast<int (*)(const char *, uint32_t)>(Sym("BM_Init"));
    int (*alloc)(ClientHandle *, uint64_t, uint32_t,
                 void *) = reinterpret_cast<int (*)(ClientHandle *, uint64_t, uint32_t, void *)>(Sym("BM_AllocSec"));
    int (*swapIn)(DiskFileDesc *, ClientHandle *, uint32_t, uint64_t, uint64_t) =
        reinterpret_cast<int (*)(DiskFileDesc *, ClientHandle *, uint32_t, uint64_t, uint64_t)>(
            Sym("BM_SpecificObjSwapInSec"));
    int (*read)(ClientHandle *, uint64_t, uint64_t, void *, uint32_t) =
        reinterpret_cast<int (*)(ClientHandle *, uint64_t, uint64_t, void *, uint32_t)>(Sym("BM_ReadSec"));
    int (*exit)() = reinterpret_cast<int (*)()>(Sym("BM_Exit"));
    void *Sym(const char *name) { return lib == nullptr ? nullptr : dlsym(lib, name); }
    bool Ok() const
    {
        return init != nullptr && alloc != nullptr && swapIn != nullptr && read != nullptr && exit != nullptr;
    }

    // Swaps blob id of node into a new object; "" with the bytes equal to
    // the host's pattern, else what failed.
    std::string SwapInAndCompare(uint64_t node, uint64_t id)
    {
        std::vector<char> idBuffer(64, 0);
        std::string ns = NS;
        std::string token = TOKEN;
        ClientHandle handle{idBuffer.data(), ns.data(), token.data()};
        if (int rc = alloc(&handle, CAPACITY, 0, nullptr); rc != 0) {
            return "alloc " + std::to_string(rc);
        }
        DiskFileDesc source{node, nullptr, "tierswap", "r", 0, CAPACITY, id};
        if (int rc = swapIn(&source, &handle, 0, 0, CAPACITY); rc != 0) {
            return "swap in " + std::to_string(rc);
        }
        std::vector<uint8_t> bytes(CAPACITY);
        if (int rc = read(&handle, 0, CAPACITY, bytes.data(), 0); rc != 0) {
            return "read " + std::to_string(rc);
        }
        for (uint64_t i = quarn::ShuffleBlob::HEADER_SIZE; i < CAPACITY; ++i) {
            if (bytes[i] != PatternByte(id, i)) {
                return "byte " + std::to_string(i) + " differs";
            }
        }
        return "";
    }
};

struct BlobState {
    uint64_t id;
    int state;
    bool memoryGone;
};

std::vector<BlobState> States(ShuffleHost &host)
{
    std::istringstream words(host.Ask("states", "STATES"));
    std::string word;
    words >> word;
    std::vector<BlobState> states;
    while (words >> word) {
        BlobState state{};
        std::replace(word.begin(), word.end(), ':', ' ');
        std::istringstream fields(word);
        fields >> state.id >> state.state >> state.memoryGone;
        states.push_back(state);
    }
    return states;
}

uint64_t Remaining(ShuffleHost &host)
{
    std::string answer = host.Ask("remaining", "REMAINING");
    return std::stoull(answer.substr(answer.find(' ') + 1));
}

bool HasRegularFileBelow(const std::string &dir)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) {
            return true;
        }
    }
    return false;
}

TEST(SwapFabricTest, FullBlobsGoToSwapFilesAndComeBackThroughTheFabric)
{
    RYX_TWO_NODE_CASE();
    NetnsZooKeeper zk;
    ASSERT_FALSE(zk.Hosts().empty());
    ScopedEnv zkHosts(kZkHostsVar, zk.Hosts());
    TempDir first;
    TempDir second;
    std::ofstream(first.Path() + "/stray") << "stray";
    ShuffleHostOptions options;
    // The daemon's metadata engine asks for the leader's third worker group.
    options.leaderScripts = {"--net:worker.thread.groups=1,1,1",
                             StubCasScript(common::BLOB_BATCH_MARK_AND_FETCH, 0, 0)};
    options.extraConf = {{"ryx.tuning.enabled", "false"},
                         {"ryx.quarn.server.swap.path", first.Path() + "," + second.Path()},
                         {"ryx.quarn.server.swap.threshold.higher_watermark", "1"},
                         {"ryx.quarn.server.swap.threshold.lower_watermark", "0"},
                         {"ryx.quarn.server.swap.threshold.free_water_mater", "1"}};
    ShuffleHost host(options);
    std::error_code ec;
    fs::remove_all(FakeBmLibDir(host.mTree.Path()), ec);
    ASSERT_FALSE(InstallMfTree(host.mTree.Path()).empty());
    std::ofstream(host.mTree.Path() + "/conf/mf.conf") << FabricConf(FreePortPair());
    ASSERT_TRUE(host.Start({"RYX_TEST_REAL_FABRIC=1", std::string("LD_LIBRARY_PATH=") + RYX_BUILD_LIB_DIR}));

    auto client = host.Client(10000);
    ASSERT_NE(client, nullptr);
    Ref<quarn::ApplicationRegisterRequest> registration(new quarn::ApplicationRegisterRequest());
    registration->mNs = NS;
    registration->mToken = TOKEN;
    registration->mFreeMemory = false;
    Ref<quarn::NodeIdResponse> node(new quarn::NodeIdResponse());
    ASSERT_EQ(client->SyncRpcCall(common::APP_REGISTER, registration, node, 0), 0u);

    // 1.5 GiB never written: 3 % of the pool, above the high mark of 1.
    ASSERT_EQ(host.Ask("filler " + NS + " 128 12", "FILLER"), "FILLER 12");
    const uint64_t before = Remaining(host);
    ASSERT_EQ(host.Ask("blobs " + NS + " " + std::to_string(BLOBS), "BLOBS"), "BLOBS " + std::to_string(BLOBS));

    std::vector<BlobState> states;
    // Until every blob's memory is gone: the pool charges an object a little
    // more than its capacity, so one still held would tip the sum below.
    auto settled = [&] {
        states = States(host);
        size_t written = 0;
        size_t released = 0;
        for (const auto &state : states) {
            written += state.state == quarn::ShuffleBlob::MEM_AND_FILE || state.state == quarn::ShuffleBlob::FILE_ONLY;
            released += state.state == quarn::ShuffleBlob::FILE_ONLY && state.memoryGone;
        }
        return states.size() == BLOBS && written == BLOBS && released == BLOBS;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!settled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!settled()) {
        host.mLeader.Drain();
        std::string leaderLines;
        for (const auto &line : host.mLeader.mLines) {
            leaderLines += "LEADER " + line + "\n";
        }
        FAIL() << host.Ask("states", "STATES") << "\n" << leaderLines;
    }
    size_t released = 0;
    for (const auto &state : states) {
        released += state.memoryGone ? 1 : 0;
    }
    // Grown, since the blobs were added, by at least the released capacities.
    EXPECT_GE(Remaining(host) + BLOBS * CAPACITY, before + released * CAPACITY);
    EXPECT_TRUE(HasRegularFileBelow(first.Path() + "/tierswap") || HasRegularFileBelow(second.Path() + "/tierswap"));
    EXPECT_TRUE(fs::exists(first.Path() + "/stray"));

    MemClient memclient;
    ASSERT_TRUE(memclient.Ok()) << dlerror();
    ASSERT_EQ(memclient.init(host.mTree.Path().c_str(), 0), 0);
    const uint64_t nodeId = node->mNodeId & 0xFFFF;
    for (const auto &state : states) {
        if (state.state == quarn::ShuffleBlob::FILE_ONLY) {
            EXPECT_EQ(memclient.SwapInAndCompare(nodeId, state.id), "") << state.id;
        }
    }
    EXPECT_NE(memclient.SwapInAndCompare(nodeId, 8999), "");
    (void)memclient.exit();
}

}  // namespace
}  // namespace ryx::test
