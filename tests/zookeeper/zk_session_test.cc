// Plain sessions against the standalone server: connection, the wrappers and
// watchers, waits on a port nobody serves, re-creation and expiry.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/audit_capture.h"
#include "support/log_capture.h"
#include "support/zk_test_env.h"
#include "zk_test_util.h"

namespace ryx::test {
namespace {

// Receive timeout in milliseconds, passed to RyxZookeeperInit.
constexpr int kRecvTimeoutMs = 4000;
// For a session that must outlast a loaded machine's stalls: one of 4 s can
// expire between connecting and its first call.
constexpr int kLongRecvTimeoutMs = 30000;
// Rounds of one second a loaded machine may need to connect; a connected
// session ends them at once.
constexpr int kLongConnectRounds = 30;
// ZooKeeper client return codes: no node, node exists and invalid state.
constexpr int ZNONODE_RC = -101;
constexpr int ZNODEEXISTS_RC = -110;
constexpr int ZINVALIDSTATE_RC = -9;
// Audit line written once for each failed RyxZookeeperInit.
const std::string kInitAudit = "[zookeeper][RyxZookeeperInit][ZookeeperInit][failed]";

// Adding the process id and test name keeps nodes from different runs and tests apart, for example
// "/ryx_zkglue_4242_WrappersReachTheServer" for pid 4242.
std::string UniquePath()
{
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    return "/ryx_zkglue_" + std::to_string(getpid()) + "_" + info->name();
}

// connectTimeout counts one-second connect rounds; RyxZookeeperInit returns 0 once connected and
// -1 when the rounds run out.
int OpenPlain(const std::string &hosts, int connectTimeout = 5, int recvTimeout = kRecvTimeoutMs)
{
    PlainParams p(connectTimeout);
    return RyxZookeeperInit(hosts.c_str(), recvTimeout, &p.auth, &p.conf, kZkFixtureDir);
}

// The cluster adapter's way of dropping a session: forget it, then close it.
void RemoveAndClose()
{
    zhandle_t *zh = RyxGetZkHandle();
    RyxRemoveZkHandle();
    if (zh != nullptr) {
        EXPECT_EQ(DoDlZookeeperClose(zh), 0);
    }
}

size_t CountEndingWith(LogCapture &capture, const std::string &text)
{
    size_t n = 0;
    for (const auto &t : capture.Texts()) {
        // The length test comes first, so compare never gets a start position past the end of a
        // shorter line.
        n += t.size() >= text.size() && t.compare(t.size() - text.size(), text.size(), text) == 0 ? 1 : 0;
    }
    return n;
}

// Returns "" on any error and when the node has no data, for which len comes back as -1.
std::string GetData(zhandle_t *zh, const std::string &path, int *rc)
{
    char buf[64] = {0};
    // In: the buffer size; out: the number of bytes copied.
    int len = sizeof(buf);
    *rc = DoDlZooGet(zh, path.c_str(), 0, buf, &len, nullptr);
    return *rc == 0 && len >= 0 ? std::string(buf, static_cast<size_t>(len)) : std::string();
}

// Events delivered to a watcher of its own.
struct OwnWatcher {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> events;

