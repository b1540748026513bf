// The production ryxd on a worker tree holding the real libmemobj and
// libmemweave: the shuffle server's objects live in the node's memory
// fabric, and a client maps them with libmemclient as the executors do.
// The fabric serves the descriptor socket, whose name is one per network
// namespace: the case runs in a namespace of its own, with a ZooKeeper
// server there.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/rpc/opcodes.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "broadcast_test_env.h"
#include "gather_fixture.h"
#include "shuffle_host_fixture.h"
#include "support/mf_tree.h"
#include "support/run_process.h"
#include "support/scoped_env.h"
#include "support/two_node.h"
#include "support/zk_test_env.h"

namespace ryx::test {
namespace {

using common::Ref;
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
const std::string NS = "app_1";

// The client library's handle and the calls the test makes.
struct ClientHandle {
    char *bmId;
    char *nsName;
    char *token;
};
struct MemClient {
    void *lib = dlopen(RYX_MF_LIB_DIR "/libmemclient.so", RTLD_NOW | RTLD_LOCAL);
    int (*init)(const char *, uint32_t) = reinterpret_cast<int (*)(const char *, uint32_t)>(Sym("BM_Init"));
    int (*map)(ClientHandle *, uint32_t, uint32_t,
               void **) = reinterpret_cast<int (*)(ClientHandle *, uint32_t, uint32_t, void **)>(Sym("BM_MapSec"));
    int (*unmap)(const char *, void *) = reinterpret_cast<int (*)(const char *, void *)>(Sym("BM_Unmap"));
    int (*exit)() = reinterpret_cast<int (*)()>(Sym("BM_Exit"));
    int (*gather)(void *, uint32_t, uint32_t, ClientHandle *, uint64_t *) =
        reinterpret_cast<int (*)(void *, uint32_t, uint32_t, ClientHandle *, uint64_t *)>(Sym("BM_GatherSec"));
    int (*read)(ClientHandle *, uint64_t, uint64_t, void *, uint32_t) =
        reinterpret_cast<int (*)(ClientHandle *, uint64_t, uint64_t, void *, uint32_t)>(Sym("BM_ReadSec"));
    void *Sym(const char *name) { return lib == nullptr ? nullptr : dlsym(lib, name); }
    bool Ok() const
    {
        return init != nullptr && map != nullptr && unmap != nullptr && exit != nullptr && gather != nullptr &&
               read != nullptr;
    }

    // Maps the object twice: what goes in through one mapping comes out of
    // the other. "" when it does, else what failed.
    std::string WriteThroughOneReadThroughOther(const std::string &id, uint64_t length)
    {
        std::string text = id.substr(0, id.find('\0'));
        std::vector<char> idBuffer(64, 0);
        std::memcpy(idBuffer.data(), text.data(), std::min<size_t>(text.size(), 63));
        std::string ns = NS;
        std::string token = TOKEN;
        ClientHandle handle{idBuffer.data(), ns.data(), token.data()};
        void *first = nullptr;
        void *second = nullptr;
        if (map(&handle, 3, 1, &first) != 0 || map(&handle, 3, 1, &second) != 0 || first == second) {
            return "not mapped twice: " + text;
        }
        for (uint64_t i = 0; i < length; ++i) {
            static_cast<uint8_t *>(first)[i] = static_cast<uint8_t>(i * 131 + 7);
        }
        bool same = std::memcmp(first, second, length) == 0;
        int unmapped = unmap(idBuffer.data(), first) + unmap(idBuffer.data(), second);
        return same && unmapped == 0 ? "" : "mappings differ or stay: " + text;
    }

    // A slice gather (type 1, the result object returned) of request at
    // node into namespace ns; the result's [N][answer] decoded, or what failed.
    std::string Gather(quarn::ShuffleGatherRequest &request, uint64_t node, const std::string &ns,
                       const std::string &token, Answer &answer)
    {
        std::string context = Context(request, node);
        std::vector<char> idBuffer(64, 0);
        std::string nsText = ns;
        std::string tokenText = token;
        ClientHandle handle{idBuffer.data(), nsText.data(), tokenText.data()};
        uint64_t out = 0;
        int rc = gather(context.data(), 1, 256, &handle, &out);
        if (rc != 0) {
            return "gather failed: " + std::to_string(rc);
        }
        void *address = nullptr;
        if (map(&handle, 3, 1, &address) != 0) {
            return "result not mapped";
        }
        uint32_t n = 0;
        std::memcpy(&n, address, sizeof(n));
        bool decoded = Decode(static_cast<const char *>(address), uint64_t{n} + 4, answer);
        (void)unmap(idBuffer.data(), address);
        return decoded ? "" : "no answer in the result";
    }

