/*
 * Checks how BaseApiUtil copies the security settings of the global Configuration registry into a
 * flat option map for a client or a server. The fixture installs a registry whose string values
 * each name their own source key, so every expected entry shows which key fed it.
 * GetSecurityConf4Client chooses its paths and its Kerberos identity from its third argument,
 * while GetSecurityConf4Server uses the local host in the server principal. Both calls keep
 * entries already in the map, and both return RYX_ERR_NULLPTR without touching the map when no
 * registry is installed.
 */
#include <gtest/gtest.h>

#include "common/api/base_api_util.h"
#include "common/util/functions.h"
#include "common/util/result.h"
#include "support/log_capture.h"

using ryx::common::BaseApiUtil;
using ryx::common::Configuration;
using ryx::common::Ref;
using Options = std::map<std::string, std::string>;

namespace {

// A registry in which every security key has a value of its own.
class SecurityOptionsTest : public testing::Test {
protected:
    // Every listed key gets a different value, so a wrong key choice in the code under test shows
    // up as a wrong string in the map, not as a silent match.
    void SetUp() override
    {
        Ref<Configuration> conf(new Configuration());
        for (const char *key : {"ryx.quarn.rpc.tls.ca.cert.path",
                                "ryx.quarn.rpc.tls.sdk.ca.cert.path",
                                "ryx.quarn.rpc.tls.crl.path",
                                "ryx.quarn.rpc.tls.sdk.crl.path",
                                "ryx.quarn.vyq.ksf.primary.path",
                                "ryx.quarn.vyq.ksf.standby.path",
                                "ryx.quarn.vyq.ksf.backup.path",
                                "ryx.quarn.sdk.vyq.ksf.primary.path",
                                "ryx.quarn.sdk.vyq.ksf.standby.path",
                                "ryx.quarn.sdk.vyq.ksf.backup.path",
                                "ryx.quarn.rpc.auth.type",
                                "ryx.quarn.rpc.auth.kerb.server.keytab",
                                "ryx.quarn.rpc.auth.kerb.client.keytab",
                                "ryx.quarn.rpc.auth.kerb.keytab.encrypted",
                                "ryx.quarn.rpc.auth.server.principle.name",
                                "ryx.quarn.rpc.auth.client.principle.name",
                                "ryx.quarn.rpc.author.file.path",
                                "ryx.quarn.rpc.author.type",
                                "ryx.quarn.rpc.author.file.encrypted",
                                "ryx.quarn.rpc.tls.key.encrypted",
                                "ryx.quarn.rpc.tls.cert.path",
                                "ryx.quarn.rpc.tls.key.path",
                                "ryx.quarn.rpc.tls.key.pass.path"}) {
            // The value "v:" plus the key name is the trace used by every expectation; for example
            // "tls.crl.path" holding "v:ryx.quarn.rpc.tls.sdk.crl.path" proves the sdk key was
            // read.
            conf->Set(key, std::string("v:") + key);
        }
        conf->Set("ryx.quarn.rpc.auth.domain", "EXAMPLE.ORG");
        // Stored as an integer, not a string; the tests expect it back as the decimal text
        // "90000".
        conf->Set("ryx.quarn.rpc.client.auth.timeout", static_cast<int64_t>(90000));
        // Installed globally because the calls under test take no registry argument and read
        // Configuration::gInstance.
        Configuration::gInstance = conf;
        mHost = ryx::common::RyxGetHostname();
    }
    // Resets the global to an empty Ref so no later test inherits this registry.
    void TearDown() override { Configuration::gInstance = Ref<Configuration>(); }

