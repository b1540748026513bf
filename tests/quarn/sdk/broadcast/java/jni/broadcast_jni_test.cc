// The broadcast bridge in a java process over the real libryx_broadcast of
// the case's install tree: a driver whose leader (an engine stub, elected
// through a ZooKeeper of the case's own) answers the fabric-node question,
// with the remote node's fabric played by bm_host. Each case runs in a
// network namespace of its own (the fabric's port is fixed).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_test_util.h"
#include "common/message/heart_beat_message.h"
#include "quarn/sdk/broadcast/broadcast_lib.h"
#include "support/jvm_sanitizer_env.h"
#include "support/line_client.h"
#include "support/netns_zookeeper.h"
#include "support/own_netns.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

constexpr uint16_t FABRIC_PORT = 40000;
const std::string kRemote = "127.0.0.1:" + std::to_string(FABRIC_PORT);

std::string MfAnswer(bool member)
{
    ryx::quarn::NodeIdResponse answer;
    answer.mNodeId = member ? 0 : -1;
    answer.mIsMfNode = member;
    return StubScript(op::IS_MF_NODE, 0, 0, SerializedBytes(answer));
}

std::string RemoteNodes(const std::vector<std::string> &addresses, const std::vector<uint16_t> &ids,
                        const std::vector<std::string> &hosts)
{
    ryx::quarn::BroadcastRemoteNodeRsp reply;
    reply.mSelectedNodes = addresses;
    reply.mNodeIds = ids;
    reply.mHostNames = hosts;
    return StubScript(op::BROADCAST_REMOTE_NODE_GET, 0, 0, SerializedBytes(reply));
}

std::vector<std::string> Split(const std::string &text)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, ',')) {
        parts.push_back(part);
    }
    return parts;
}

