// The memory fabric's view: a separately loaded object that links libzkglue
// shares the process's one session and follows it when it is re-created.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/audit_capture.h"
#include "support/log_capture.h"
#include "support/zk_test_env.h"
#include "zk_test_util.h"

namespace ryx::test {
namespace {

using TakeHandleFn = zhandle_t *(*)();
using CreateEphemeralFn = int (*)(const char *, const char *, int);

// Drives the separately loaded object only through its two exported functions, so each handle it
// reports comes from the libzkglue state it links, not from this test's own calls.
TEST(ZkFabric, SharesTheProcessSession)
{
    RYX_REQUIRE_ZK_SERVER();
    AuditCapture audit;
    LogCapture capture;
    // RTLD_NOW makes an unresolved symbol fail here, with dlerror's text in the assertion message,
    // rather than at the first call into the object.
    void *fabric = dlopen(RYX_ZK_FABRIC_STANDIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fabric, nullptr) << dlerror();
    auto take = reinterpret_cast<TakeHandleFn>(dlsym(fabric, "FabricTakeHandle"));
    auto create = reinterpret_cast<CreateEphemeralFn>(dlsym(fabric, "FabricCreateEphemeral"));
    ASSERT_NE(take, nullptr);
    ASSERT_NE(create, nullptr);

    // Two calls before any session exists: each one logs and audits on its own, so both counts
    // below must be exactly 2.
    EXPECT_EQ(take(), nullptr);
    EXPECT_EQ(take(), nullptr);
    size_t notConnected = 0;
    for (const auto &t : capture.Texts()) {
        notConnected += t.find("] Ryx has not connect to zookeeper server before") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(notConnected, 2u);
    EXPECT_EQ(audit.Count("[zookeeper][RyxGetZkHandle][ZkHandle][failed]"), 2u);

    PlainParams p;
    ASSERT_EQ(RyxZookeeperInit(ZkHosts().c_str(), 4000, &p.auth, &p.conf, kZkFixtureDir), 0);
    zhandle_t *zh = RyxGetZkHandle();
    EXPECT_EQ(take(), zh);
    const std::string path = "/ryx_zkglue_" + std::to_string(getpid()) + "_fabric";
    // The length 6 is that of "fabric"; the node written through the object is read back below
    // through the test's own binding, which only works if both use one session.
    ASSERT_EQ(create(path.c_str(), "fabric", 6), 0);
    char buf[16] = {0};
    int len = sizeof(buf);
    // len goes in as the buffer size, 16, and comes back as the number of bytes read, 6 here.
    ASSERT_EQ(DoDlZooGet(zh, path.c_str(), 0, buf, &len, nullptr), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "fabric");

    // The client stays loaded under a live session.
    EXPECT_EQ(ZkMtDlClose(), -1);
    EXPECT_NE(g_handleZkMt, nullptr);
    EXPECT_EQ(DoDlZooExists(zh, path.c_str(), 0, nullptr), 0);

    // The daemon re-creates the session; the fabric follows it.
    RyxRemoveZkHandle();
    EXPECT_EQ(DoDlZookeeperClose(zh), 0);
    ASSERT_EQ(RyxZookeeperInit(ZkHosts().c_str(), 4000, &p.auth, &p.conf, kZkFixtureDir), 0);
    zhandle_t *renewed = RyxGetZkHandle();
    ASSERT_NE(renewed, nullptr);
    EXPECT_EQ(take(), renewed);
    // -101 is ZooKeeper's ZNONODE: the ephemeral node ended with the closed session, so the
    // renewed one no longer finds it.
    EXPECT_EQ(DoDlZooExists(renewed, path.c_str(), 0, nullptr), -101);
    RyxRemoveZkHandle();
    EXPECT_EQ(DoDlZookeeperClose(renewed), 0);
    dlclose(fabric);
}

}  // namespace
}  // namespace ryx::test
