// The adapter instance and its session against the fixture server; every
// case in a process of its own.
#include <algorithm>
#include <thread>
#include <vector>

#include "cluster_test_util.h"
#include "support/audit_capture.h"
#include "support/log_capture.h"
#include "support/run_process.h"

namespace ryx::test {
namespace {

using cluster::ClusterZKAdapter;

// Audit lines are expected to carry the writer's process id in brackets; prefixing a count with
// this matches only records from the current process.
std::string Pid()
{
    return "[" + std::to_string(getpid()) + "]";
}

// GetInstance hands out one shared adapter: the role of the first call sticks, so the later SDK
// request gets the same object, still reporting DAEMON.
TEST(ClusterSession, FirstRoleStaysAndAnUnknownRoleIsRefused)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        auto first = ClusterZKAdapter::GetInstance(cluster::DAEMON);
        auto second = ClusterZKAdapter::GetInstance(cluster::SDK);
        EXPECT_EQ(first.Get(), second.Get());
        EXPECT_EQ(second->Role(), cluster::DAEMON);
    });
    // Role value 2 is neither DAEMON nor SDK; Init refuses it with 1 and logs the raw number
    // appended to the message.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        CaseProcess proc(static_cast<cluster::NodeRole>(2));
        EXPECT_EQ(proc.adapter->ClusterZKAdapterInit(10000), 1u);
        EXPECT_TRUE(log.HasLineEndingWith("] Node role error.2"));
    });
}

// A second Init on an open adapter returns 0 without reconnecting: the zhandle_t pointer is
// unchanged and the connect audit count stays at one.
TEST(ClusterSession, InitOpensOnceAndAudits)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        LogCapture log;
        CaseProcess proc;
        EXPECT_EQ(proc.adapter->ClusterZKAdapterInit(10000), 0u);
        EXPECT_TRUE(log.HasLineEndingWith("] Successfully init zookeeper client, session timeout is: 10000"));
        EXPECT_EQ(audit.Count(Pid() + "[connect][zookeeper][SUCCESS]"), 1u);
        zhandle_t *held = RyxGetZkHandle();
        EXPECT_EQ(proc.adapter->ClusterZKAdapterInit(10000), 0u);
        EXPECT_EQ(RyxGetZkHandle(), held);
        EXPECT_EQ(audit.Count("[connect]"), 1u);
    });
}

// Three separate processes each take away one thing Init needs (the version variable, a reachable
// server, an unsecured setup), and every one makes Init return 1.
TEST(ClusterSession, InitFailures)
{
    RYX_REQUIRE_ZK_SERVER();
    // No RYX_VERSION: no library directory for the whole process.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        CaseProcess proc;
        unsetenv("RYX_VERSION");
        EXPECT_EQ(proc.adapter->ClusterZKAdapterInit(10000), 1u);
        EXPECT_TRUE(log.HasLineEndingWith("] Failed to get ryx lib path"));
        EXPECT_EQ(ClusterZKAdapter::GetRyxLibPath(), "");
    });
    // Nothing serves the port: the client's last line follows the message.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        TestRyxHomeOptions options;
        options.connectTimeout = 1;
        options.libDir = kZkLibDir;
        options.zkHosts = ClosedLoopbackHosts();
        TestRyxHome home(options);
        home.Export();
        common::Configuration::GetInstance(home.ConfPath());
        auto adapter = ClusterZKAdapter::GetInstance(cluster::DAEMON);
        EXPECT_EQ(adapter->ClusterZKAdapterInit(10000), 1u);
        // The client's own threads may replace its last message after the
        // line is written, so only the line's head is fixed.
        const std::string want = "] Failed to connect to zookeeper server, zookeeper get error:";
        auto texts = log.Texts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string &t) {
            return t.find(want) != std::string::npos;
        })) << want;
    });
    // ZooKeeper security on: the secured session is not there yet.
    RYX_CLUSTER_FRESH_PROCESS({
        TestRyxHomeOptions options;
        options.extraConf = {{"ryx.zookeeper.security.enable", "true"}};
        CaseProcess proc(cluster::DAEMON, options);
        EXPECT_EQ(proc.adapter->ClusterZKAdapterInit(10000), 1u);
    });
}

// Before Init, CheckAvailable gives 2000057, the same code Close and MakeDir give once the session
// is closed. After an expiry it gives 2000053 and logs that it will recreate the client. A Close
// followed by Init brings back a working session.
TEST(ClusterSession, AvailabilityAcrossExpiryAndRecreation)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS_NO_LEAK_CHECK({
        LogCapture log;
        CaseProcess proc;
        EXPECT_EQ(proc.adapter->ClusterZKCheckAvailable(), 2000057u);
        ASSERT_EQ(proc.adapter->ClusterZKAdapterInit(10000), 0u);
        EXPECT_EQ(proc.adapter->ClusterZKCheckAvailable(), 0u);
        // A reconnect of ours can take the session back before the twin's
        // close reaches the server; then the session lives on and we try again.
        bool expired = false;
        for (int attempt = 0; attempt < 5 && !expired; ++attempt) {
            // Up to five expiries, each followed by up to ten seconds of polling, so the loop
            // waits at most about fifty seconds before the check below fails.
            ExpireZkSession(RyxGetZkHandle(), proc.hosts);
            expired =
                WaitFor([&] { return proc.adapter->ClusterZKCheckAvailable() == 2000053u; }, std::chrono::seconds(10));
        }
        EXPECT_TRUE(expired);
        EXPECT_TRUE(log.HasLineEndingWith(
            "] Failed to connect to ZK server, client session expired, ret is: -9, try to recreate the ZK client"));
        EXPECT_EQ(proc.adapter->ClusterZKClose(), 0u);
        EXPECT_EQ(proc.adapter->ClusterZKAdapterInit(10000), 0u);
        EXPECT_EQ(proc.adapter->ClusterZKCheckAvailable(), 0u);
    });
}