class BroadcastJni : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto &line : mJvm.mLines) {
            EXPECT_EQ(line.find("WARNING in native method"), std::string::npos) << line;
            EXPECT_EQ(line.find("Exception in thread"), std::string::npos) << line;
            EXPECT_EQ(line.find("AddressSanitizer"), std::string::npos) << line;
            EXPECT_EQ(line.find("runtime error:"), std::string::npos) << line;
        }
        if (HasFailure()) {
            for (const auto &line : mJvm.mLines) {
                std::cerr << "jvm: " << line.substr(0, 400) << "\n";
            }
        }
        if (mPeer) {
            EXPECT_EQ(mPeer->Finish(), 0);
        }
    }

    // The driver's tree (DEBUG on) with the bridge beside libryx_broadcast,
    // its leader on 127.0.0.1 elected in ZooKeeper, the remote fabric, and
    // the probe in a java process; nothing initialised yet.
    void StartDriver(const std::vector<std::string> &leaderScripts, const std::vector<std::string> &serverScripts = {},
                     const std::string &mfConf = BmHostConfOnPort(FABRIC_PORT))
    {
        ASSERT_TRUE(mZk.Start());
        mTree = std::make_unique<BroadcastTree>(
            std::vector<std::pair<std::string, std::string>>{{"ryx.log.level", "DEBUG"}}, CaseHosts(), kZkLibDir);
        std::ofstream(mTree->Home() + "/conf/mf.conf") << mfConf;
        // The election peer takes the tree from the environment.
        setenv("RYX_HOME", mTree->Home().c_str(), 1);
        setenv("RYX_VERSION", "24.0.0", 1);
        setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
        std::vector<std::string> args{"--ip=127.0.0.1"};
        args.insert(args.end(), leaderScripts.begin(), leaderScripts.end());
        ASSERT_TRUE(mFabric.Start(mTree->Home()));
        ASSERT_TRUE(mLeader.Start(mTree->metaPort, args));
        if (!serverScripts.empty()) {
            ASSERT_TRUE(mServer.Start(mTree->serverPort, serverScripts));
        }
        mPeer = std::make_unique<ClusterPeer>();
        ASSERT_TRUE(mPeer->Start("127.0.0.1"));
        ASSERT_EQ(Field(mPeer->Ask("elect", "ELECT"), 2), "1");

        ASSERT_NO_FATAL_FAILURE(LaunchJvm());
    }

    // An executor's tree (DEBUG on) whose fabric holds app_1's three blocks
    // (pattern seed i + 1); the shuffle server names the leader on
    // 127.0.0.2, registers and answers the fetch; the leader answers
    // variables and the application's removal.
    void StartExecutor()
    {
        mTree = std::make_unique<BroadcastTree>(
            std::vector<std::pair<std::string, std::string>>{{"ryx.log.level", "DEBUG"}});
        ASSERT_TRUE(mFabric.Start(mTree->Home()));
        ASSERT_EQ(mFabric.Cmd("ns " + std::string(kApp) + " " + kToken), std::vector<std::string>{"0"});
        std::vector<std::string> ids;
        for (size_t i = 0; i < kSizes.size(); ++i) {
            auto got = mFabric.Cmd("alloc " + std::string(kApp) + " " + std::to_string(kSizes[i]));
            ASSERT_EQ(got.size(), 2u);
            ids.push_back(got[1]);
            ASSERT_EQ(mFabric.Cmd("write " + got[1] + " " + kApp + " 0 " + std::to_string(kSizes[i]) + " " +
                                  std::to_string(i + 1)),
                      std::vector<std::string>{"0"});
        }
        ryx::quarn::NodeIdResponse node;
        node.mNodeId = 0;
        std::vector<std::string> scripts{LeaderAnswer("127.0.0.2"),
                                         StubScript(op::APP_REGISTER, 0, 0, SerializedBytes(node))};
        for (const auto &script : FetchAnswers(ids)) {
            scripts.push_back(script);
        }
        ASSERT_TRUE(mServer.Start(mTree->serverPort, scripts));
        ASSERT_TRUE(mLeader.Start(mTree->metaPort, LeaderStubArgs({StubScript(op::BROADCAST_VAR_NEW, 0, 0),
                                                                   StubScript(op::BROADCAST_VAR_REMOVE, 0, 0),
                                                                   StubScript(op::APP_REMOVE, 0, 0)})));
        ASSERT_NO_FATAL_FAILURE(LaunchJvm());
    }

    // The bridge beside the tree's libryx_broadcast, and the probe in a
    // java process (its output and log joined).
    void LaunchJvm()
    {
        std::string bridge = mTree->Home() + "/quarn/24.0.0/linux-x86_64/lib/libryx_broadcast_jni.so";
        std::filesystem::copy_file(RYX_BROADCAST_JNI_LIB, bridge);
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/env"};
        // A JVM that dies must not leave a core or an error file behind.
        struct rlimit none {};
        setrlimit(RLIMIT_CORE, &none);
        std::vector<std::string> sanitizer = JvmSanitizerEnv();
        argv.insert(argv.end(), sanitizer.begin(), sanitizer.end());
        argv.insert(argv.end(), {RYX_JAVA, "-Xcheck:jni", "-Xbatch", "-XX:ErrorFile=" + mScratch.Path() + "/hs_%p.log",
                                 "-cp", RYX_JVM_CLASSES, "BroadcastJniProbe", bridge});
        ASSERT_TRUE(mJvm.Launch(argv, true));
        ASSERT_TRUE(mJvm.WaitFor("READY ", 60000));
    }

    std::string Home() const { return mTree->Home(); }

    // The bridge's own log lines holding text (its source name is their prefix).
    size_t Lines(const std::string &text) const
    {
        return static_cast<size_t>(std::count_if(mJvm.mLines.begin(), mJvm.mLines.end(), [&](const auto &line) {
            return line.find("com_tarvek_ryx_quarn_broadcast_NativeBroadcast:") != std::string::npos &&
                   line.find(text) != std::string::npos;
        }));
    }

    // Runs a refused call: its answer, and one more ERROR line of the bridge.
    void ExpectRefusal(const std::string &command, const std::string &answer, const std::string &line)
    {
        std::string word = command.substr(0, command.find(' '));
        for (auto &c : word) {
            c = static_cast<char>(toupper(c));
        }
        size_t before = Lines(line);
        EXPECT_EQ(mJvm.Ask(command, word), answer) << command;
        EXPECT_EQ(Lines(line), before + 1) << command << " should log " << line;
    }

    NamespaceZooKeeper mZk;
    std::unique_ptr<BroadcastTree> mTree;
    BmHost mFabric;
    EngineStub mLeader;
    EngineStub mServer;
    std::unique_ptr<ClusterPeer> mPeer;
    TempDir mScratch;
    LineClient mJvm;
};

