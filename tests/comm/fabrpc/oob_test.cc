// The out-of-band channel between real processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>

#include "call_support.h"
#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/event_manager.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

using rpc::OOBConnection;
using rpc::TCPServer;

// Returns the process-wide event manager after making sure it runs, so the servers and clients
// below share one started manager; a failed start is recorded but the pointer is still returned.
rpc::EventManager *StartedManager()
{
    rpc::EventManager *manager = rpc::Global::GetEventManager();
    EXPECT_TRUE(manager->EnsureStarted());
    return manager;
}

// Answers "ping" with "pong" and remembers what it accepted.
struct PongHandler {
    // Guards accepted, which the handler fills on the server's side while the test thread reads it
    // through Count.
    std::mutex mutex;
    std::vector<std::shared_ptr<OOBConnection>> accepted;
    // Atomic because the error callback bumps it on another thread while the test thread polls it.
    std::atomic<int> linkErrors{0};

    // Accepts a connection only after it reads exactly four bytes and writes "pong" back; on a
    // short read or write it returns false and the connection is not kept.
    bool operator()(std::shared_ptr<OOBConnection> conn)
    {
        char ping[4] = {0};
        if (conn->Recv(ping, 4) != 4 || conn->Send("pong", 4) != 4) {
            return false;
        }
        // Installed only after the ping and pong succeed; it captures this, so the handler must
        // outlive the connections, which holds here because each test declares it before the
        // server.
        conn->SetConnErrHandler([this]() { linkErrors++; });
        std::lock_guard<std::mutex> guard(mutex);
        accepted.push_back(conn);
        return true;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return accepted.size();
    }
};

TEST(FabrpcOob, HeaderPeerBytesAndLinkError)
{
    PongHandler handler;
    // The server gets the handler through a lambda that captures it by reference, so the
    // connections it accepts stay in handler.accepted and the test can inspect them.
    uint16_t port = FreePort();
    TCPServer server(
        "127.0.0.1", port, [&](std::shared_ptr<OOBConnection> c) { return handler(c); }, StartedManager());
    ASSERT_TRUE(server.Start());
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"oob-client", std::to_string(port), "18"}));
    ASSERT_TRUE(WaitUntil([&]() { return handler.Count() == 1; }));
    // The peer was told 18 as its header value, so this checks that the server records the header
    // the peer actually sent.
    EXPECT_EQ(handler.accepted[0]->mHeader, 18);
    EXPECT_EQ(handler.accepted[0]->mIp, "127.0.0.1");
    // SIGKILL gives the peer no chance to close the socket politely; the server has to notice the
    // broken link on its own.
    peer.Kill(SIGKILL);
    ASSERT_TRUE(WaitUntil([&]() { return handler.linkErrors.load() > 0; }));
    // The extra wait gives a second error report time to show up, so the check below shows the
    // callback fires once per broken link, not repeatedly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(handler.linkErrors.load(), 1);
}

TEST(FabrpcOob, RefusedConnectRetriesThenFails)
{
    // Captures log lines so the retry messages can be counted afterwards.
    LogCapture capture(2, false);
    std::vector<uint32_t> sleeps;
    // Replaces the real retry sleep with a recorder, so the test sees the back-off sequence
    // without waiting through it.
    rpc::OobSetRetrySleep([&](uint32_t s) { sleeps.push_back(s); });
    uint16_t port = FreePort();
    rpc::TCPClient client("127.0.0.1", port, StartedManager());
    EXPECT_EQ(client.Connect(), nullptr);
    // Removed right after Connect because the hook holds sleeps by reference and must not outlive
    // this test.
    rpc::OobSetRetrySleep(nullptr);
    // Three sleeps of 1, 2 and 4 mean the client tried four times before giving up, which matches
    // the four "Trying to connect" lines counted below.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{1, 2, 4}));
    int attempts = 0;
    bool failed = false;
    std::string prefix = "Failed to connect to 127.0.0.1:" + std::to_string(port) + ", Connection refused, cost ";
    for (const auto &t : capture.Texts()) {
        attempts += t.find("Trying to connect to 127.0.0.1:" + std::to_string(port)) != std::string::npos ? 1 : 0;
        auto at = t.find(prefix);
        // The cost figure varies from run to run, so only the fixed prefix and the trailing " ms"
        // are matched.
        failed = failed || (at != std::string::npos && t.size() > 3 && t.compare(t.size() - 3, 3, " ms") == 0);
    }
    EXPECT_EQ(attempts, 4);
    EXPECT_TRUE(failed);
}

TEST(FabrpcOob, AcceptSurvivesDescriptorExhaustion)
{
    LogCapture capture(2, false);
    PongHandler handler;
    uint16_t port = FreePort();
    TCPServer server(
        "127.0.0.1", port, [&](std::shared_ptr<OOBConnection> c) { return handler(c); }, StartedManager());
    ASSERT_TRUE(server.Start());
    // The peer connects 300 ms after READY; by then this process has no free
    // descriptor. Nothing here starts threads or pipes meanwhile: the
    // sanitizers need descriptors of their own for some checks.
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"oob-client", std::to_string(port), "16", "300"}));
    // The original limit is saved so it can be restored once the accept failure has been seen.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    rlimit lowered = saved;
    // A soft limit of 256 lets the loop below use up every descriptor with only a few hundred
    // opens.
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Opens /dev/null until open fails, which leaves this process, and so the server inside it,
    // with no free descriptor when the peer connects.
    while (true) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) {
            break;
        }
        fillers.push_back(fd);
    }
    bool refused =
        WaitUntil([&]() { return AnyLineContains(capture, "Failed to accept on 127.0.0.1:" + std::to_string(port)); });
    // The filler descriptors are released and the limit restored before the checks, so an early
    // EXPECT failure cannot leave the process starved of descriptors.
    for (int fd : fillers) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(refused);
    // Once descriptors are free again, the same pending peer must still be accepted and answered,
    // which shows the failed accept did not stop the listener.
    EXPECT_TRUE(WaitUntil([&]() { return handler.Count() == 1; }));
}

TEST(FabrpcOob, SilentPeerDoesNotBlockOthersAndIsDropped)
{
    LogCapture capture(2, false);
    InProcessServer server;
    ASSERT_TRUE(server.Start());
    PeerProcess silent;
    // The silent peer connects and never sends its header, so one set-up stays open on the server.
    ASSERT_TRUE(silent.Start({"silent", std::to_string(server.Port())}));
    auto start = std::chrono::steady_clock::now();
    rpc::Client client("127.0.0.1", server.Port());
    ASSERT_TRUE(client.Connect());
    rpc::ClientContext ctx;
    ctx.mTimeout = 10000;
    // A real client has to finish a call while the silent set-up is still pending, and within
    // SETUP_IO_LIMIT_S, so the silent one cannot hold up the others until its deadline.
    EXPECT_TRUE(EchoOnce(client, ctx, "not blocked"));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              rpc::SETUP_IO_LIMIT_S * 1000);
    // The silent set-up then has to be dropped with the header-read message; the wait allows five
    // seconds beyond the set-up limit.
    EXPECT_TRUE(WaitUntil(
        [&]() {
            return AnyLineContains(capture, "Failed to read connection header before shakehands from 127.0.0.1:");
        },
        rpc::SETUP_IO_LIMIT_S * 1000 + 5000));
}

}  // namespace
}  // namespace ryx::test
