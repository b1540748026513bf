// ryxget against the real node query of a meta node (meta_service_node, the
// only meta node on 127.0.0.1) in the same install tree, with worker list a,
// b and c and ZooKeeper records for a and c.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../quarn/meta/meta_node_fixture.h"
#include "support/mf_zk_records.h"
#include "support/scoped_env.h"
#include "security/kdc_env.h"
#include "support/two_node_tls.h"

namespace ryx::test {
namespace {

const std::string RUN_FAILED =
    "Failed to run the command. Check whether the ryxd is started properly or the input parameter is incorrect.\n";

// Rows in worker order; b, without a record, masked.
const std::string TABLE =
    "Hostname     | Id      | Ip                 | Node Status  | Total Mem Size | Used Mem Size | Start Time\n"
    "a            | 3       | 10.0.0.1           | Online       | 100            | 10            | 2023-11-14 "
    "22:13:20\n"
    "b            | NA      | NA                 | Offline      | 0              | 0             | -\n"
    "c            | 1       | 10.0.0.3           | Online       | 300            | 30            | 2023-11-14 "
    "22:13:20\n"
    "Online Node Number: 2\n";

class RyxgetNodeQueryTest : public ::testing::Test {
protected:
    // With records, a (id 3) and c (id 1) have them; b never has one.
    void StartNode(const std::string &workers, const std::string &confRows = "", bool records = true)
    {
        std::string hosts = CaseHosts();
        if (records) {
            ZkRawClient zk(hosts);
            ASSERT_TRUE(zk.Ok());
            ASSERT_EQ(zk.CreateAll("/mf/node/3", NodeRecord(7003, "10.0.0.1", "a")), 0);
            ASSERT_EQ(zk.CreateAll("/mf/capacity/3", CapacityRecord(100, 10, 1700000000)), 0);
            ASSERT_EQ(zk.CreateAll("/mf/node/1", NodeRecord(7001, "10.0.0.3", "c")), 0);
            ASSERT_EQ(zk.CreateAll("/mf/capacity/1", CapacityRecord(300, 30, 1700000000)), 0);
        }
        MetaNodeOptions options;
        std::istringstream rows(confRows);
        for (std::string row; std::getline(rows, row);) {
            size_t eq = row.find(" = ");
            options.extraConf.emplace_back(row.substr(0, eq), row.substr(eq + 3));
        }
        mNode = std::make_unique<MetaNode>(hosts, "127.0.0.1", options);
        std::ofstream(mNode->mHome->Path() + "/conf/ryx_node_list", std::ios::trunc) << workers;
        bool started = mNode->Start();
        std::string said;
        for (const auto &line : mNode->mPeer.Seen()) {
            said += "\n  " + line;
        }
        ASSERT_TRUE(started) << said;
        ASSERT_TRUE(mNode->WaitState(1, 1));
    }
    void TearDown() override
    {
        if (mNode != nullptr) {
            mNode->mPeer.Signal(SIGTERM);
            EXPECT_EQ(mNode->mPeer.WaitExit(30000), 0);
        }
    }
    ProcessResult Ryxget() { return RunProcess({RYXGET, "-d", "nodes"}, mNode->Env()); }
    // ryxget once the node's status thread has read the records.
    ProcessResult RyxgetWhenListed()
    {
        ProcessResult r;
        EXPECT_TRUE(WaitFor(
            [&] {
                r = Ryxget();
                return r.out.find("Online Node Number: 2") != std::string::npos;
            },
            std::chrono::seconds(30)))
            << r.out;
        return r;
    }