TEST_F(BroadcastJni, DriverOutsideTheFabric)
{
    RYX_RUN_IN_OWN_NETNS();
    ASSERT_NO_FATAL_FAILURE(
        StartDriver({MfAnswer(false), RemoteNodes({"h1:1", "h2:2"}, {7, 65535}, {"n1", "n2"}),
                     RemoteNodes({"h1:1", "h2:2"}, {7}, {"n1", "n2"}), RemoteNodes({}, {}, {}),
                     StubScript(op::BROADCAST_VAR_INFO_ADD, 0, 0), StubScript(op::BROADCAST_VAR_INFO_ADD, 0, 0)}));

    // Loading the bridge (and UCX) leaves the JVM its fault signals.
    EXPECT_EQ(mJvm.Ask("nulls 2000", "NULLS"), "2000");

    // Initialisation refusals print on standard output, before any logger.
    EXPECT_EQ(mJvm.Ask("init %N 24.0.0 linux-x86_64 0", "INIT"), "2080001");
    EXPECT_EQ(mJvm.Ask("init " + Home() + " %E linux-x86_64 0", "INIT"), "2080001");
    EXPECT_EQ(mJvm.Ask("init " + Home() + " 24.0.0 %N 0", "INIT"), "2080001");
    for (const char *line : {"Invalid ryxHome", "Invalid ryxVersion", "Invalid ryxBinaryType"}) {
        EXPECT_EQ(mJvm.Count(line), 1u) << line;
    }
    ASSERT_EQ(mJvm.Ask("init " + Home() + " 24.0.0 linux-x86_64 0", "INIT"), "0");
    StubRequest request;
    ASSERT_TRUE(mLeader.NextRequest(request));
    EXPECT_EQ(request.id, op::IS_MF_NODE);

    // Every native refuses its bad arguments before the library is called:
    // empty or null texts, null arrays and elements, counts and sizes the
    // arrays do not cover.
    const std::string tok = kToken;
    struct Row {
        std::string command;
        std::string answer;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"register %E 0 " + tok, "-1", "Invalid application"},
        {"register %N 0 " + tok, "-1", "Invalid application"},
        {"register app_1 0 %N", "-1", "Invalid token ID"},
        {"unregister %E", "-1", "Invalid application"},
        {"createvar %E 7 3", "2080001", "Invalid namespace"},
        {"deletevar %N 7", "2080001", "Invalid namespace"},
        {"heartbeat %E 0 driver c1 1", "-1", "Invalid application id"},
        {"heartbeat app_1 0 %N c1 1", "-1", "Invalid application id"},
        {"heartbeat app_1 0 driver %E 1", "-1", "Invalid application id"},
        {"create %E 7 1,2 2", "-1", "Invalid namespace"},
        {"create app_1 7 %N 0", "-1", "Invalid blockNums"},
        {"create app_1 7 1,2,3 -1", "-1", "Invalid blockNums"},
        {"create app_1 7 1,2,3 4", "-1", "Invalid blockNums"},
        {"fetch %E 7 3", "%N", "Invalid appId"},
        {"fetch app_1 7 0", "%N", "Invalid blockNums"},
        {"obtain %N 7 0", "-1", "Invalid namespace"},
        {"release %E 7 0 4096", "-1", "Invalid namespace"},
        {"remoteinfo %E n1 1", "%N", "Invalid namespace"},
        {"remoteinfo app_1 %N 1", "%N", "Invalid namespace"},
        {"remoteinfo app_1 n1,%N 1", "%N", "Invalid namespace"},
        {"remotecreate %E " + tok + " 9 1,2 2 " + kRemote + " 0 node0", "%N", "Invalid namespace"},
        {"remotecreate app_1 " + tok + " 9 1,2,3 -1 " + kRemote + " 0 node0", "%N", "Invalid blockNums"},
        {"remotecreate app_1 " + tok + " 9 1,2,3 4 " + kRemote + " 0 node0", "%N", "Invalid blockNums"},
        {"remotecreate app_1 " + tok + " 9 1,2 2 %E 0 node0", "%N", "Invalid namespace"},
        {"remotecreate app_1 " + tok + " 9 1,2 2 " + kRemote + " 0 %E", "%N", "Invalid namespace"},
        {"write %E id 8 8 " + tok + " 1", "-1", "Invalid namespace"},
        {"write app_1 %N 8 8 " + tok + " 1", "-1", "Invalid namespace"},
        {"write app_1 id 8 8 %E 1", "-1", "Invalid namespace"},
        {"write app_1 id %N 8 " + tok + " 1", "-1", "Invalid size"},
        {"write app_1 id 8 -1 " + tok + " 1", "-1", "Invalid size"},
        {"write app_1 id 8 10 " + tok + " 1", "-1", "Invalid size"},
        {"read %E 9 0 16 " + tok + " 16 1", "%N", "Invalid namespace"},
        {"read app_1 9 0 16 %N 16 1", "%N", "Invalid token"},
        {"read app_1 9 0 16 " + tok + " %N 1", "%N", "Invalid size"},
        {"read app_1 9 0 17 " + tok + " 16 1", "%N", "Invalid size"},
        {"mark %E", "-1", "Invalid broadcast application id"},
    };
    for (const auto &row : rows) {
        ExpectRefusal(row.command, row.answer, row.line);
        // A null text is refused as the empty one is.
        std::string nulled = row.command;
        for (size_t at; (at = nulled.find(" %E")) != std::string::npos;) {
            nulled.replace(at, 3, " %N");
        }
        if (nulled != row.command) {
            ExpectRefusal(nulled, row.answer, row.line);
        }
    }
    // A null object argument of the remote create comes before its start line.
    const std::string start = "Create broadcast block batch remotely start";
    size_t started = Lines(start);
    for (const std::string &command : {"remotecreate %N " + tok + " 9 1 1 " + kRemote + " 0 node0",
                                       "remotecreate app_1 %N 9 1 1 " + kRemote + " 0 node0",
                                       "remotecreate app_1 " + tok + " 9 %N 0 " + kRemote + " 0 node0",
                                       "remotecreate app_1 " + tok + " 9 1 1 %N 0 node0",
                                       "remotecreate app_1 " + tok + " 9 1 1 " + kRemote + " 0 %N"}) {
        ExpectRefusal(command, "%N", "Invalid namespace");
    }
    EXPECT_EQ(Lines(start), started);
    EXPECT_EQ(Lines("failed"), 0u);
    mLeader.Drain();
    EXPECT_EQ(mLeader.SeenRequests(), 1u);

    // Outside the fabric a registration, with the empty token, is 0.
    EXPECT_EQ(mJvm.Ask("register app_1 0 %E", "REGISTER"), "0");
    EXPECT_EQ(mJvm.Count("This is not a MF node and do not support register application operation."), 1u);

    // Remote node lists: three lists of n entries give 3n strings, in order.
    EXPECT_EQ(mJvm.Ask("remoteinfo app_1 c1,c2 1", "REMOTEINFO"), "h1:1,h2:2,7,65535,n1,n2");
    ASSERT_TRUE(mLeader.NextRequest(request));
    auto asked = Decode<ryx::quarn::BroadcastRemoteNodeReq>(request);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->mCandidateNodes, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_TRUE(asked->mNeedTwoNodes);
    EXPECT_EQ(mJvm.Ask("remoteinfo app_1 {} 0", "REMOTEINFO"), "%N");
    EXPECT_EQ(mJvm.Ask("remoteinfo app_1 {} 0", "REMOTEINFO"), "%N");
    EXPECT_EQ(Lines("Get remote node information failed"), 2u);

    // The empty token reaches the library, whose fabric refuses it.
    size_t tokenRefusals = Lines("Invalid token ID");
    EXPECT_EQ(mJvm.Ask("remotecreate app_1 %E 8 4096 1 " + kRemote + " 0 node0", "REMOTECREATE"), "%N");
    EXPECT_EQ(Lines("Invalid token ID"), tokenRefusals);
    EXPECT_EQ(mJvm.Count("Error to create namespace app_1"), 1u);
    EXPECT_EQ(Lines("Create broadcast block batch remotely failed"), 1u);

    // Remote blocks: four blocks give four 60-character ids, written and
    // read back byte for byte.
    std::string made =
        mJvm.Ask("remotecreate app_1 " + tok + " 9 4096,65536,1048576,1 4 " + kRemote + " 0 node0", "REMOTECREATE");
    auto ids = Split(made);
    ASSERT_EQ(ids.size(), 4u) << made;
    const std::vector<uint64_t> sizes = {4096, 65536, 1048576, 1};
    for (size_t b = 0; b < ids.size(); ++b) {
        EXPECT_EQ(ids[b].size(), 60u) << ids[b];
        std::string size = std::to_string(sizes[b]);
        std::string seed = std::to_string(b + 1);
        EXPECT_EQ(mJvm.Ask("write app_1 " + ids[b] + " " + size + " " + size + " " + tok + " " + seed, "WRITE"), "0");
        EXPECT_EQ(
            mJvm.Ask("read app_1 9 " + std::to_string(b) + " " + size + " " + tok + " " + size + " " + seed, "READ"),
            size + " same");
    }
    // A size of 0 is refused after the read.
    ExpectRefusal("read app_1 9 0 0 " + tok + " 4096 1", "%N", "Invalid size");
    // A buffer short of the block is refused before the read.
    EXPECT_EQ(mJvm.Ask("read app_1 9 1 16 " + tok + " 16 2", "READ"), "%N");
    EXPECT_EQ(mJvm.Ask("lasterror", "LASTERROR"),
              "Invalid params: block 1 of broadcast variable app_1-9 holds 65536 bytes, more than the 16 the caller "
              "holds");
    EXPECT_EQ(Lines("Read remote block failed"), 1u);
    EXPECT_EQ(Lines("failed"), 4u);  // the two node lists, the empty token and the short buffer
}

