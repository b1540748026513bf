// The cache service's role check against a host whose addresses are given
// through the cluster service's address seam, and the RPC front's options.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cluster/cluster_service.h"
#include "common/util/configuration.h"
#include "common/util/functions.h"
#include "quarn/server/cache_service.h"
#include "quarn/server/shuffle_server_rpc.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ryx::quarn {
namespace {

uint32_t TwoLoopbacks(std::set<std::string> &ips)
{
    // Stands in for the host's address list: it reports two loopback addresses and success.
    ips.insert({"127.0.0.1", "127.0.0.2"});
    return 0;
}

uint32_t Unlistable(std::set<std::string> &)
{
    // Fails with this code and lists nothing; CheckMetaNode is expected to pass the same code
    // back.
    return 2000013;
}

class CacheServiceRoleTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string conf = mDir.Path() + "/ryx.conf";
        // An empty file gives the registry something to load, so each test starts with no
        // settings.
        std::fclose(std::fopen(conf.c_str(), "w"));
        mConf = common::Configuration::GetInstance(conf);
        ASSERT_NE(mConf, nullptr);
        // The address source is process-wide; TearDown puts back nullptr so later tests do not see
        // these fakes.
        cluster::ClusterService::SetNodeAddressSource(&TwoLoopbacks);
    }
    void TearDown() override { cluster::ClusterService::SetNodeAddressSource(nullptr); }

    // A cache service whose configuration is the process's registry.
    struct Probe : CacheService {
        // Sets the protected configuration directly, so the role check reads the fixture's
        // registry.
        explicit Probe(common::Ref<common::Configuration> conf) { mConf = std::move(conf); }
    };

    test::TempDir mDir;
    common::Ref<common::Configuration> mConf;
};

TEST_F(CacheServiceRoleTest, ListDecidesTheRole)
{
    struct Row {
        const char *list;
        uint32_t result;
        bool meta;
        const char *address;
    };
    // Pieces are trimmed; the lowest listed address of the host wins.
    const Row rows[] = {
        {"", 2000011, false, ""},   {"127.0.0.2,127.0.0.1", 0, true, "127.0.0.1"}, {" 127.0.0.2", 0, true, "127.0.0.2"},
        {"10.9.9.9", 0, false, ""}, {"10.9.9.9,,127.0.0.2", 0, true, "127.0.0.2"},
    };
    // The port is reported only for a meta node; otherwise MetaPort is 0. In the first row the
    // empty list fails with 2000011 and logs the hint below.
    mConf->Set("ryx.quarn.rpc.shuffle_meta.port", static_cast<int32_t>(4567));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.list);
        test::LogCapture log;
        mConf->Set("ryx.quarn.meta.node_lists", std::string(row.list));
        Probe service(mConf);
        EXPECT_EQ(service.CheckMetaNode(), row.result);
        EXPECT_EQ(service.IsMetaNode(), row.meta);
        // In every row, a host is a shuffle node exactly when it is not a meta node.
        EXPECT_NE(service.IsShuffleNode(), row.meta);
        EXPECT_EQ(service.MetaAddress(), row.address);
        EXPECT_EQ(service.MetaPort(), row.meta ? 4567 : 0);
        EXPECT_EQ(log.HasLineEndingWith("Can't to get info about meta info lists, please set in ryx.conf as format "
                                        "\"ryx.quarn.meta.node_lists = ip\""),
                  row.result == 2000011);
    }
}

TEST_F(CacheServiceRoleTest, UnlistableAddressesFailTheCheck)
{
    // Replaces SetUp's source for this case only; TearDown still clears it.
    cluster::ClusterService::SetNodeAddressSource(&Unlistable);
    mConf->Set("ryx.quarn.meta.node_lists", std::string("127.0.0.1"));
    test::LogCapture log;
    Probe service(mConf);
    EXPECT_EQ(service.CheckMetaNode(), 2000013u);
    EXPECT_FALSE(service.IsMetaNode());
    EXPECT_TRUE(log.HasLineEndingWith("Failed to execute GetNodeIPSet(nodeIpSet)"));
}

}  // namespace
}  // namespace ryx::quarn

namespace ryx::quarn {
namespace {

// Whatever the switches say, the secured server gets all 16 options; empty
// settings leave the principal's parts empty and its separators in place.
TEST_F(CacheServiceRoleTest, FrontOptionMapAlwaysHoldsSixteenEntries)
{
    common::Ref<ShuffleServerRpc> front(new ShuffleServerRpc());
    std::map<std::string, std::string> options;
    front->GetSecurityOptions(options);
    EXPECT_EQ(options.size(), 16u);
    // With nothing set, the principal has an empty name and domain around the hostname: "/" +
    // hostname + "@".
    EXPECT_EQ(options["auth.kerb.server.principal"], "/" + common::RyxGetHostname() + "@");
    for (const char *key : {"vyq.ksf.primary.path", "tls.cert.path", "tls.key.pass.path", "tls.ca.cert.path",
                            "auth.type", "author.file.encrypted"}) {
        EXPECT_EQ(options.count(key), 1u) << key;
    }
    // With an empty configuration, TLS, authentication and authorization all report enabled.
    EXPECT_TRUE(front->TlsEnabled());
    EXPECT_TRUE(front->AuthenticationEnabled());
    EXPECT_TRUE(front->AuthorizationEnabled());

    // The same front is asked again after these settings change. The principal becomes
    // name/hostname@domain, the certificate path shows through, and the entry count stays 16.
    mConf->Set("ryx.quarn.rpc.auth.server.principle.name", std::string("ryx"));
    mConf->Set("ryx.quarn.rpc.auth.domain", std::string("EXAMPLE.COM"));
    mConf->Set("ryx.quarn.rpc.tls.cert.path", std::string("/etc/ryx/server.crt"));
    mConf->Set("ryx.quarn.rpc.enableTLS", false);
    options.clear();
    front->GetSecurityOptions(options);
    EXPECT_EQ(options.size(), 16u);
    EXPECT_EQ(options["auth.kerb.server.principal"], "ryx/" + common::RyxGetHostname() + "@EXAMPLE.COM");
    EXPECT_EQ(options["tls.cert.path"], "/etc/ryx/server.crt");
    EXPECT_FALSE(front->TlsEnabled());
}

}  // namespace
}  // namespace ryx::quarn