    std::string mHost;
};

TEST_F(SecurityOptionsTest, ClientLibraryEntriesComeFromTheSdkKeys)
{
    Options options;
    // With true, the CA, CRL and vyq.ksf paths come from the sdk keys, the keytab is the client
    // keytab, and the client principal is the client principle name, then "/", then the local host
    // name, then "@" and the domain.
    EXPECT_EQ(BaseApiUtil::GetSecurityConf4Client(options, "peerhost", true), 0u);
    // Exactly these 12 entries and no more: server-only keys such as tls.key.path or author.type
    // are not copied for a client.
    const Options expected = {
        {"tls.ca.cert.path", "v:ryx.quarn.rpc.tls.sdk.ca.cert.path"},
        {"tls.crl.path", "v:ryx.quarn.rpc.tls.sdk.crl.path"},
        {"vyq.ksf.primary.path", "v:ryx.quarn.sdk.vyq.ksf.primary.path"},
        {"vyq.ksf.standby.path", "v:ryx.quarn.sdk.vyq.ksf.standby.path"},
        {"vyq.ksf.backup.path", "v:ryx.quarn.sdk.vyq.ksf.backup.path"},
        {"auth.type", "v:ryx.quarn.rpc.auth.type"},
        {"rpc.client.auth.timeout", "90000"},
        {"auth.kerb.server.principal", "v:ryx.quarn.rpc.auth.server.principle.name/peerhost@EXAMPLE.ORG"},
        {"auth.kerb.keytab", "v:ryx.quarn.rpc.auth.kerb.client.keytab"},
        {"auth.kerb.client.principal", "v:ryx.quarn.rpc.auth.client.principle.name/" + mHost + "@EXAMPLE.ORG"},
        {"author.file.encrypted", "v:ryx.quarn.rpc.author.file.encrypted"},
        {"auth.kerb.keytab.encrypted", "v:ryx.quarn.rpc.auth.kerb.keytab.encrypted"},
    };
    EXPECT_EQ(options, expected);
}

TEST_F(SecurityOptionsTest, DaemonClientEntriesUseTheServerIdentity)
{
    Options options;
    // With false, the non-sdk paths and the server keytab are used, and the client principal is
    // built from the server principle name with the local host.
    EXPECT_EQ(BaseApiUtil::GetSecurityConf4Client(options, "peerhost", false), 0u);
    const Options expected = {
        {"tls.ca.cert.path", "v:ryx.quarn.rpc.tls.ca.cert.path"},
        {"tls.crl.path", "v:ryx.quarn.rpc.tls.crl.path"},
        {"vyq.ksf.primary.path", "v:ryx.quarn.vyq.ksf.primary.path"},
        {"vyq.ksf.standby.path", "v:ryx.quarn.vyq.ksf.standby.path"},
        {"vyq.ksf.backup.path", "v:ryx.quarn.vyq.ksf.backup.path"},
        {"auth.type", "v:ryx.quarn.rpc.auth.type"},
        {"rpc.client.auth.timeout", "90000"},
        {"auth.kerb.server.principal", "v:ryx.quarn.rpc.auth.server.principle.name/peerhost@EXAMPLE.ORG"},
        {"auth.kerb.keytab", "v:ryx.quarn.rpc.auth.kerb.server.keytab"},
        {"auth.kerb.client.principal", "v:ryx.quarn.rpc.auth.server.principle.name/" + mHost + "@EXAMPLE.ORG"},
        {"author.file.encrypted", "v:ryx.quarn.rpc.author.file.encrypted"},
        {"auth.kerb.keytab.encrypted", "v:ryx.quarn.rpc.auth.kerb.keytab.encrypted"},
    };
    EXPECT_EQ(options, expected);
}

TEST_F(SecurityOptionsTest, ServerEntries)
{
    // The preset "auth.type" is expected to survive unchanged, so existing map entries win over
    // registry values.
    Options options = {{"auth.type", "preset"}};
    EXPECT_EQ(BaseApiUtil::GetSecurityConf4Server(options), 0u);
    // Sixteen entries, with no timeout and no client principal; here the server principal pairs
    // the server principle name with the local host, not with a peer.
    const Options expected = {
        {"vyq.ksf.primary.path", "v:ryx.quarn.vyq.ksf.primary.path"},
        {"vyq.ksf.standby.path", "v:ryx.quarn.vyq.ksf.standby.path"},
        {"vyq.ksf.backup.path", "v:ryx.quarn.vyq.ksf.backup.path"},
        {"tls.key.encrypted", "v:ryx.quarn.rpc.tls.key.encrypted"},
        {"tls.cert.path", "v:ryx.quarn.rpc.tls.cert.path"},
        {"tls.key.path", "v:ryx.quarn.rpc.tls.key.path"},
        {"tls.key.pass.path", "v:ryx.quarn.rpc.tls.key.pass.path"},
        {"tls.ca.cert.path", "v:ryx.quarn.rpc.tls.ca.cert.path"},
        {"tls.crl.path", "v:ryx.quarn.rpc.tls.crl.path"},
        {"auth.kerb.server.principal", "v:ryx.quarn.rpc.auth.server.principle.name/" + mHost + "@EXAMPLE.ORG"},
        {"auth.kerb.keytab", "v:ryx.quarn.rpc.auth.kerb.server.keytab"},
        {"auth.kerb.keytab.encrypted", "v:ryx.quarn.rpc.auth.kerb.keytab.encrypted"},
        {"auth.type", "preset"},
        {"author.type", "v:ryx.quarn.rpc.author.type"},
        {"author.file.path", "v:ryx.quarn.rpc.author.file.path"},
        {"author.file.encrypted", "v:ryx.quarn.rpc.author.file.encrypted"},
    };
    EXPECT_EQ(options, expected);
}

TEST_F(SecurityOptionsTest, PresetKeysStayAndUnsetValuesKeepSeparators)
{
    Options options = {{"auth.type", "preset"}};
    EXPECT_EQ(BaseApiUtil::GetSecurityConf4Client(options, "peer", true), 0u);
    // Still 12 entries: the preset key takes one of the client's 12 slots, so no key is added
    // twice.
    EXPECT_EQ(options.size(), 12u);
    EXPECT_EQ(options["auth.type"], "preset");

    // An empty registry shows the fallbacks: the timeout becomes "60000" and an unset path becomes
    // "".
    Configuration::gInstance = Ref<Configuration>(new Configuration());
    Options defaults;
    EXPECT_EQ(BaseApiUtil::GetSecurityConf4Client(defaults, "", true), 0u);
    EXPECT_EQ(defaults["rpc.client.auth.timeout"], "60000");
    // With an empty peer and no domain the principal keeps only its separators, "/@"; the client
    // principal still gets the local host.
    EXPECT_EQ(defaults["auth.kerb.server.principal"], "/@");
    EXPECT_EQ(defaults["auth.kerb.client.principal"], "/" + mHost + "@");
    EXPECT_EQ(defaults["tls.ca.cert.path"], "");
}

TEST_F(SecurityOptionsTest, NoRegistryLeavesTheMapAlone)
{
    Configuration::gInstance = Ref<Configuration>();
    ryx::test::LogCapture capture;
    Options options = {{"mine", "1"}};
    // Both calls fail on the missing registry, and each one logs once, which is why exactly two
    // lines are expected.
    EXPECT_EQ(BaseApiUtil::GetSecurityConf4Client(options, "peer", true), ryx::common::RYX_ERR_NULLPTR);
    EXPECT_EQ(BaseApiUtil::GetSecurityConf4Server(options), ryx::common::RYX_ERR_NULLPTR);
    EXPECT_EQ(options, (Options{{"mine", "1"}}));
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value mConf"));
}

}  // namespace