TEST_F(BroadcastJni, DriverOnAFabricNodeRegisters)
{
    RYX_RUN_IN_OWN_NETNS();
    ryx::quarn::NodeIdResponse node;
    node.mNodeId = 0;
    ASSERT_NO_FATAL_FAILURE(
        StartDriver({MfAnswer(true)}, {StubScript(op::APP_REGISTER, 0, 0, SerializedBytes(node))}, BmHostConf()));
    ASSERT_EQ(mJvm.Ask("init " + Home() + " 24.0.0 linux-x86_64 0", "INIT"), "0");
    EXPECT_EQ(mJvm.Ask("register app_1 0 %E", "REGISTER"), "1");
    StubRequest request;
    ASSERT_TRUE(mServer.NextRequest(request));
    EXPECT_EQ(request.id, op::APP_REGISTER);
    // Registered before: 1 again, nothing sent.
    EXPECT_EQ(mJvm.Ask("register app_1 0 " + kToken, "REGISTER"), "1");
    mServer.Drain();
    EXPECT_EQ(mServer.SeenRequests(), 1u);
    EXPECT_EQ(mJvm.Ask("uninit", "UNINIT"), "0");
    EXPECT_EQ(mJvm.Count("broadcast_uninitialize start"), 1u);
}

TEST_F(BroadcastJni, ExecutorFetchesMapsAndReleases)
{
    RYX_RUN_IN_OWN_NETNS();
    ASSERT_NO_FATAL_FAILURE(StartExecutor());
    ASSERT_EQ(mJvm.Ask("init " + Home() + " 24.0.0 linux-x86_64 1", "INIT"), "0");
    EXPECT_EQ(mJvm.Ask("register app_1 0 " + kToken, "REGISTER"), "1");
    // Java's count bounds what is written: a reply or a cached variable with
    // more blocks is refused, and a count beyond any variable's is refused
    // before anything is allocated.
    EXPECT_EQ(mJvm.Ask("fetch app_1 7 1", "FETCH"), "%N");
    EXPECT_EQ(mJvm.Ask("lasterror", "LASTERROR"),
              "Invalid params: broadcast variable app_1-7 has 3 blocks, more than the 1 the caller holds");
    EXPECT_EQ(mJvm.Ask("fetch app_1 7 3", "FETCH"), "4096,1048576,17");
    EXPECT_EQ(mJvm.Ask("fetch app_1 7 2", "FETCH"), "%N");
    EXPECT_EQ(Lines("Batch fetch broadcast block failed"), 2u);
    ExpectRefusal("fetch app_1 7 50000000", "%N", "Invalid blockNums");
    EXPECT_EQ(mJvm.Ask("fetch app_1 7 4", "FETCH"), "4096,1048576,17,0");
    std::vector<std::string> addresses;
    for (int b = 0; b < 3; ++b) {
        addresses.push_back(mJvm.Ask("obtain app_1 7 " + std::to_string(b), "OBTAIN"));
        EXPECT_NE(addresses.back(), "-1");
        EXPECT_EQ(Lines("broadcast_block_obtain_address start: bcId: 7 blockId: " + std::to_string(b)), 1u);
    }
    // A failed mapping is -1 with the library's reason kept.
    EXPECT_EQ(mJvm.Ask("obtain app_1 7 3", "OBTAIN"), "-1");
    EXPECT_EQ(Lines("broadcast_block_obtain_address failed"), 1u);
    EXPECT_EQ(mJvm.Ask("lasterror", "LASTERROR"),
              "Invalid params: block id 3 is out of range for broadcast variable app_1-7");
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(mJvm.Ask("release app_1 7 " + std::to_string(b) + " " + addresses[b], "RELEASE"), "0");
    }
    EXPECT_EQ(mJvm.Ask("release app_1 7 0 0", "RELEASE"), "2120001");
    EXPECT_EQ(Lines("broadcast_block_release_address failed"), 1u);

    // Variables and the heartbeat go to the leader; only the type's low byte
    // travels (256: type 0, the leader's beats).
    EXPECT_EQ(mJvm.Ask("createvar app_1 8 2", "CREATEVAR"), "0");
    EXPECT_EQ(mJvm.Ask("deletevar app_1 8", "DELETEVAR"), "0");
    EXPECT_EQ(mJvm.Ask("heartbeat app_1 256 executor c1 1", "HEARTBEAT"), "0");
    StubRequest request;
    do {
        ASSERT_TRUE(mLeader.NextRequest(request));
    } while (request.id != op::HEART_BEAT);
    auto beat = Decode<ryx::common::HeartBeatMessage>(request);
    ASSERT_NE(beat, nullptr);
    EXPECT_EQ(beat->mNs, "app_1");
    EXPECT_EQ(beat->mProcessType, 0);
    EXPECT_EQ(beat->mProcessName, "executor");
    EXPECT_EQ(beat->mContent, "c1");
    EXPECT_EQ(mJvm.Ask("heartbeat app_1 0 executor c1 1", "HEARTBEAT"), "2080011");
    EXPECT_EQ(mJvm.Ask("heartbeat app_1 0 executor c1 0", "HEARTBEAT"), "0");
    EXPECT_EQ(mJvm.Ask("mark app_1", "MARK"), "0");
    EXPECT_EQ(mJvm.Ask("unregister app_1", "UNREGISTER"), "0");
    do {
        ASSERT_TRUE(mServer.NextRequest(request));
    } while (request.id != op::APP_UNREGISTER);
    EXPECT_EQ(mJvm.Ask("uninit", "UNINIT"), "0");
}