    // Writes the pattern of seed into the object, or with check compares
    // the object with it. "" when done and equal, else what failed.
    std::string Pattern(const std::string &id, uint64_t length, uint8_t seed, bool check)
    {
        std::string text = id.substr(0, id.find('\0'));
        std::vector<char> idBuffer(64, 0);
        std::memcpy(idBuffer.data(), text.data(), std::min<size_t>(text.size(), 63));
        std::string ns = NS;
        std::string token = TOKEN;
        ClientHandle handle{idBuffer.data(), ns.data(), token.data()};
        void *address = nullptr;
        if (map(&handle, 3, 1, &address) != 0) {
            return "not mapped: " + text;
        }
        auto *bytes = static_cast<uint8_t *>(address);
        bool same = true;
        for (uint64_t i = 0; i < length; ++i) {
            auto want = static_cast<uint8_t>(i * 31 + seed);
            if (!check) {
                bytes[i] = want;
            } else if (bytes[i] != want) {
                same = false;
                break;
            }
        }
        int unmapped = unmap(idBuffer.data(), address);
        return same && unmapped == 0 ? "" : "bytes differ or mapping stays: " + text;
    }
};

// The daemon's audit log, or its run log.
std::string DaemonLog(const std::string &home, bool audit)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(home + "/logs", ec)) {
        std::string name = entry.path().filename();
        if (name.rfind("ryxd.", 0) == 0 && (name.rfind("ryxd.audit.", 0) == 0) == audit) {
            return ReadFileText(entry.path());
        }
    }
    return "";
}

// A worker tree whose fabric is the real pair (in place of the fakes), with
// the fabric's mf.conf.
class RealFabricTree : public ShuffleHostTree {
public:
    explicit RealFabricTree(const ShuffleHostOptions &options = {}) : ShuffleHostTree(options)
    {
        std::error_code ec;
        std::filesystem::remove_all(FakeBmLibDir(Path()), ec);
        mInstalled = !InstallMfTree(Path()).empty();
        std::ofstream(Path() + "/conf/mf.conf") << FabricConf(FreePortPair());
    }
    bool mInstalled = false;
};

// The production ryxd on a tree, with libraryPath as its LD_LIBRARY_PATH;
// killed and reaped when this goes.
class Daemon {
public:
    explicit Daemon(const ShuffleHostTree &tree, const std::string &libraryPath = RYX_BUILD_LIB_DIR) : mTree(tree)
    {
        auto env = tree.Env({"LD_LIBRARY_PATH=" + libraryPath});
        mPid = SpawnProcess({RYX_DAEMON}, &env);
    }
    ~Daemon()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    // True once its shuffle service has started.
    bool WaitStarted()
    {
        const std::string started = "[" + std::to_string(mPid) + "][start][shuffleService][SUCCESS]";
        return mPid > 0 && WaitFor([&] { return DaemonLog(mTree.Path(), true).find(started) != std::string::npos; },
                                   std::chrono::seconds(90));
    }
    std::string RunLog() const { return DaemonLog(mTree.Path(), false); }

private:
    const ShuffleHostTree &mTree;
    pid_t mPid = -1;
};

// A client of the daemon's shuffle server with NS registered under TOKEN
// (node: the answer); empty when either fails.
Ref<common::RpcEngine> RegisteredClient(const ShuffleHostTree &tree, Ref<quarn::NodeIdResponse> &node)
{
    auto client = ShuffleHostClient(tree.mServerPort, 10000);
    if (client == nullptr) {
        return client;
    }
    Ref<quarn::ApplicationRegisterRequest> registration(new quarn::ApplicationRegisterRequest());
    registration->mNs = NS;
    registration->mToken = TOKEN;
    node = Ref<quarn::NodeIdResponse>(new quarn::NodeIdResponse());
    return client->SyncRpcCall(common::APP_REGISTER, registration, node, 0) == 0 ? client : Ref<common::RpcEngine>();
}

