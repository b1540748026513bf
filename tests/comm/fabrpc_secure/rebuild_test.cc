// Worker rebuilds of the network stacks driven by the process's health
// monitor. Each case needs a process of its own (CTest runs them so): the
// monitor and the stacks are process-wide.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "call_support.h"
#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/health.h"
#include "loopback_env.h"
#include "support/log_capture.h"

namespace ryx::rpc {
namespace {

// Event codes passed to the fake verbs library's push function, for the port going active, the
// port failing and the device failing.
constexpr int PORT_ACTIVE = 9;
constexpr int PORT_ERROR = 10;
constexpr int DEVICE_FATAL = 8;

using PushFn = int (*)(const char *, int, int);

// This is the process-wide IB check kept by the health monitor; the tests read NetActive and
// GetVersion from it and bump mVersion directly.
IBCheck &Check()
{
    return Global::GetHealth()->GetIBCheck();
}

// Exclusive stacks: a shared one would hand back the first connection.
std::map<std::string, std::string> Exclusive()
{
    return {{"netstack.exclusive.enable", "yes"}};
}

// A request that reached workers being replaced gets no answer: bounded wait.
bool CallOnce(Client &client, int marker)
{
    // The context's timeout caps the call at 3 s, so a call on a stack that is being replaced
    // fails instead of waiting forever.
    constexpr int64_t CALL_LIMIT_MS = 3000;
    ClientContext ctx;
    ctx.mTimeout = CALL_LIMIT_MS;
    return test::EchoOnce(client, ctx, test::Payload(64, marker), test::ECHO_ID);
}

// Starts the monitor on the fake device, then gives UCX the loopback again.
PushFn StartMonitorOnFakeDevice()
{
    // With UCX_TLS set to tcp the monitor won't start (see TcpOnlyLeavesTheCheckOff), so the
    // variable is cleared; the fake device is named only while Start runs.
    unsetenv("UCX_TLS");
    setenv("UCX_NET_DEVICES", "fake1:1", 1);
    bool started = Global::GetHealth()->Start();
    setenv("UCX_NET_DEVICES", "lo", 1);
    // RTLD_NOLOAD returns a handle only if libibverbs is already loaded, and fake_ibv_push_event
    // exists only in the fake library; null means one of these failed.
    void *handle = dlopen("libibverbs.so", RTLD_NOW | RTLD_NOLOAD);
    if (!started || handle == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<PushFn>(dlsym(handle, "fake_ibv_push_event"));
}

TEST(StackRebuild, TcpOnlyLeavesTheCheckOff)
{
    setenv("UCX_TLS", "tcp", 1);
    test::LogCapture capture;
    // Start refuses, and the check keeps its defaults: network active, version 0.
    EXPECT_FALSE(Global::GetHealth()->Start());
    EXPECT_TRUE(Check().NetActive());
    EXPECT_EQ(Check().GetVersion(), 0u);
    EXPECT_TRUE(capture.HasLineEndingWith("UCX_TLS don't enable RC transport"));
}

TEST(StackRebuild, PortEventsStopAndRebuildConnections)
{
    PushFn push = StartMonitorOnFakeDevice();
    ASSERT_NE(push, nullptr) << "fake verbs library not first on LD_LIBRARY_PATH";
    test::InProcessServer server;
    ASSERT_TRUE(server.Start());
    Client old("127.0.0.1", server.Port());
    ASSERT_TRUE(old.Connect());
    ASSERT_TRUE(CallOnce(old, 1));

    // A port error makes the network inactive, and while it stays inactive a new exclusive
    // connection is refused.
    ASSERT_EQ(push("fake1", PORT_ERROR, 1), 0);
    ASSERT_TRUE(test::WaitUntil([]() { return !Check().NetActive(); }));
    Client refused("127.0.0.1", server.Port(), Exclusive());
    EXPECT_FALSE(refused.Connect());

    ASSERT_EQ(push("fake1", PORT_ACTIVE, 1), 0);
    // With the port active again, the version goes up to 1.
    ASSERT_TRUE(test::WaitUntil([]() { return Check().NetActive() && Check().GetVersion() == 1; }));
    // The next accepted connection rebuilds the server's workers.
    Client fresh("127.0.0.1", server.Port(), Exclusive());
    ASSERT_TRUE(fresh.Connect());
    EXPECT_TRUE(CallOnce(fresh, 2));
    ClientContext ctx;
    // The rebuild tears down the old client's connection, so its calls end with
    // RYX_RPC_UNCONNECTED.
    EXPECT_TRUE(test::WaitUntil([&]() { return !test::EchoOnce(old, ctx, "old", test::ECHO_ID); }));
    EXPECT_EQ(ctx.mStatus, RYX_RPC_UNCONNECTED);

    ASSERT_EQ(push("fake1", DEVICE_FATAL, 1), 0);
    ASSERT_TRUE(test::WaitUntil([]() { return !Check().NetActive(); }));
}

TEST(StackRebuild, VersionAddOnTcpRebuilds)
{
    setenv("UCX_TLS", "tcp", 1);
    test::InProcessServer server;
    ASSERT_TRUE(server.Start());
    Client old("127.0.0.1", server.Port());
    ASSERT_TRUE(old.Connect());
    ASSERT_TRUE(CallOnce(old, 1));
    // What the daemon does to force a rebuild.
    Check().mVersion.fetch_add(1);
    // The next exclusive connection sees the new version and rebuilds, as it does after a port
    // event.
    Client fresh("127.0.0.1", server.Port(), Exclusive());
    ASSERT_TRUE(fresh.Connect());
    EXPECT_TRUE(CallOnce(fresh, 2));
    ClientContext ctx;
    EXPECT_TRUE(test::WaitUntil([&]() { return !test::EchoOnce(old, ctx, "old", test::ECHO_ID); }));
    EXPECT_EQ(ctx.mStatus, RYX_RPC_UNCONNECTED);
}

TEST(StackRebuild, ConnectsDuringRepeatedRebuilds)
{
    setenv("UCX_TLS", "tcp", 1);
    test::InProcessServer server;
    ASSERT_TRUE(server.Start());
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    // Two threads connect up to four times each while the version is bumped five times, 50 ms
    // apart; each call's result is ignored because it may reach workers that are being replaced.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 4 && !stop.load(); ++i) {
                Client client("127.0.0.1", server.Port(), Exclusive());
                if (client.Connect()) {
                    connected++;
                    CallOnce(client, t * 100 + i);
                }
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        Check().mVersion.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (auto &thread : threads) {
        thread.join();
    }
    // At least one connect must have succeeded, and once the bumps stop a fresh connection must
    // serve a call.
    EXPECT_GT(connected.load(), 0);
    Client last("127.0.0.1", server.Port(), Exclusive());
    ASSERT_TRUE(last.Connect());
    EXPECT_TRUE(CallOnce(last, 999));
}

}  // namespace
}  // namespace ryx::rpc
