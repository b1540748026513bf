// What the fabric creates under a session with an authenticated identity is
// writable by that identity only, and readable by anyone.
#include "cluster_test_env.h"

namespace ryx::test {
namespace {

// ZooKeeper's ZNOAUTH: the server refuses a write or delete when the session lacks the ACL's
// permission.
constexpr int kZNoAuth = -102;

// Adds a digest identity to the session with the client's own call.
bool AddDigestIdentity(zhandle_t *zh, const std::string &userAndPassword)
{
    using AddAuthFn = int (*)(zhandle_t *, const char *, const char *, int, void_completion_t, const void *);
    // The client's add-auth call is looked up at run time. If it is not in the process, the helper
    // reports failure.
    auto addAuth = reinterpret_cast<AddAuthFn>(dlsym(RTLD_DEFAULT, "zoo_add_auth"));
    if (addAuth == nullptr) {
        return false;
    }
    // The completion is a captureless lambda passed as a plain function pointer, so the answer
    // lives in a static: 1 means no answer yet, 0 success, -1 failure.
    static std::atomic<int> result{1};
    auto done = [](int rc, const void *) { result.store(rc == 0 ? 0 : -1); };
    if (addAuth(zh, "digest", userAndPassword.data(), static_cast<int>(userAndPassword.size()), done, nullptr) != 0) {
        return false;
    }
    // Waits until the completion has stored an answer, and succeeds only if that answer was 0.
    return WaitFor([] { return result.load() != 1; }) && result.load() == 0;
}

TEST(MfClusterAcl, AnAuthenticatedSessionKeepsItsNodesToItself)
{
    RYX_REQUIRE_ZK_SERVER();
    // The fabric's settings and session are process-wide, so the case runs in a fresh process.
    RYX_CLUSTER_FRESH_PROCESS({
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        ASSERT_TRUE(AddDigestIdentity(RyxGetZkHandle(), "fabric:secret"));
        ASSERT_EQ(ClusterFormInit(), 0);

        ZkRawClient other(fabric.hosts);
        std::vector<std::string> paths(std::begin(kMfDirs), std::end(kMfDirs));
        paths.insert(paths.end(), {"/mf/ip/127.0.0.1", "/mf/node/0", "/mf/principle/0", "/mf/mr/0"});
        for (const auto &path : paths) {
            auto acl = AclOf(other.Handle(), path);
            // Two entries per node: 31 is ZooKeeper's full permission set, for the digest
            // identity, and 1 is read only, for everyone.
            ASSERT_EQ(acl.size(), 2U) << path;
            // The digest id holds the user name followed by a hashed password, so only the
            // "fabric:" prefix is compared.
            EXPECT_EQ(acl[0].rfind("31 digest:fabric:", 0), 0U) << path << ": " << acl[0];
            EXPECT_EQ(acl[1], "1 world:anyone") << path;
        }
        EXPECT_TRUE(other.Get("/mf/node/0").has_value());
        EXPECT_EQ(other.Set("/mf/principle/0", PrincipleRecord(0, "intruder")), kZNoAuth);
        EXPECT_EQ(other.Delete("/mf/node/0"), kZNoAuth);
        ClusterFormExit();
    });
}

}  // namespace
}  // namespace ryx::test