TEST(WorkerDaemonFabricTest, ObjectsOfTheShuffleServerMapInAClient)
{
    RYX_TWO_NODE_CASE();
    NetnsZooKeeper zk;
    ASSERT_FALSE(zk.Hosts().empty());
    ScopedEnv zkHosts(kZkHostsVar, zk.Hosts());
    ShuffleHostOptions options;
    options.extraConf = {{"ryx.tuning.enabled", "false"}};
    RealFabricTree tree(options);
    ASSERT_TRUE(tree.mInstalled);
    EngineStub leader;
    ASSERT_TRUE(leader.Start(tree.mMetaPort));
    Daemon daemon(tree);
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.RunLog();
    Ref<quarn::NodeIdResponse> node;
    auto client = RegisteredClient(tree, node);
    ASSERT_NE(client, nullptr);

    MemClient memclient;
    ASSERT_TRUE(memclient.Ok()) << dlerror();
    ASSERT_EQ(memclient.init(tree.Path().c_str(), 0), 0);

    Ref<quarn::LocalBlobGetRequest> ask(new quarn::LocalBlobGetRequest());
    ask->mNs = NS;
    ask->mTaskId = "Spark_app_1_1_3_7";
    ask->mSize = 1 << 20;
    ask->mPartitionNum = 4;
    ask->mToken = TOKEN;
    Ref<quarn::LocalBlob> blob(new quarn::LocalBlob());
    ASSERT_EQ(client->SyncRpcCall(common::LOCAL_BLOB_GET, ask, blob, 0), 0u);
    EXPECT_EQ(memclient.WriteThroughOneReadThroughOther(blob->mBmId, 1 << 20), "");

    Ref<quarn::BlobCreateRequest> create(new quarn::BlobCreateRequest());
    create->mNs = NS;
    create->mBagName = "rotation";
    create->mSize = 65536;
    create->mFlags = 4;
    create->mToken = TOKEN;
    Ref<quarn::ShuffleBlob> shuffleBlob(new quarn::ShuffleBlob());
    ASSERT_EQ(client->SyncRpcCall(common::BLOB_CREATE, create, shuffleBlob, 0), 0u);
    EXPECT_EQ(shuffleBlob->GetNodeId(), node->mNodeId & 0xFFFF);
    EXPECT_EQ(memclient.WriteThroughOneReadThroughOther(shuffleBlob->BmId(), 65536), "");

    // A broadcast variable's blocks, created and then fetched from the cache.
    Ref<quarn::BroadcastBlockBatch> batch(new quarn::BroadcastBlockBatch());
    batch->mAppId = NS;
    batch->mBroadcastId = 7;
    batch->mSizes = {4096, 100000};
    Ref<quarn::BroadcastBlockInfo> created(new quarn::BroadcastBlockInfo());
    ASSERT_EQ(client->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_CREATE, batch, created, 0), 0u);
    Ref<quarn::BroadcastVar> var(new quarn::BroadcastVar());
    var->mAppId = NS;
    var->mBroadcastId = 7;
    Ref<quarn::BroadcastBlockInfo> fetched(new quarn::BroadcastBlockInfo());
    ASSERT_EQ(client->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_FETCH, var, fetched, 0), 0u);
    ASSERT_EQ(fetched->mBmIds.size(), 2u);
    EXPECT_EQ(fetched->mBmIds, created->mBmIds);
    EXPECT_EQ(memclient.WriteThroughOneReadThroughOther(fetched->mBmIds[0], 4096), "");
    EXPECT_EQ(memclient.WriteThroughOneReadThroughOther(fetched->mBmIds[1], 100000), "");
    (void)memclient.exit();
}

// With no library directory in its environment the node still starts: the
// fabric loads its swap engine from beside itself, the tree's lib/mf.
TEST(WorkerDaemonFabricTest, StartsWithAnEmptyLibraryPath)
{
    RYX_TWO_NODE_CASE();
    NetnsZooKeeper zk;
    ASSERT_FALSE(zk.Hosts().empty());
    ScopedEnv zkHosts(kZkHostsVar, zk.Hosts());
    ShuffleHostOptions options;
    options.extraConf = {{"ryx.tuning.enabled", "false"}};
    RealFabricTree tree(options);
    ASSERT_TRUE(tree.mInstalled);
    EngineStub leader;
    ASSERT_TRUE(leader.Start(tree.mMetaPort));
    Daemon daemon(tree, "");
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.RunLog();
}

