// Start-up, links and link failures of the client library against
// fake_mf_ipc; each case in a network namespace (and a process) of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client_fixture.h"
#include "memfabric/client/src/rmem/bm_client_state.h"
#include "support/log_capture.h"

namespace {

using namespace ryx::test;

int Attribute()
{
    uint64_t value = 0;
    return BM_QueryResAttri(0, &value);
}

TEST(ClientStartTest, AHomeGivesConfAndTheFabricPortPlusOne)
{
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    EXPECT_EQ(Attribute(), 0);
    EXPECT_TRUE(client.Fake().WaitRequests(1));
}

TEST(ClientStartTest, NoHomeReadsTheWorkingDirectory)
{
    RYX_RUN_IN_OWN_NETNS();
    TempDir cwd;
    std::ofstream(cwd / "mf.conf") << ClientConf(true);
    FakeMfIpc fake;
    ASSERT_TRUE(fake.Start(MF_IPC_PORT, {"--fd-socket"}));
    ASSERT_EQ(chdir(cwd.Path().c_str()), 0);
    ASSERT_EQ(BM_Init(nullptr, 0), 0);
    EXPECT_EQ(Attribute(), 0);
    EXPECT_TRUE(fake.WaitRequests(1));
    EXPECT_EQ(BM_Exit(), 0);
}

TEST(ClientStartTest, ABadConfigurationFailsBeforeAnyConnection)
{
    RYX_RUN_IN_OWN_NETNS();
    FakeMfIpc fake;
    ASSERT_TRUE(fake.Start(MF_IPC_PORT, {"--fd-socket"}));
    LogCapture log;
    for (const std::string &conf :
         {DropKey(ClientConf(true), "ryx.mf.port"), ClientConf(true, "ryx.no.such.key = 1\n")}) {
        ClientHome home(conf);
        EXPECT_NE(BM_Init(home.Path().c_str(), 0), 0);
    }
    EXPECT_TRUE(log.HasLineEndingWith("Memclient config init failed(-1)."));
    EXPECT_FALSE(log.HasLineEndingWith("Failed to connect (-1) server."));
    EXPECT_EQ(fake.Command("conns"), "CONNS 0");
}

TEST(ClientStartTest, RemoteModeStartsWithoutAFabricAndColocatedModeNeedsOne)
{
    RYX_RUN_IN_OWN_NETNS();
    ClientHome home(ClientConf(true));
    EXPECT_EQ(BM_Init(home.Path().c_str(), 1), 0);
    LogCapture log;
    EXPECT_EQ(BM_Init(home.Path().c_str(), 0), -1);
    EXPECT_TRUE(log.HasLineEndingWith("Failed to connect (-1) server."));
    EXPECT_TRUE(log.HasLineEndingWith("Memclient init failed(-1)."));
    // Nothing is linked after the failed start.
    EXPECT_EQ(Attribute(), -99999);
}

// An engine task never calls BM_Exit. Its link must be gone before the rest
// of the process's exit (libfabrpc's unload among it) runs, or the link's
// transport threads run on through it.
TEST(ClientStartTest, ATaskEndingWithoutExitDropsItsLinkAtProcessExit)
{
    RYX_RUN_IN_OWN_NETNS();
    FakeMfIpc fake;
    ASSERT_TRUE(fake.Start(MF_IPC_PORT, {"--fd-socket"}));
    ClientHome home(ClientConf(true));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Registered first, so it runs after the library's exit work.
        std::atexit([] { _exit(BmClientState().local.client.load() == nullptr ? 0 : 3); });
        if (BM_Init(home.Path().c_str(), 0) != 0 || Attribute() != 0) {
            _exit(2);
        }
        std::exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The callers start once, but a second start must not leave the first
// start's link open.
TEST(ClientStartTest, ARepeatedStartReplacesTheLocalLink)
{
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    std::string once = client.Fake().Command("conns");
    ASSERT_NE(once, "CONNS 0");
    ASSERT_EQ(BM_Init(client.Home().c_str(), 0), 0);
    EXPECT_EQ(Attribute(), 0);
    std::string twice;
    for (int i = 0; i < 500 && (twice = client.Fake().Command("conns")) != once; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(twice, once);
}

TEST(ClientLinkTest, ColocatedModeUsesTheLocalLinkForEveryNode)
{
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    LogCapture log;
    EXPECT_EQ(BM_CreateLink(1, "host", "127.0.0.1", 3000, 0), -1);
    EXPECT_TRUE(log.HasLineEndingWith("Mixes deployment, no support create link."));
    EXPECT_EQ(BM_CreateNSSec(5, "", NS.c_str(), 0, TOKEN.c_str()), 0);
    Handle onNode8(MakeRawId(8, 1), NS, TOKEN);
    char out[4];
    EXPECT_EQ(BM_ReadSec(onNode8.Info(), 0, sizeof(out), out, 0), 0);
    ASSERT_TRUE(client.Fake().WaitRequests(2));
    EXPECT_EQ(FieldAt<uint32_t>(client.Fake().Requests()[0], 4), 0U);
    EXPECT_EQ(FieldAt<uint32_t>(client.Fake().Requests()[1], 4), 14U);
}

TEST(ClientLinkTest, RemoteModeLinksOneNodeAtATime)
{
    RYX_RUN_IN_OWN_NETNS();
    FakeMfIpc fake;
    ASSERT_TRUE(fake.Start(3001));
    ClientHome home(ClientConf(true));
    ASSERT_EQ(BM_Init(home.Path().c_str(), 1), 0);
    LogCapture log;
    EXPECT_EQ(BM_CreateLink(1023, "host", "127.0.0.1", 3000, 0), 0);
    EXPECT_EQ(BM_CreateLink(1024, "host", "127.0.0.1", 3000, 0), -99999);
    EXPECT_TRUE(log.HasLineEndingWith("Invalid, nodeId(1024)."));
    EXPECT_EQ(BM_CreateLink(7, nullptr, "127.0.0.1", 3000, 0), -99999);
    EXPECT_EQ(BM_CreateLink(7, "host", "127.000.000.0001", 3000, 0), -99999);
    EXPECT_TRUE(log.HasLineEndingWith("ip(127.000.000.0001)."));
    // A link in place stays, whatever address a repeat names.
    EXPECT_EQ(BM_CreateLink(1023, "other", "127.0.0.9", 5000, 0), 0);
    EXPECT_EQ(fake.Command("conns"), "CONNS 1");

    Handle h(MakeRawId(0, 1), NS, TOKEN);
    BmAffinity affinity{{9, 9}, 1023};
    EXPECT_EQ(BM_AllocSec(h.Info(), 64, 0, &affinity), 0);
    ASSERT_TRUE(fake.WaitRequests(1));
    EXPECT_EQ(FieldAt<uint32_t>(fake.Requests()[0], 272), 1023U);
    // Node 0 (no affinity) and node 8 have no link; the co-located services
    // have no local link to go over.
    EXPECT_EQ(BM_AllocSec(h.Info(), 64, 0, nullptr), -199);
    EXPECT_TRUE(log.HasLineEndingWith("No create link, nodeId(0)."));
    Handle onNode8(MakeRawId(8, 1), NS, TOKEN);
    char out[4];
    EXPECT_EQ(BM_ReadSec(onNode8.Info(), 0, sizeof(out), out, 0), -199);
    EXPECT_TRUE(log.HasLineEndingWith("No create link, nodeId(8)."));
    EXPECT_EQ(BM_CopySec(h.Info(), 0, onNode8.Info(), 0, 4, 0), -99999);
    EXPECT_TRUE(log.HasLineEndingWith("Invalid, nodeId(-1)."));
    EXPECT_EQ(fake.Requests().size(), 1U);
    EXPECT_EQ(BM_Exit(), 0);
}

TEST(ClientLinkTest, ALostOrSlowFabricGives195)
{
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    // A late reply outlasts a short time-out.
    RyxRpcClientSetTimeout(BmClientState().local.client.load(), 300);
    ASSERT_TRUE(client.Fake().Script("reply 16 late 3000"));
    EXPECT_EQ(Attribute(), -195);
    ASSERT_TRUE(client.Fake().Script("reply 16 ok"));
    client.Fake().Process().Kill(SIGKILL);
    EXPECT_EQ(Attribute(), -195);
    Handle h(MakeRawId(0, 1), NS, TOKEN);
    EXPECT_EQ(BM_FreeSec(h.Info(), 0), -195);
}

}  // namespace