// MakeDir creates the three-level /meta/election/follower_info path; calling it again on existing
// nodes returns 0 and adds no audit line. Close succeeds once and logs; a second Close, and
// MakeDir after it, return 2000057.
TEST(ClusterSession, MakeDirThenCloseTwice)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        LogCapture log;
        CaseProcess proc;
        ASSERT_EQ(proc.adapter->ClusterZKAdapterInit(10000), 0u);
        EXPECT_EQ(proc.adapter->ClusterZKMakeDir(), 0u);
        ZkRawClient raw(proc.hosts);
        for (const auto &path : {"/meta", "/meta/election", "/meta/election/follower_info"}) {
            EXPECT_TRUE(raw.Exists(path)) << path;
        }
        size_t records = audit.Lines().size();
        EXPECT_EQ(proc.adapter->ClusterZKMakeDir(), 0u);
        EXPECT_EQ(audit.Lines().size(), records);
        EXPECT_EQ(proc.adapter->ClusterZKClose(), 0u);
        EXPECT_TRUE(log.HasLineEndingWith("] Cluster Adapter close ZK Client successfully"));
        EXPECT_EQ(proc.adapter->ClusterZKClose(), 2000057u);
        EXPECT_EQ(proc.adapter->ClusterZKMakeDir(), 2000057u);
    });
}

// No server is needed, since only the process-wide MetaNodeInfo is touched. Eight threads race for
// its first creation and every one must get the same object, which starts as LOOKING and not
// ready, with no leader and an empty status map.
TEST(ClusterSession, MetaNodeInfoIsOneRecordFromManyThreads)
{
    RYX_CLUSTER_FRESH_PROCESS({
        std::vector<common::MetaNodeInfo *> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            // Each thread writes only its own slot, so the vector needs no lock; i is captured by
            // value for that reason.
            threads.emplace_back([&seen, i] { seen[i] = common::MetaNodeInfo::GetInstance().Get(); });
        }
        for (auto &t : threads) {
            t.join();
        }
        auto meta = common::MetaNodeInfo::GetInstance();
        for (auto *p : seen) {
            EXPECT_EQ(p, meta.Get());
        }
        EXPECT_EQ(meta->mRole.load(), common::LOOKING);
        EXPECT_EQ(meta->mServiceReady.load(), 0);
        EXPECT_TRUE(meta->mLeaderIp.empty());
        EXPECT_TRUE(meta->mNodeStatusMap.empty());
    });
}

// NodeAcl(false) returns the client library's own open ACL object, checked by address.
// NodeAcl(true) returns two entries in this order: scheme auth with an empty id, then world
// anyone. Their perms 0x1f (31) and 1 equal kPermAll and kPermRead as named in the status manager
// tests.
TEST(ClusterSession, AclFollowsZooKeeperSecurity)
{
    const ACL_vector *open = ClusterZKAdapter::NodeAcl(false);
    EXPECT_EQ(open, &ZOO_OPEN_ACL_UNSAFE);
    const ACL_vector *restricted = ClusterZKAdapter::NodeAcl(true);
    ASSERT_EQ(restricted->count, 2);
    struct Want {
        int32_t perms;
        std::string scheme;
        std::string id;
    };
    const Want want[] = {{0x1f, "auth", ""}, {1, "world", "anyone"}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(restricted->data[i].perms, want[i].perms);
        EXPECT_EQ(std::string(restricted->data[i].id.scheme), want[i].scheme);
        EXPECT_EQ(std::string(restricted->data[i].id.id), want[i].id);
    }
}

// Two library images in one process share the session: the first close
// closes it, the second only forgets its copy; a process that ends while
// both hold it ends cleanly.
TEST(ClusterSession, TwoImagesShareOneSession)
{
    RYX_REQUIRE_ZK_SERVER();
    TestRyxHomeOptions options;
    options.libDir = kZkLibDir;
    options.zkHosts = CaseHosts();
    TestRyxHome home(options);
    // The child gets the parent's environment minus any RYX_HOME, RYX_VERSION and RYX_BINARY_TYPE
    // entries, then the test home's entries, so any value for those three names can come only from
    // home.Env().
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string item = *e;
        // rfind with position 0 matches only at the start, so this is a prefix test on NAME= and
        // keeps entries that merely contain it further in.
        if (item.rfind("RYX_HOME=", 0) != 0 && item.rfind("RYX_VERSION=", 0) != 0 &&
            item.rfind("RYX_BINARY_TYPE=", 0) != 0) {
            env.push_back(item);
        }
    }
    for (const auto &item : home.Env()) {
        env.push_back(item);
    }
    // In "close" mode the close results are checked; in "exit" mode the child ends while both
    // images still hold the session, and only its exit status and output are checked.
    for (const std::string mode : {"close", "exit"}) {
        auto run =
            RunProcess({RYX_CLUSTER_TWO_IMAGES, RYX_CLUSTER_IMAGE_A, RYX_CLUSTER_IMAGE_B, home.ConfPath(), mode}, env);
        EXPECT_EQ(run.status, 0) << mode << "\n" << run.out;
        // Both opens return 0 and both images report the same non-null handle.
        EXPECT_NE(run.out.find("OPEN 0 0\nSAME 1\n"), std::string::npos) << run.out;
        if (mode == "close") {
            // The first close returns 0 and clears the process-wide handle; the second image's
            // close still returns 0.
            EXPECT_NE(run.out.find("CLOSE 0 1 0\n"), std::string::npos) << run.out;
        }
        // Any sanitizer report in the child's captured output fails that mode.
        EXPECT_EQ(run.out.find("Sanitizer"), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace ryx::test