    // Runs on the client library's thread, so events is appended to under the lock.
    static void Fn(zhandle_t *, int type, int, const char *path, void *ctx)
    {
        auto *self = static_cast<OwnWatcher *>(ctx);
        std::lock_guard<std::mutex> guard(self->lock);
        self->events.emplace_back(type, path != nullptr ? path : "");
    }
    // Repeatedly checks under the lock, through WaitFor, whether an event of this type and path
    // has arrived.
    bool Saw(int type, const std::string &path)
    {
        return WaitFor([&] {
            std::lock_guard<std::mutex> guard(lock);
            for (const auto &e : events) {
                if (e.first == type && e.second == path) {
                    return true;
                }
            }
            return false;
        });
    }
};

TEST(ZkSession, PlainSessionConnects)
{
    RYX_REQUIRE_ZK_SERVER();
    AuditCapture audit;
    LogCapture capture;
    // A file keytab set beforehand must be replaced by the binding's in-memory name, even for a
    // plain session.
    setenv("KRB5_KTNAME", "FILE:/etc/krb5.keytab", 1);
    ASSERT_EQ(OpenPlain(ZkHosts()), 0);
    zhandle_t *zh = RyxGetZkHandle();
    ASSERT_NE(zh, nullptr);
    // A successful set-up writes no audit line.
    EXPECT_EQ(audit.Lines().size(), 0u);
    EXPECT_STREQ(getenv("KRB5_KTNAME"), "MEMORY:RYXSecurityKTName");

    // The connected log line includes the session's receive timeout as reported by the client.
    std::string connected = "Has connected to zookeeper server. session: " + std::to_string(DoDlZoRecvTimeout(zh));
    auto texts = capture.Texts();
    // Each index starts at texts.size(), which means not found.
    size_t event = texts.size(), done = texts.size();
    for (size_t i = 0; i < texts.size(); ++i) {
        // Keeps the first session event in state 3, the client's connected state.
        if (event == texts.size() && texts[i].find("] ZOO_SESSION_EVENT, path: , state: 3") != std::string::npos) {
            event = i;
        }
        if (texts[i].find("] " + connected) != std::string::npos) {
            done = i;
        }
    }
    ASSERT_LT(event, texts.size());
    ASSERT_LT(done, texts.size());
    // The watcher's connected event must be logged before the set-up's own connected message.
    EXPECT_LT(event, done);

    // A second set-up adopts the connected session.
    ASSERT_EQ(OpenPlain(ZkHosts()), 0);
    EXPECT_EQ(RyxGetZkHandle(), zh);
    RemoveAndClose();
}

TEST(ZkSession, WrappersReachTheServer)
{
    RYX_REQUIRE_ZK_SERVER();
    LogCapture capture;
    ASSERT_EQ(OpenPlain(ZkHosts()), 0);
    zhandle_t *zh = RyxGetZkHandle();
    const std::string base = UniquePath();
    const std::string node = base + "/n";
    // A node without data: a null buffer with length -1.
    ASSERT_EQ(DoDlZooCreate(zh, base.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0), 0);
    ASSERT_EQ(DoDlZooCreate(zh, node.c_str(), "v1", 2, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0), 0);
    // Creating an existing node again gives ZNODEEXISTS.
    EXPECT_EQ(DoDlZooCreate(zh, node.c_str(), "v1", 2, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0), ZNODEEXISTS_RC);
    struct Stat stat {};
    EXPECT_EQ(DoDlZooExists(zh, node.c_str(), 0, &stat), 0);
    EXPECT_EQ(stat.dataLength, 2);
    int rc = 0;
    EXPECT_EQ(GetData(zh, node, &rc), "v1");
    EXPECT_EQ(DoDlZooSet(zh, node.c_str(), "v22", 3, -1), 0);
    EXPECT_EQ(GetData(zh, node, &rc), "v22");
    GetData(zh, base + "/missing", &rc);
    EXPECT_EQ(rc, ZNONODE_RC);

    char created[128] = {0};
    const std::string prefix = base + "/e-";
    // Ephemeral and sequential: the server appends a ten-digit counter and writes the full name
    // into created.
    ASSERT_EQ(DoDlZooCreate(zh, prefix.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL | ZOO_SEQUENCE,
                            created, sizeof(created)),
              0);
    // The counter comes from the parent's child changes: base already got "/n", so this name ends
    // in 0000000001.
    EXPECT_EQ(std::string(created), prefix + "0000000001");

    String_vector children{};
    ASSERT_EQ(DoDlZooGetChildren(zh, base.c_str(), 0, &children), 0);
    // The two children are "n" and the sequential "e-0000000001".
    EXPECT_EQ(children.count, 2);
    EXPECT_EQ(DoDlDeallocateStringVector(&children), 0);

    // The W variants report to their own watcher.
    OwnWatcher own;
    const std::string watched = base + "/w";
    // The node is absent, so this returns ZNONODE yet still leaves a watch that fires on creation.
    EXPECT_EQ(DoDlZooWexists(zh, watched.c_str(), OwnWatcher::Fn, &own, nullptr), ZNONODE_RC);
    ASSERT_EQ(DoDlZooCreate(zh, watched.c_str(), "w", 1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0), 0);
    EXPECT_TRUE(own.Saw(ZOO_CREATED_EVENT, watched));
    char buf[16];
    int len = sizeof(buf);
    ASSERT_EQ(DoDlZooWget(zh, watched.c_str(), OwnWatcher::Fn, &own, buf, &len, nullptr), 0);
    ASSERT_EQ(DoDlZooSet(zh, watched.c_str(), "x", 1, -1), 0);
    EXPECT_TRUE(own.Saw(ZOO_CHANGED_EVENT, watched));
    String_vector watchedChildren{};
    ASSERT_EQ(DoDlZooWgetChildren(zh, watched.c_str(), OwnWatcher::Fn, &own, &watchedChildren), 0);
    EXPECT_EQ(DoDlDeallocateStringVector(&watchedChildren), 0);
    ASSERT_EQ(DoDlZooCreate(zh, (watched + "/c").c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0), 0);
    EXPECT_TRUE(own.Saw(ZOO_CHILD_EVENT, watched));
    // Events for a W-variant watch go only to its own watcher, never to the global watcher's log.
    EXPECT_FALSE(capture.HasLineEndingWith("ZOO_CREATED_EVENT, path: " + watched));

    // A plain watch flag reports to the session's global watcher.
    const std::string other = base + "/x";
    // arm sets a one-shot watch with flag 1, fire makes the change, and line is what the global
    // watcher must log.
    struct Case {
        std::function<void()> arm, fire;
        std::string line;
    };
    String_vector armed{};
    const Case cases[] = {
        {[&] { GetData(zh, node, &rc), (void)DoDlZooGet(zh, node.c_str(), 1, buf, &len, nullptr); },
         [&] { EXPECT_EQ(DoDlZooSet(zh, node.c_str(), "v3", 2, -1), 0); }, "ZOO_CHANGED_EVENT, path: " + node},
        {[&] { EXPECT_EQ(DoDlZooGetChildren(zh, node.c_str(), 1, &armed), 0); },
         [&] {
             EXPECT_EQ(DoDlZooCreate(zh, (node + "/c").c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0), 0);
         },
         "ZOO_CHILD_EVENT, path: " + node},
        {[&] { EXPECT_EQ(DoDlZooExists(zh, other.c_str(), 1, nullptr), ZNONODE_RC); },
         [&] { EXPECT_EQ(DoDlZooCreate(zh, other.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0), 0); },
         "ZOO_CREATED_EVENT, path: " + other},
        {[&] { EXPECT_EQ(DoDlZooExists(zh, other.c_str(), 1, nullptr), 0); },
         [&] { EXPECT_EQ(DoDlZooDelete(zh, other.c_str(), -1), 0); }, "ZOO_DELETED_EVENT, path: " + other},
    };
    for (const auto &c : cases) {
        // Reset before every case, as each get overwrites len.
        len = sizeof(buf);
        c.arm();
        c.fire();
        EXPECT_TRUE(WaitFor([&] { return capture.HasLineEndingWith(c.line); })) << c.line;
    }
    EXPECT_EQ(DoDlDeallocateStringVector(&armed), 0);

    // Children are deleted before their parents and base last; the ephemeral node goes explicitly,
    // before the session closes.
    for (const auto &p : {watched + "/c", watched, node + "/c", node, std::string(created), base}) {
        EXPECT_EQ(DoDlZooDelete(zh, p.c_str(), -1), 0) << p;
    }
    RemoveAndClose();
}

// An ephemeral node is removed when its session closes, so a new session must get ZNONODE for it.
TEST(ZkSession, NewSessionNoLongerSeesTheEphemeralNode)
{
    RYX_REQUIRE_ZK_SERVER();
    ASSERT_EQ(OpenPlain(ZkHosts()), 0);
    const std::string path = UniquePath();
    ASSERT_EQ(DoDlZooCreate(RyxGetZkHandle(), path.c_str(), "e", 1, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0),
              0);
    RemoveAndClose();
    // After RemoveAndClose no handle is registered.
    EXPECT_EQ(RyxGetZkHandle(), nullptr);
    ASSERT_EQ(OpenPlain(ZkHosts()), 0);
    EXPECT_EQ(DoDlZooExists(RyxGetZkHandle(), path.c_str(), 0, nullptr), ZNONODE_RC);
    RemoveAndClose();
}

TEST(ZkSessionWait, UnservedPortFailsAfterItsRoundsAndKeepsTheSession)
{
    // The port is closed on purpose, so no session can connect.
    RYX_REQUIRE_ZK_SERVER();  // the client library is Debian's; the port is closed on purpose
    AuditCapture audit;
    LogCapture capture;
    // Readers of the last message race the client's threads replacing it.
    std::atomic<bool> stop{false};
    std::atomic<size_t> seen{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string copy = RyxZookeeperGetLastMessage();
            seen.store(copy.size());
        }
    });
    const std::string hosts = ClosedLoopbackHosts();
    auto start = std::chrono::steady_clock::now();
    // Two rounds: the call fails after at least 2 s, logging "Trying to connect" twice and one
    // audit line.
    EXPECT_EQ(OpenPlain(hosts, 2), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(CountEndingWith(capture, "Trying to connect zk server ..."), 2u);
    EXPECT_TRUE(capture.HasLineEndingWith("Failed to connect to zookeeper after <2s> retry"));
    EXPECT_EQ(audit.Count(kInitAudit), 1u);
    // The failed set-up still keeps its unconnected handle.
    zhandle_t *zh = RyxGetZkHandle();
    ASSERT_NE(zh, nullptr);
    // The client's own error line about the refused connection.
    EXPECT_NE(std::string(RyxZookeeperGetLastMessage()).find(hosts), std::string::npos) << RyxZookeeperGetLastMessage();

    // The kept session is adopted, not replaced, and still has to connect.
    EXPECT_EQ(OpenPlain(hosts, 0), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("Failed to connect to zookeeper after <0s> retry"));
    EXPECT_EQ(RyxGetZkHandle(), zh);
    EXPECT_EQ(audit.Count(kInitAudit), 2u);
    stop.store(true);
    reader.join();
    RemoveAndClose();
}

// A connected session's state must not carry over, so a new session to a closed port still fails
// after its round.
TEST(ZkSessionWait, NewSessionDoesNotInheritTheConnectedState)
{
    RYX_REQUIRE_ZK_SERVER();
    LogCapture capture;
    ASSERT_EQ(OpenPlain(ZkHosts()), 0);
    RemoveAndClose();
    EXPECT_EQ(OpenPlain(ClosedLoopbackHosts(), 1), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("Failed to connect to zookeeper after <1s> retry"));
    RemoveAndClose();
    ASSERT_EQ(OpenPlain(ZkHosts()), 0);
    const std::string path = UniquePath();
    EXPECT_EQ(
        DoDlZooCreate(RyxGetZkHandle(), path.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0), 0);
    RemoveAndClose();
}

// After expiry the old handle refuses calls, and only a new session reaches the server.
TEST(ZkSessionWait, ExpiredSessionIsReplacedByANewOne)
{
    RYX_REQUIRE_ZK_SERVER();
    LogCapture capture;
    ASSERT_EQ(OpenPlain(ZkHosts(), kLongConnectRounds), 0);
    zhandle_t *zh = RyxGetZkHandle();
    // Expires the session's id from outside, through the hosts.
    ASSERT_TRUE(ExpireZkSession(zh, ZkHosts()));
    // State -112 is the client's expired-session state; the event may take up to 20 s on a loaded
    // machine.
    EXPECT_TRUE(WaitFor([&] { return capture.HasLineEndingWith("ZOO_SESSION_EVENT, path: , state: -112"); },
                        std::chrono::seconds(20)));
    // Calls on an expired handle give ZINVALIDSTATE.
    EXPECT_EQ(DoDlZooExists(zh, "/", 0, nullptr), ZINVALIDSTATE_RC);
    RemoveAndClose();
    // The long receive timeout keeps the new session from expiring before its first call.
    ASSERT_EQ(OpenPlain(ZkHosts(), kLongConnectRounds, kLongRecvTimeoutMs), 0);
    EXPECT_EQ(DoDlZooExists(RyxGetZkHandle(), "/", 0, nullptr), 0);
    RemoveAndClose();
}

}  // namespace
}  // namespace ryx::test
