// The worker status manager against the fixture server: the worker list
// against the memory fabric's node records, every case in a process of its
// own (the manager is process-wide).
#include <dlfcn.h>

#include <fstream>
#include <thread>
#include <vector>

#include "cluster/cluster_status_manager.h"
#include "cluster_test_util.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

using cluster::ClusterStatusManager;
using Hosts = std::vector<std::string>;

// Two cycles of the status thread, with room for a loaded machine.
constexpr auto kTwoCycles = std::chrono::seconds(12);

// Writes a node record and a capacity record for one id, with port 7000 + id and address
// 10.1.0.<id>; for example, id 3 gives port 7003 and 10.1.0.3. A failing ASSERT ends only this
// helper, not the calling test.
void WriteNode(ZkRawClient &zk, uint32_t id, const std::string &host, uint64_t total, uint64_t used)
{
    ASSERT_EQ(
        zk.CreateAll("/mf/node/" + std::to_string(id), NodeRecord(7000 + id, "10.1.0." + std::to_string(id), host)), 0);
    ASSERT_EQ(zk.CreateAll("/mf/capacity/" + std::to_string(id), CapacityRecord(total, used, 1700000000)), 0);
}

// The client's permission bits (its constants live in the library).
constexpr int32_t kPermRead = 1;
// Together these give kPermAll & ~kPermRead = 30, every bit but read, which leaves a record listed
// but unreadable.
constexpr int32_t kPermAll = 31;

// The client's own zoo_set_acl: libzkglue binds none.
int SetAcl(ZkRawClient &zk, const std::string &path, int32_t perms)
{
    using SetAclFn = int (*)(zhandle_t *, const char *, int, const ACL_vector *);
    // Looked up in the global scope of the running process; if the client library does not export
    // it, the helper returns -1 and the caller's ASSERT fails.
    auto setAcl = reinterpret_cast<SetAclFn>(dlsym(RTLD_DEFAULT, "zoo_set_acl"));
    if (setAcl == nullptr) {
        return -1;
    }
    // Writable arrays are used because the ACL id fields take char pointers, which a string
    // literal cannot bind to.
    char scheme[] = "world";
    char id[] = "anyone";
    ACL acl{perms, {scheme, id}};
    ACL_vector acls{1, &acl};
    // Version -1 applies the ACL whatever the node's current ACL version is; the node ends up with
    // exactly the one world:anyone entry.
    return setAcl(zk.Handle(), path.c_str(), -1, &acls);
}

// The workers file names a, b and c; the comment line is not taken as a host. Records exist for a,
// c and d, so only b is reported unavailable, while d, absent from the file, still appears in the
// host and id maps, which follow the records. Removing c's record, then denying read on a's, each
// adds that host; restoring read brings a back.
TEST(ClusterStatusManagerTest, WorkersFollowTheNodeRecords)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        CaseProcess proc;
        ZkRawClient zk(proc.hosts);
        ASSERT_TRUE(zk.Ok());
        WriteNode(zk, 1, "a", 100, 10);
        WriteNode(zk, 3, "c", 300, 30);
        WriteNode(zk, 5, "d", 500, 50);
        std::string workers = proc.home->Path() + "/conf/workers";
        std::ofstream(workers) << "a\nb\n# a comment\nc\n";

        auto manager = ClusterStatusManager::GetInstance();
        ASSERT_EQ(manager->Initialize(workers), 0u);
        ASSERT_EQ(manager->StartGetClusterStatusThread(), 0u);
        ASSERT_TRUE(WaitFor([&] { return manager->GetUnavailableNodeList() == Hosts{"b"}; }, kTwoCycles));
        EXPECT_TRUE(log.HasLineEndingWith("] Node with Hostname: b is unavailable, whose ryxd is not running"));
        auto hosts = manager->GetHostNodeMap();
        struct Want {
            std::string host;
            uint32_t id;
            uint64_t total;
            uint64_t used;
        };
        for (const auto &want : {Want{"a", 1, 100, 10}, Want{"c", 3, 300, 30}, Want{"d", 5, 500, 50}}) {
            SCOPED_TRACE(want.host);
            // Checked first so that the indexing below reads an entry that is already there.
            ASSERT_EQ(hosts.count(want.host), 1u);
            const auto &info = hosts[want.host];
            EXPECT_EQ(info.nodeStatus, 1u);
            EXPECT_EQ(info.nodeId, want.id);
            EXPECT_EQ(info.ip, "10.1.0." + std::to_string(want.id));
            EXPECT_EQ(info.memTotalSize, want.total);
            EXPECT_EQ(info.memUsedSize, want.used);
        }
        EXPECT_EQ(manager->GetNodeIdMap().size(), 3u);

        ASSERT_EQ(zk.Delete("/mf/node/3"), 0);
        EXPECT_TRUE(WaitFor([&] { return manager->GetUnavailableNodeList() == Hosts{"b", "c"}; }, kTwoCycles));

        // A record that cannot be read takes its host offline; once it reads
        // again the host is back, although the listing never changed.
        ASSERT_EQ(SetAcl(zk, "/mf/node/1", kPermAll & ~kPermRead), 0);
        EXPECT_TRUE(WaitFor([&] { return manager->GetUnavailableNodeList() == Hosts{"a", "b", "c"}; }, kTwoCycles));
        ASSERT_EQ(SetAcl(zk, "/mf/node/1", kPermAll), 0);
        EXPECT_TRUE(WaitFor([&] { return manager->GetUnavailableNodeList() == Hosts{"b", "c"}; }, kTwoCycles));
        EXPECT_EQ(manager->GetHostNodeMap().count("NA"), 0u);

        std::vector<std::thread> readers;
        std::atomic<int> wrong{0};
        for (int i = 0; i < 8; ++i) {
            // Eight threads read the list 200 times each, 1600 reads in all, while the status
            // thread keeps running; any read other than {b, c} counts as wrong.
            readers.emplace_back([&] {
                for (int round = 0; round < 200; ++round) {
                    if (manager->GetUnavailableNodeList() != Hosts{"b", "c"}) {
                        wrong.fetch_add(1);
                    }
                }
            });
        }
        for (auto &reader : readers) {
            reader.join();
        }
        EXPECT_EQ(wrong.load(), 0);
        manager->Stop();
        manager->Stop();
    });
}

// Stop is called before Initialize, with no status thread started, and again at the end. A missing
// workers file still lets Initialize return 0; it logs the path and leaves the unavailable list
// empty.
TEST(ClusterStatusManagerTest, MissingWorkerListAndStopWithoutThread)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        CaseProcess proc;
        auto manager = ClusterStatusManager::GetInstance();
        manager->Stop();
        std::string missing = proc.home->Path() + "/conf/no_workers";
        ASSERT_EQ(manager->Initialize(missing), 0u);
        EXPECT_TRUE(log.HasLineEndingWith("] Can not read the worker information from path: " + missing +
                                          ", ryxd can not report unavailable node"));
        EXPECT_TRUE(manager->GetUnavailableNodeList().empty());
        manager->Stop();
    });
}

}  // namespace
}  // namespace ryx::test
