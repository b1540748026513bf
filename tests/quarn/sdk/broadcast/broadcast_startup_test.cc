// The broadcast library's exports and its start-up steps before the peers:
// the checks before the guard, the configuration and OpenSSL steps, a flag
// that finds no leader, and the version record. Cases that start the
// big-memory client run beside bm_host in a namespace of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/sdk/broadcast/broadcast_lib.h"
#include "support/fresh_process.h"
#include "support/own_netns.h"
#include "support/temp_dir.h"

namespace {

using namespace ryx::test;

constexpr uint32_t NO_LEADER = 2;

TEST(BroadcastLibrary, ExportsOnlyItsInterface)
{
    auto run = RunProcess({"/usr/bin/nm", "-D", "--defined-only", RYX_BROADCAST_LIB}, {});
    ASSERT_EQ(run.status, 0);
    std::set<std::string> got;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string address, type, name;
        if (words >> address >> type >> name) {
            got.insert(name);
        }
    }
    const std::set<std::string> want = {
        "BroadcastInitialize", "BroadcastUninitialize", "BroadcastGetLastErrorMessage", "RyxBroadcastVersion",
        "RegisterBroadcastApp", "UnRegisterBroadcastApp", "MarkBroadcastApplicationCompleted", "HeartBeat",
        "CreateBroadcastVar", "DeleteBroadcastVar", "CreateBroadcastBlockBatch", "FetchBroadcastBlockBatch",
        "FetchBroadcastBlockBatchWithin", "ReadRemoteBlockWithin", "ObtainBroadcastBlockAddr",
        "ReleaseBroadcastBlockAddr", "GetRemoteNodeInfo", "CreateBroadcastBlockBatchRemote", "ReadRemoteBlock",
        "WriteRemoteBlock",
        // the library functions, under their C++ names
        "_Z31BroadcastInitRpcCliMetaLeaderIpj", "_Z24BroadcastGetMetaLeaderIpj", "_Z26BroadcastMetaLeaderInfoGetv",
        "_Z11CheckMfNodev", "_Z22BroadcastUnregisterAppPKc",
        "_Z17GenerateBlockInfoRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjtRKSt6vectorIS4_SaIS4_EERS7_"
        "ImSaImEE",
        "_Z23AllocBmForBlockRemotelyRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_tRKSt6vectorImSaImEERS7_"
        "IS4_SaIS4_EE",
        "_Z22BmFreeForBlockRemotelyRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_RKSt6vectorIS4_SaIS4_EE",
        // the big-memory wrapper
        "BmInitialize", "BmUninitialize", "BmGetLastErrorMessage", "BmCreateLink", "BmCreateNamespace",
        "BmDestroyNamespace", "BmAlloc", "BmExpand", "BmFree", "BmBatchFree", "BmMmap", "BmUnmap", "BmCopy", "BmRead",
        "BmWrite", "GenerateBmGatherContext", "BmGather", "BmSpecificObjectSwapIn", "BmQueryNodeId"};
    EXPECT_EQ(got, want);
}