    // Kerberos on at both ends: ryxget speaks as this host's server principal
    // with the server keytab, and the whitelist, encrypted in the configured
    // key stores, allows that principal. A keytab stored encrypted is the
    // server keytab at both ends, so both decrypt it in that keytab's domain.
    void ListWithKerberos(bool keytabEncrypted)
    {
        Kdc kdc;
        KeyStores stores;
        const std::string dir = stores.Dir();
        std::ofstream(dir + "/white.plain")
            << "{\"ryx\":[{\"user\":\"" << kdc.server.principal << "\",\"allow\":true}]}";
        std::vector<EncryptJob> jobs{{1, dir + "/white.plain", dir + "/white.enc"}};
        std::string keytab = kdc.server.keytabPath;
        if (keytabEncrypted) {
            keytab = dir + "/server.keytab.enc";
            jobs.push_back({2, kdc.server.keytabPath, keytab});
        }
        ASSERT_TRUE(stores.Make(jobs));
        std::string realm = EnvOr("RYX_KRB5_REALM");
        std::string service = kdc.server.principal.substr(0, kdc.server.principal.find('/'));
        ASSERT_NO_FATAL_FAILURE(StartNode(
            "a\nb\nc\n",
            "ryx.quarn.rpc.enableAuthentication = true\n"
            "ryx.quarn.rpc.enableAuthorization = true\n"
            "ryx.quarn.rpc.auth.type = kerberos\n"
            "ryx.quarn.rpc.auth.server.principle.name = " +
                service + "\nryx.quarn.rpc.auth.domain = " + realm + "\nryx.quarn.rpc.auth.kerb.server.keytab = " +
                keytab + "\nryx.quarn.rpc.auth.kerb.keytab.encrypted = " + (keytabEncrypted ? "true" : "false") +
                "\nryx.quarn.rpc.author.type = whitelist\n"
                "ryx.quarn.rpc.author.file.path = " +
                dir + "/white.enc\nryx.quarn.rpc.author.file.encrypted = true\n" + "ryx.quarn.vyq.ksf.primary.path = " +
                stores.Primary() + "\nryx.quarn.vyq.ksf.standby.path = " + stores.Standby() +
                "\nryx.quarn.vyq.ksf.backup.path = " + stores.Backup() + "\n"));
        ProcessResult r = RyxgetWhenListed();
        EXPECT_EQ(r.out, TABLE);
        EXPECT_EQ(r.status, 0);
    }

    // Start times print in local time: UTC for the meta node and the test.
    ScopedEnv mTz{"TZ", std::string("UTC")};
    std::unique_ptr<MetaNode> mNode;
};

TEST_F(RyxgetNodeQueryTest, ListsTheWorkersInOrderWithTheOfflineOneMasked)
{
    RYX_REQUIRE_ZK_SERVER();
    ASSERT_NO_FATAL_FAILURE(StartNode("a\nb\nc\n"));
    ProcessResult r = RyxgetWhenListed();
    EXPECT_EQ(r.out, TABLE);
    EXPECT_EQ(r.status, 0);
}

// TLS on at both ends; then ryxget trusting a CA that did not sign the
// server's certificate.
TEST_F(RyxgetNodeQueryTest, TlsServesTheSameTableToTheTrustingClientOnly)
{
    RYX_REQUIRE_ZK_SERVER();
    TlsRows tls;
    ASSERT_TRUE(tls.Make());
    ASSERT_NO_FATAL_FAILURE(StartNode("a\nb\nc\n", tls.rows));
    ProcessResult r = RyxgetWhenListed();
    EXPECT_EQ(r.out, TABLE);
    EXPECT_EQ(r.status, 0);

    TempDir otherDir;
    TestPki other(otherDir.Path());
    ASSERT_TRUE(other.Ok());
    AddRyxConf(mNode->mHome->Path(), {"ryx.quarn.rpc.tls.ca.cert.path = " + other.CaCert()});
    r = Ryxget();
    std::string want = "Failed to connect to ryx metadata service, try connect to ip: 127.0.0.1, port: " +
                       std::to_string(mNode->mQueryPort) + "\n" + RUN_FAILED;
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 255);
}

TEST_F(RyxgetNodeQueryTest, KerberosServesTheSameTable)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_REQUIRE_KDC();
    ListWithKerberos(false);
}

TEST_F(RyxgetNodeQueryTest, KerberosWithAnEncryptedServerKeytabServesTheSameTable)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_REQUIRE_KDC();
    ListWithKerberos(true);
}

// No worker and no record: the node list is empty.
TEST_F(RyxgetNodeQueryTest, EmptyNodeListIsTheServersFailureText)
{
    RYX_REQUIRE_ZK_SERVER();
    ASSERT_NO_FATAL_FAILURE(StartNode("", "", false));
    ProcessResult r = Ryxget();
    EXPECT_EQ(r.out, "Cli got error message, server ip is: 127.0.0.1, port is: " + std::to_string(mNode->mQueryPort) +
                         "\n" + RUN_FAILED);
    EXPECT_EQ(r.status, 255);
}

}  // namespace
}  // namespace ryx::test