TEST(BroadcastJniShape, ExportsItsNativesAndLinksTheLibrary)
{
    ProcessResult names = RunProcess(
        {"/bin/sh", "-c", std::string("nm -D --defined-only ") + RYX_BROADCAST_JNI_LIB + " | awk '{print $3}' | sort"},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(names.status, 0) << names.out;
    std::string expected;
    for (const char *name :
         {"getLastErrorMessage", "nativeBroadcastInitialize", "nativeBroadcastUninitialize",
          "nativeCreateBroadcastBlockBatch", "nativeCreateBroadcastBlockBatchRemote", "nativeCreateBroadcastVar",
          "nativeDeleteBroadcastVar", "nativeFetchBroadcastBlockBatch", "nativeGetRemoteNodeInfo", "nativeHeartBeat",
          "nativeMarkBroadcastApplicationCompleted", "nativeObtainBroadcastBlockAddr", "nativeReadRemoteBlock",
          "nativeRegisterBroadcastApp", "nativeReleaseBroadcastBlockAddr", "nativeUnRegisterBroadcastApp",
          "nativeWriteRemoteBlock"}) {
        expected += std::string("Java_com_tarvek_ryx_quarn_broadcast_NativeBroadcast_") + name + "\n";
    }
    EXPECT_EQ(names.out, expected + "RyxBroadcastJniVersion\n");
    ProcessResult needed = RunProcess({"/usr/bin/readelf", "-d", RYX_BROADCAST_JNI_LIB}, {"PATH=/usr/bin:/bin"});
    EXPECT_NE(needed.out.find("Shared library: [libryx_broadcast.so]"), std::string::npos) << needed.out;
    EXPECT_NE(needed.out.find("Shared library: [libylog.so]"), std::string::npos) << needed.out;
}

}  // namespace