// A variable held by "another node" (the leader says node 9, the holders
// are a batch this daemon created) is copied into new objects of its own.
TEST(WorkerDaemonFabricTest, BroadcastFetchCopiesTheBlocks)
{
    RYX_TWO_NODE_CASE();
    NetnsZooKeeper zk;
    ASSERT_FALSE(zk.Hosts().empty());
    ScopedEnv zkHosts(kZkHostsVar, zk.Hosts());
    ShuffleHostOptions options;
    options.extraConf = {{"ryx.tuning.enabled", "false"}};
    RealFabricTree tree(options);
    ASSERT_TRUE(tree.mInstalled);
    BroadcastLeader leader(tree.mMetaPort, true);
    ASSERT_TRUE(leader.mReady);
    Daemon daemon(tree);
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.RunLog();
    Ref<quarn::NodeIdResponse> node;
    auto client = RegisteredClient(tree, node);
    ASSERT_NE(client, nullptr);
    MemClient memclient;
    ASSERT_TRUE(memclient.Ok()) << dlerror();
    ASSERT_EQ(memclient.init(tree.Path().c_str(), 0), 0);

    const std::vector<uint64_t> sizes{4096, 100000, 65536};
    Ref<quarn::BroadcastBlockBatch> batch(new quarn::BroadcastBlockBatch());
    batch->mAppId = NS;
    batch->mBroadcastId = 7;
    batch->mSizes = sizes;
    Ref<quarn::BroadcastBlockInfo> created(new quarn::BroadcastBlockInfo());
    ASSERT_EQ(client->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_CREATE, batch, created, 0), 0u);
    ASSERT_EQ(created->mBmIds.size(), 3u);
    std::vector<std::string> holders;
    for (size_t i = 0; i < 3; ++i) {
        holders.push_back(created->mBmIds[i].substr(0, created->mBmIds[i].find('\0')));
        ASSERT_EQ(memclient.Pattern(holders[i], sizes[i], static_cast<uint8_t>(i + 1), false), "");
    }

    BroadcastLeader::Scripts scripts;
    scripts.varGet = [&](const quarn::BroadcastVar &, quarn::BroadcastBlockInfo &out) {
        out.mAppId = NS;
        out.mBroadcastId = 8;
        out.mNodeId = 9;
        out.mBmIds = holders;
        out.mSizes = sizes;
        return 0u;
    };
    scripts.blockGet = [&](const quarn::BlockInfoRequest &request, quarn::BlockBmInfo &out) {
        out.mBmIds = {holders.at(request.mBlockId)};
        return 0u;
    };
    leader.Set(scripts);

    Ref<quarn::BroadcastVar> var(new quarn::BroadcastVar());
    var->mAppId = NS;
    var->mBroadcastId = 8;
    Ref<quarn::BroadcastBlockInfo> fetched(new quarn::BroadcastBlockInfo());
    ASSERT_EQ(client->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_FETCH, var, fetched, 0), 0u)
        << DaemonLog(tree.Path(), false);
    ASSERT_EQ(fetched->mBmIds.size(), 3u);
    EXPECT_EQ(fetched->mSizes, sizes);
    EXPECT_EQ(fetched->mNodeId, static_cast<uint32_t>(node->mNodeId));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(fetched->mBmIds[i], holders[i]);
        EXPECT_EQ(memclient.Pattern(fetched->mBmIds[i], sizes[i], static_cast<uint8_t>(i + 1), true), "");
    }
    EXPECT_EQ(leader.Seen(leader.mAdds).size(), 3u);  // every copy registered
    (void)memclient.exit();
}