// An install tree links the build's library (as scripts/cluster.sh does):
// it must load there without LD_LIBRARY_PATH naming the build. The road
// harness opens it from RYX_HOME's tree; with no configuration it gets as
// far as BroadcastInitialize.
TEST(BroadcastLibrary, LoadsThroughAnInstallTreesLinkAlone)
{
    TempDir home;
    std::string lib = home.Path() + "/quarn/24.0.0/linux-x86_64/lib";
    std::filesystem::create_directories(lib);
    std::filesystem::create_symlink(RYX_BROADCAST_LIB, lib + "/libryx_broadcast.so");
    std::vector<std::string> env{"RYX_HOME=" + home.Path(), "RYX_VERSION=24.0.0", "RYX_BINARY_TYPE=linux-x86_64",
                                 "RYX_ROAD_TOKEN=" + kToken, "USER=ryxtest"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"}) {
        if (const char *value = std::getenv(name)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    auto run = RunProcess({RYX_BROADCAST_ROAD, "executor"}, env);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out.find("FAIL open"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("FAIL BroadcastInitialize flag 1 gave 1,"), std::string::npos) << run.out;
}

TEST(BroadcastLibrary, VersionRecordNamesTheBuild)
{
    RYX_FRESH_CASE({
        BroadcastTree tree;
        ASSERT_TRUE(tree.Open()) << dlerror();
        testing::internal::CaptureStdout();
        tree.Api().RyxBroadcastVersion();
        std::string out = testing::internal::GetCapturedStdout();
        std::istringstream lines(out);
        std::vector<std::string> got;
        for (std::string line; std::getline(lines, line);) {
            got.push_back(line);
        }
        ASSERT_EQ(got.size(), 5U) << out;
        EXPECT_EQ(got[0].rfind("Component Name: ", 0), 0U);
        EXPECT_EQ(got[1], "Component version: 2.0.0");
        EXPECT_EQ(got[3], "SoftWare Name: ryx_broadcast");
        const std::string prefix = "SoftWare Build Id: ";
        ASSERT_EQ(got[4].rfind(prefix, 0), 0U);
        EXPECT_EQ(got[4].size(), prefix.size() + 40);
        // Nothing failed on a fresh thread yet.
        EXPECT_EQ(tree.Api().BroadcastGetLastErrorMessage(), nullptr);
    });
}

TEST(BroadcastInitialize, StepsBeforeThePeers)
{
    RYX_RUN_IN_OWN_NETNS();
    BroadcastTree tree;
    ASSERT_TRUE(tree.Open());
    auto &api = tree.Api();
    LogCapture logs(2, false);
    BmHost fabric;
    ASSERT_TRUE(fabric.Start(tree.Home()));
    EngineStub server;
    ASSERT_TRUE(server.Start(tree.serverPort, {LeaderAnswer("127.0.0.2")}));
    // Uninitialising before any start does nothing harmful.
    EXPECT_EQ(api.BroadcastUninitialize(), 0U);

    EXPECT_EQ(api.BroadcastInitialize(nullptr, "24.0.0", "linux-x86_64", NO_LEADER), 2000057U);
    EXPECT_TRUE(HasLine(logs, "Unexpected nullptr value ryxHome"));
    // No configuration file: both lines, and a later call tries again.
    const std::string conf = tree.ConfPath();
    std::filesystem::rename(conf, conf + ".away");
    testing::internal::CaptureStdout();
    EXPECT_EQ(tree.Initialize(NO_LEADER), 1U);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Configuration file doesn't exist\nError to init config ", 0), 0U) << out;
    std::filesystem::rename(conf + ".away", conf);
    // Flag 2 finds no leader and sends nothing; the big-memory client starts.
    ASSERT_EQ(tree.Initialize(NO_LEADER), 0U) << api.LastError();
    EXPECT_TRUE(MapsHold("libmemclient.so"));
    server.Drain();
    EXPECT_EQ(server.SeenRequests(), 0U);
    EXPECT_EQ(api.BroadcastUninitialize(), 0U);
    EXPECT_EQ(api.BroadcastUninitialize(), 0U);
    // The big-memory client stays loaded: its link threads outlive this.
    EXPECT_TRUE(MapsHold("libmemclient.so"));
}

TEST(BroadcastInitialize, EmptyOpenSslPathGivesOne)
{
    RYX_FRESH_CASE({
        BroadcastTree tree(std::vector<std::pair<std::string, std::string>>{{"ryx.quarn.rpc.openssl.path", ""}});
        ASSERT_TRUE(tree.Open());
        LogCapture logs(2, false);
        EXPECT_EQ(tree.Initialize(NO_LEADER), 1U);
        EXPECT_TRUE(HasLine(logs, "Ssl path or crypto path is not exist."));
    });
}

}  // namespace
