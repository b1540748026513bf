// Parameter check of RyxZookeeperInit and the seam of the secured set-up.
#include <gtest/gtest.h>

#include <string>

#include "support/audit_capture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zk_test_util.h"

namespace ryx::test {
namespace {

// Secured parameters that pass the check, with real files for the
// certificate text.
struct SecureParams {
    // Members initialise in declaration order, so tmp must come first: the three paths below are
    // built from its directory.
    TempDir tmp;
    std::string ca = tmp.Path() + "/ca.pem";
    std::string crt = tmp.Path() + "/client.pem";
    std::string key = tmp.Path() + "/client.key";
    // auth.cert holds cert.c_str(), so cert must outlive every use of auth, and reassigning cert
    // would leave that pointer stale.
    std::string cert = "false";
    AuthParamsStuc auth{};
    RyxZkConfParams conf{};
    SecureParams()
    {
        for (const auto &f : {ca, crt, key}) {
            WriteTextFile(f, "pem\n");
        }
        // Every field is set so the parameter check passes; the keytab path names no file, which
        // lets a secured set-up get past the check and then stop at the keytab read.
        auth = {"zookeeper", "localhost", "GSSAPI", cert.c_str(), true, "client@RYX.TEST", "/nonexistent.keytab"};
        conf = {"/ks/primary", "/ks/standby", "/ks/backup", 1, false};
    }
};

// Each null record gives one log line, two in all, and g_handleZkMt staying null shows the check
// comes before the client library is loaded.
TEST(ZkParams, NullRecordsFailBeforeAnyLoading)
{
    LogCapture capture;
    AuthParamsStuc auth{};
    RyxZkConfParams conf{};
    EXPECT_EQ(RyxZookeeperInit("127.0.0.1:1", 1000, nullptr, &conf, kZkFixtureDir), -1);
    EXPECT_EQ(RyxZookeeperInit("127.0.0.1:1", 1000, &auth, nullptr, kZkFixtureDir), -1);
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 2u);
    for (const auto &t : texts) {
        EXPECT_TRUE(t.find("] Zk parameter check failed, but the input params authParams or confParams are null") !=
                    std::string::npos)
            << t;
    }
    EXPECT_EQ(g_handleZkMt, nullptr);
}

TEST(ZkParams, PlainWithoutHostsCreatesNoSession)
{
    AuditCapture audit;
    LogCapture capture;
    PlainParams p;
    EXPECT_EQ(RyxZookeeperInit(nullptr, 1000, &p.auth, &p.conf, kZkFixtureDir), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("zookeeper init failed."));
    EXPECT_EQ(audit.Count("[zookeeper][RyxZookeeperInit][ZookeeperInit][failed]"), 1u);
    EXPECT_EQ(RyxGetZkHandle(), nullptr);
}

TEST(ZkParams, SecureWithANullTextFails)
{
    SecureParams p;
    // Only the keytab is nulled, so the line checked below is that of the secured null check.
    p.auth.clientKeytab = nullptr;
    LogCapture capture;
    EXPECT_EQ(RyxZookeeperInit("127.0.0.1:1", 1000, &p.auth, &p.conf, kZkFixtureDir), -1);
    EXPECT_TRUE(
        capture.HasLineEndingWith("Zk parameter check failed. Zk security switch is open , but some params in "
                                  "authParams or confParams are null"));
    EXPECT_EQ(g_handleZkMt, nullptr);
}

TEST(ZkParams, CertificateTextsThatFailTheCheck)
{
    SecureParams p;
    // Rejected: an empty text, three parts without a fourth, a second part naming no file, and
    // five parts; the accepted form below is four comma-separated parts whose first three are
    // existing files.
    const std::string rejected[] = {
        "",
        p.ca + "," + p.crt + "," + p.key,
        p.ca + "," + p.tmp.Path() + "/missing.pem," + p.key + ",cipher",
        p.ca + "," + p.crt + "," + p.key + ",cipher,extra",
    };
    for (const auto &cert : rejected) {
        LogCapture capture;
        // The pointer stays valid because the array outlives the loop.
        p.auth.cert = cert.c_str();
        EXPECT_EQ(RyxZookeeperInit("127.0.0.1:1", 1000, &p.auth, &p.conf, kZkFixtureDir), -1) << cert;
        EXPECT_TRUE(capture.HasLineEndingWith("Initialize saslParams failed in cert access")) << cert;
    }
    EXPECT_TRUE(CertAccess((p.ca + "," + p.crt + "," + p.key + ",cipher").c_str()));
    // A comma at the very end adds no part; an empty one between two commas does.
    EXPECT_TRUE(CertAccess((p.ca + "," + p.crt + "," + p.key + ",cipher,").c_str()));
    // Trace: "ca,crt,key," splits into three parts and fails; "ca,,crt,key" gives four, but the
    // empty second part names no file.
    EXPECT_FALSE(CertAccess((p.ca + "," + p.crt + "," + p.key + ",").c_str()));
    EXPECT_FALSE(CertAccess((p.ca + ",," + p.crt + "," + p.key).c_str()));
    EXPECT_FALSE(CertAccess(nullptr));
    EXPECT_EQ(g_handleZkMt, nullptr);
}

TEST(ZkParams, ParameterStepsFillAndClearTheSaslRecord)
{
    SecureParams p;
    // Each field starts non-null, the callbacks as the dummy pointer 0x1, so the checks below show
    // ParaCheckAndInit cleared them rather than finding them null.
    zoo_sasl_params_t sasl{"stale", "stale", "stale", reinterpret_cast<const sasl_callback_t *>(0x1)};
    ASSERT_TRUE(ParaCheckAndInit(&p.auth, &p.conf, &sasl));
    EXPECT_EQ(sasl.service, nullptr);
    EXPECT_EQ(sasl.callbacks, nullptr);
    // AuthParamsSet copies service, host and mechanism from auth and leaves the callbacks unset.
    AuthParamsSet(&sasl, &p.auth);
    EXPECT_STREQ(sasl.service, "zookeeper");
    EXPECT_STREQ(sasl.host, "localhost");
    EXPECT_STREQ(sasl.mechlist, "GSSAPI");
    EXPECT_EQ(sasl.callbacks, nullptr);
    LogCapture capture;
    EXPECT_FALSE(ParaCheckAndInit(&p.auth, &p.conf, nullptr));
    EXPECT_TRUE(capture.HasLineEndingWith("Initialize saslParams failed in ZkInit Processing"));
}

TEST(ZkParams, SecureSetUpAgainstDebianClientFailsInTheBinding)
{
    SecureParams p;
    AuditCapture audit;
    LogCapture capture;
    EXPECT_EQ(RyxZookeeperInit("127.0.0.1:1", 1000, &p.auth, &p.conf, kZkFixtureDir), -1);
    bool named = false;
    for (const auto &t : capture.Texts()) {
        // rfind with position 0 can only match at index 0, so this is a prefix test; the loader's
        // error text after "<" varies.
        named = named || t.rfind("Failed to load zk function of <zookeeper_init_sasl> with error <", 0) == 0;
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(audit.Count("[zookeeper][RyxZookeeperInit][ZkMtDlInitialize][failed]"), 1u);
}

TEST(ZkParams, SecureSetUpStopsAtAFailedLoginWithoutASession)
{
    SecureParams p;
    LogCapture capture;
    // The client in kZkFakeFullDir is bound and its debug level set once, yet neither init call is
    // made: the failed keytab read stops the set-up before any session is asked for.
    EXPECT_EQ(RyxZookeeperInit("127.0.0.1:1", 1000, &p.auth, &p.conf, kZkFakeFullDir), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("Fail to get keyTable value. keyTable path:/nonexistent.keytab"));
    EXPECT_EQ(FakeCalls(FAKE_ZOOKEEPER_INIT_SASL), 0);
    EXPECT_EQ(FakeCalls(FAKE_ZOOKEEPER_INIT2), 0);
    EXPECT_EQ(FakeCalls(FAKE_ZOO_SET_DEBUG_LEVEL), 1);
    EXPECT_EQ(RyxGetZkHandle(), nullptr);
}

}  // namespace
}  // namespace ryx::test