// The gather operator answers a client's slice gather through the fabric:
// the result object holds the answer the operator gives in process, also one
// above the fabric's first 2 MiB buffer.
TEST(WorkerDaemonFabricTest, GatherAnswersThroughTheFabric)
{
    RYX_TWO_NODE_CASE();
    NetnsZooKeeper zk;
    ASSERT_FALSE(zk.Hosts().empty());
    ScopedEnv zkHosts(kZkHostsVar, zk.Hosts());
    RealFabricTree tree;
    ASSERT_TRUE(tree.mInstalled);
    ChildProcess host;
    ASSERT_TRUE(host.Launch({RYX_GATHER_HOST, tree.Path(), TOKEN, "many"}, true));
    // Every line up to READY, for the failing case's output.
    std::string ready;
    std::string said;
    bool started = false;
    while (!started && host.WaitLine("", 90000, &ready)) {
        started = ready.rfind("READY ", 0) == 0;
        said += ready + "\n";
    }
    ASSERT_TRUE(started) << said;
    const uint64_t node = std::stoull(ready.substr(6));

    MemClient memclient;
    ASSERT_TRUE(memclient.Ok()) << dlerror();
    ASSERT_EQ(memclient.init(tree.Path().c_str(), 0), 0);
    auto request = [](bool partial, uint32_t shuffle, uint32_t end, std::vector<uint32_t> tasks) {
        Ref<quarn::ShuffleGatherRequest> r(new quarn::ShuffleGatherRequest());
        r->mAppId = "app1";
        r->mShuffleId = shuffle;
        r->mIsPartialMapIndex = partial;
        r->mPartitionEnd = end;
        r->mTaskIds = std::move(tasks);
        return r;
    };
    {
        auto r = request(false, 3, 3, {1, 2, 3});
        Answer answer;
        ASSERT_EQ(memclient.Gather(*r, node, "app1", TOKEN, answer), "");
        EXPECT_EQ(answer.whole, (std::vector<uint64_t>{1, 2}));
        ASSERT_EQ(answer.inMemory.size(), 1u);
        EXPECT_EQ(answer.inMemory[0]->mBlobInnerId, 3u);
        EXPECT_EQ(answer.inMemory[0]->mSliceItems, (std::vector<quarn::SliceItem>{{8, 30}, {58, 10}}));
        ASSERT_EQ(answer.inFile.size(), 1u);
        EXPECT_EQ(answer.inFile[0]->mBlobInnerId, 4u);
        EXPECT_EQ(answer.inFile[0]->mBucketId, 77u);
        EXPECT_EQ(answer.inFile[0]->mSliceItems, (std::vector<quarn::SliceItem>{{24, 24}}));
    }
    {
        auto r = request(true, 3, 3, {1, 2});
        Answer answer;
        ASSERT_EQ(memclient.Gather(*r, node, "app1", TOKEN, answer), "");
        EXPECT_TRUE(answer.whole.empty());
        ASSERT_EQ(answer.inMemory.size(), 2u);
        EXPECT_EQ(answer.inMemory[0]->mSliceItems, (std::vector<quarn::SliceItem>{{8, 150}}));
    }
    {
        auto r = request(false, 5, 1, {1});
        Answer answer;
        ASSERT_EQ(memclient.Gather(*r, node, "app1", TOKEN, answer), "");
        ASSERT_EQ(answer.whole.size(), 30000u);
        EXPECT_EQ(answer.whole.front(), 1000u);
        EXPECT_EQ(answer.whole.back(), 1000u + 29999u);
        // The warning was written before the fabric asked again.
        size_t warnings = 0;
        std::string line;
        while (host.WaitLine("", 500, &line)) {
            warnings +=
                line.find("Buffer size: 2097152 Bytes less than gather slices response size: ") != std::string::npos
                    ? 1
                    : 0;
        }
        EXPECT_EQ(warnings, 1u);
    }
    (void)memclient.exit();
}

// The bytes mf_host's bmwrite puts at position i for seed.
uint8_t HostPattern(uint64_t i, uint64_t seed)
{
    return static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
}

// A broadcast writer on node B (a fabric host whose namespace NS holds
// writerToken) and a reader registered first at node A's daemon with TOKEN:
// the daemon's fetch copies B's blocks only when the reader holds the
// writer's token, and a direct read of a block of B takes the same check.
void BroadcastOfBlocksOfB(const std::string &writerToken, bool reads)
{
    const std::string isolated = "ryx.quarn.server.isIsolated = true\n";
    NetnsZooKeeper zk;
    ASSERT_FALSE(zk.Hosts().empty());
    ScopedEnv zkHosts(kZkHostsVar, zk.Hosts());
    ShuffleHostOptions options;
    options.extraConf = {{"ryx.tuning.enabled", "false"}};
    RealFabricTree tree(options);
    ASSERT_TRUE(tree.mInstalled);
    std::ofstream(tree.Path() + "/conf/mf.conf") << HostConf(kHostIpA, FreePortPair(), isolated);
    BroadcastLeader leader(tree.mMetaPort, true);
    ASSERT_TRUE(leader.mReady);
    Daemon daemon(tree);
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.RunLog();
    Ref<quarn::NodeIdResponse> node;
    auto client = RegisteredClient(tree, node);
    ASSERT_NE(client, nullptr);

    FabricHost b("nodeB", HostConf(kHostIpB, FreePortPair(), isolated));
    ASSERT_TRUE(b.Start(tree.mHosts));
    ASSERT_EQ(b.Cmd("bminit"), "0");
    ASSERT_EQ(b.Cmd("online " + std::to_string(node->mNodeId & 0xFFFF) + " 30000"), "1");
    ASSERT_EQ(b.Cmd("bmns " + NS + " " + writerToken), "0");
    const std::vector<uint64_t> sizes(4, 65536);
    std::vector<std::string> holders;
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto made = b.Words("bmallocin " + NS + " " + std::to_string(sizes[i]));
        ASSERT_EQ(made.size(), 2u);
        ASSERT_EQ(made[0], "0");
        holders.push_back(made[1]);
        ASSERT_EQ(b.Cmd("bmwrite " + made[1] + " 0 " + std::to_string(sizes[i]) + " " + std::to_string(i + 1)), "0");
    }
    // The leader goes after the locals made since and may still answer the
    // daemon's late block requests: its scripts hold copies.
    BroadcastLeader::Scripts scripts;
    scripts.varGet = [holders, sizes, nodeB = b.Nid()](const quarn::BroadcastVar &, quarn::BroadcastBlockInfo &out) {
        out.mAppId = NS;
        out.mBroadcastId = 8;
        out.mNodeId = nodeB;
        out.mBmIds = holders;
        out.mSizes = sizes;
        return 0u;
    };
    scripts.blockGet = [holders](const quarn::BlockInfoRequest &request, quarn::BlockBmInfo &out) {
        out.mBmIds = {holders.at(request.mBlockId)};
        return 0u;
    };
    leader.Set(scripts);

    MemClient memclient;
    ASSERT_TRUE(memclient.Ok()) << dlerror();
    ASSERT_EQ(memclient.init(tree.Path().c_str(), 0), 0);
    // The reader's own read of B's first block.
    std::vector<char> idBuffer(64, 0);
    std::memcpy(idBuffer.data(), holders[0].data(), std::min<size_t>(holders[0].size(), 63));
    std::string ns = NS;
    std::string token = TOKEN;
    ClientHandle handle{idBuffer.data(), ns.data(), token.data()};
    std::vector<uint8_t> back(sizes[0], 0);
    // A's fabric learns of B through ZooKeeper in its own time; until then
    // B's objects are unknown there (-79998).
    int readRc = -79998;
    (void)WaitFor(
        [&] {
            readRc = memclient.read(&handle, 0, back.size(), back.data(), 0);
            return readRc != -79998;
        },
        std::chrono::seconds(60));
    size_t differ = 0;
    for (uint64_t i = 0; i < back.size(); ++i) {
        differ += back[i] != HostPattern(i, 1) ? 1 : 0;
    }
    if (reads) {
        EXPECT_EQ(readRc, 0);
        EXPECT_EQ(differ, 0u);
    } else {
        EXPECT_NE(readRc, 0);
        EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t c) { return c == 0; }))
            << differ << " bytes differ from B's block";
    }

    Ref<quarn::BroadcastVar> var(new quarn::BroadcastVar());
    var->mAppId = NS;
    var->mBroadcastId = 8;
    Ref<quarn::BroadcastBlockInfo> fetched(new quarn::BroadcastBlockInfo());
    uint32_t fetchRc = client->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_FETCH, var, fetched, 0);
    if (!reads) {
        EXPECT_NE(fetchRc, 0u) << "fetched " << fetched->mBmIds.size() << " blocks";
        EXPECT_TRUE(fetched->mBmIds.empty());
        EXPECT_TRUE(leader.Seen(leader.mAdds).empty());  // no copy registered as a holder
        (void)memclient.exit();
        return;
    }
    ASSERT_EQ(fetchRc, 0u) << DaemonLog(tree.Path(), false);
    ASSERT_EQ(fetched->mBmIds.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string text = fetched->mBmIds[i].substr(0, fetched->mBmIds[i].find('\0'));
        std::vector<char> id(64, 0);
        std::memcpy(id.data(), text.data(), std::min<size_t>(text.size(), 63));
        ClientHandle local{id.data(), ns.data(), token.data()};
        void *address = nullptr;
        ASSERT_EQ(memclient.map(&local, 3, 1, &address), 0);
        size_t wrong = 0;
        for (uint64_t j = 0; j < sizes[i]; ++j) {
            wrong += static_cast<uint8_t *>(address)[j] != HostPattern(j, i + 1) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << "block " << i;
        EXPECT_EQ(memclient.unmap(id.data(), address), 0);
    }
    (void)memclient.exit();
}

TEST(WorkerDaemonFabricTest, BroadcastFetchWithAnotherTokenThanTheWritersGetsNothing)
{
    RYX_TWO_NODE_CASE();
    BroadcastOfBlocksOfB("vutsrqponmlkjihgfedcba9876543210", false);
}

TEST(WorkerDaemonFabricTest, BroadcastFetchWithTheWritersTokenCopiesEveryBlock)
{
    RYX_TWO_NODE_CASE();
    BroadcastOfBlocksOfB(TOKEN, true);
}

// The engine's second attempt of an application registers under the same
// name and token while the delayed namespace destroy of the first attempt
// waits (its broadcast blocks are busy). When that destroy runs, it takes
// the first attempt's blocks only: the second attempt's stay readable and
// it allocates as before.
TEST(WorkerDaemonFabricTest, NextAttemptOfAnApplicationOutlivesTheDelayedDestroyOfTheFirst)
{
    RYX_TWO_NODE_CASE();
    NetnsZooKeeper zk;
    ASSERT_FALSE(zk.Hosts().empty());
    ScopedEnv zkHosts(kZkHostsVar, zk.Hosts());
    ShuffleHostOptions options;
    options.extraConf = {{"ryx.tuning.enabled", "false"}};
    RealFabricTree tree(options);
    ASSERT_TRUE(tree.mInstalled);
    BroadcastLeader leader(tree.mMetaPort, true);
    ASSERT_TRUE(leader.mReady);
    Daemon daemon(tree);
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.RunLog();
    Ref<quarn::NodeIdResponse> node;
    auto client = RegisteredClient(tree, node);
    ASSERT_NE(client, nullptr);
    MemClient memclient;
    ASSERT_TRUE(memclient.Ok()) << dlerror();
    ASSERT_EQ(memclient.init(tree.Path().c_str(), 0), 0);
    auto createBlocks = [&](uint64_t broadcastId, uint8_t seed, std::vector<std::string> &ids) {
        Ref<quarn::BroadcastBlockBatch> batch(new quarn::BroadcastBlockBatch());
        batch->mAppId = NS;
        batch->mBroadcastId = broadcastId;
        batch->mSizes = {4096, 100000};
        Ref<quarn::BroadcastBlockInfo> created(new quarn::BroadcastBlockInfo());
        if (client->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_CREATE, batch, created, 0) != 0) {
            return std::string("not created");
        }
        ids = created->mBmIds;
        std::string why;
        for (size_t i = 0; i < ids.size(); ++i) {
            why += memclient.Pattern(ids[i], batch->mSizes[i], seed, false);
        }
        return ids.size() == 2 ? why : "not two blocks";
    };
    std::vector<std::string> first;
    ASSERT_EQ(createBlocks(7, 1, first), "");

    // The leader names the application ended once: the node cleans it.
    std::atomic<bool> named{false};
    BroadcastLeader::Scripts scripts;
    scripts.invalidApps = [&named] {
        return named.exchange(true) ? std::vector<std::string>{} : std::vector<std::string>{NS};
    };
    leader.Set(scripts);
    const std::string cleaned = "Success to clean resources for application " + NS;
    ASSERT_TRUE(WaitFor([&] { return daemon.RunLog().find(cleaned) != std::string::npos; }, std::chrono::seconds(60)))
        << daemon.RunLog();
    EXPECT_EQ(memclient.Pattern(first[0], 4096, 1, true), "");  // busy: kept through the delay

    Ref<quarn::NodeIdResponse> again;
    ASSERT_NE(RegisteredClient(tree, again), nullptr);
    std::vector<std::string> second;
    ASSERT_EQ(createBlocks(8, 2, second), "");
    ASSERT_TRUE(WaitFor([&] { return memclient.Pattern(first[0], 4096, 1, true) != ""; }, std::chrono::seconds(150)))
        << "the first attempt's delayed destroy never ran";

    EXPECT_EQ(memclient.Pattern(second[0], 4096, 2, true), "");
    EXPECT_EQ(memclient.Pattern(second[1], 100000, 2, true), "");
    std::vector<std::string> third;
    EXPECT_EQ(createBlocks(9, 3, third), "");
    (void)memclient.exit();
}

}  // namespace
}  // namespace ryx::test
