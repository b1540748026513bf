// The steps of the secured set-up one by one: reading and deciphering the
// keytab, deciphering the key password, cutting the certificate text, and
// the Kerberos login against the test KDC.
#include <dlfcn.h>
#include <krb5/krb5.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/audit_capture.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "zk_secure_util.h"

namespace ryx::test {
namespace {

using ryx::security::KerberosAuthenticationAPI;
using ryx::security::KerberosContext;

// Audit line written whenever a keytab or key password fails to decipher; it is also counted when
// the keytab cannot even be read, as the third step of the failure test shows.
const std::string kDecryptAudit = "[zookeeper][RyxZookeeperInit][DoVyqDecryp][failed]";

// Shares one fixture across the suite; every test runs its checks in a forked child, which
// inherits sFixture and the files it made.
class ZkSecureSteps : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Make builds the keytab, the key stores with their cipher files and the certificates, and
        // reports whether all of them succeeded.
        sFixture = new ZkSecureFixture();
        ASSERT_TRUE(sFixture->Make());
    }
    static void TearDownTestSuite() { delete sFixture; }
    static ZkSecureFixture *sFixture;
};
// Stays null until SetUpTestSuite runs.
ZkSecureFixture *ZkSecureSteps::sFixture = nullptr;

TEST_F(ZkSecureSteps, GetKeyTabValReadsExactBytesOrSaysWhy)
{
    const ZkSecureFixture &f = *sFixture;
    // WriteFile returns the path it wrote, so this is the path of an empty file.
    std::string empty = WriteFile(f.Dir() + "/empty.keytab", "");
    // Never created, so reading it must fail.
    std::string missing = f.Dir() + "/missing.keytab";
    // LogCapture, allocations and any leak stay in the child, which exits 0 only if every ZK_CHECK
    // holds.
    ZK_IN_CHILD({
        LogCapture capture;
        char *bytes = nullptr;
        uint32_t length = 7;
        ZK_CHECK(GetKeyTabVal(&bytes, &length, f.Keytab().c_str()));
        std::string want = ReadFile(f.Keytab());
        ZK_CHECK_EQ(length, want.size());
        ZK_CHECK(std::string(bytes, length) == want);
        ZK_CHECK(bytes[length] == '\0');
        free(bytes);

        struct Row {
            // File path given to GetKeyTabVal.
            std::string path;
            // Log text the failure must end with.
            std::string line;
        };
        for (const Row &row :
             {Row{missing, "Failed to read Kerberos keytab file " + missing},
              Row{empty, "keytab length 0 is invalid, which should be positive"},
              Row{std::string(5000, 'k'), "Failed to read Kerberos keytab file " + std::string(5000, 'k')}}) {
            // The outputs are reset to non-null, non-zero values so that the check below proves
            // each failure clears them to nullptr and 0.
            bytes = nullptr;
            length = 7;
            // The 5000-character path gets the same read-failure line as the missing file.
            ZK_CHECK(!GetKeyTabVal(&bytes, &length, row.path.c_str()));
            ZK_CHECK(bytes == nullptr && length == 0);
            ZK_CHECK(capture.HasLineEndingWith(row.line));
        }
    });
}

// With isKeytabEncrypt false, the keytab file's bytes come back unchanged and no deciphering is
// attempted.
TEST_F(ZkSecureSteps, PlainKeytabWithTheSwitchOff)
{
    const ZkSecureFixture &f = *sFixture;
    // CryptorCountBalanced at the end shows that no cryptor initialise was left without its
    // uninitialise.
    ZK_IN_CHILD({
        LogCapture capture;
        RyxZkConfParams conf = f.Conf(false);
        char *bytes = nullptr;
        uint32_t length = 0;
        ZK_CHECK(GetDecyptKerberosKeytab(&bytes, &length, f.Keytab().c_str(), &conf));
        ZK_CHECK(std::string(bytes, length) == ReadFile(f.Keytab()));
        free(bytes);
        ZK_CHECK(capture.HasLineEndingWith("Getting Unencrypted Keytab Success"));
        ZK_CHECK(CryptorCountBalanced());
    });
}

// EncKeytab is the fixture's keytab enciphered under domain 3; deciphering it must give back the
// original file's bytes exactly.
TEST_F(ZkSecureSteps, EncipheredKeytabGivesItsPlainBytes)
{
    const ZkSecureFixture &f = *sFixture;
    ZK_IN_CHILD({
        LogCapture capture;
        RyxZkConfParams conf = f.Conf(true);
        char *bytes = nullptr;
        uint32_t length = 0;
        ZK_CHECK(GetDecyptKerberosKeytab(&bytes, &length, f.EncKeytab().c_str(), &conf));
        ZK_CHECK(std::string(bytes, length) == ReadFile(f.Keytab()));
        free(bytes);
        ZK_CHECK(capture.HasLineEndingWith("Getting PlainText of Keytab Success"));
        ZK_CHECK(CryptorCountBalanced());
    });
}

// Audit counts are cumulative in one child: each failing call adds exactly one kDecryptAudit line,
// so the expected counts are 1, 2 and 3.
TEST_F(ZkSecureSteps, KeytabDecipherFailuresAreReportedAndBalanced)
{
    const ZkSecureFixture &f = *sFixture;
    // Never created, so pointing the primary store at it makes the cryptor fail to start.
    std::string noStore = f.Dir() + "/no_store.ksf";
    ZK_IN_CHILD({
        AuditCapture audit;
        LogCapture capture;
        RyxZkConfParams conf = f.Conf(true);
        char *bytes = nullptr;
        uint32_t length = 0;
        // A plain keytab read as cipher text.
        ZK_CHECK(!GetDecyptKerberosKeytab(&bytes, &length, f.Keytab().c_str(), &conf));
        ZK_CHECK(bytes == nullptr && length == 0);
        ZK_CHECK(capture.HasLineEndingWith("Failed to decrypt kerberos keytab"));
        ZK_CHECK_EQ(audit.Count(kDecryptAudit), 1u);
        ZK_CHECK(CryptorCountBalanced());
        // The primary store is missing: the cryptor refuses to start.
        conf.ksfPrimaryPath = noStore.c_str();
        ZK_CHECK(!GetDecyptKerberosKeytab(&bytes, &length, f.EncKeytab().c_str(), &conf));
        ZK_CHECK(
            capture.HasLineEndingWith("Failed to initialize cryptor in decypting Keytab. vyqRet:1  "
                                      "mMessage:Failed to direct ksfPrimaryPath."));
        ZK_CHECK_EQ(audit.Count(kDecryptAudit), 2u);
        ZK_CHECK(CryptorCountBalanced());
        // An empty keytab never reaches the cryptor.
        std::string empty = WriteFile(f.Dir() + "/empty_for_child.keytab", "");
        ZK_CHECK(!GetDecyptKerberosKeytab(&bytes, &length, empty.c_str(), &conf));
        ZK_CHECK(capture.HasLineEndingWith("Fail to get keyTable value. keyTable path:" + empty));
        ZK_CHECK_EQ(audit.Count(kDecryptAudit), 3u);
    });
}

TEST_F(ZkSecureSteps, DecryptPassWordTable)
{
    const ZkSecureFixture &f = *sFixture;
    // Log line for a certificate text that does not split into exactly four comma-separated parts.
    const std::string format =
        "The format of AuthParamsStuc.cert is wrong. Using ',' as split, and including four part";
    // One row per case, each run in its own child so captures and the cryptor count start fresh.
    struct Row {
        // Shown by SCOPED_TRACE when a row fails.
        const char *name;
        std::string cert;
        // When true, the standby store path is set to "" before the call.
        bool emptyStandby;
        // Expected return of DecryptPassWord; on success the certificate text is also compared.
        bool ok;
        // Text that some captured log line must end with.
        std::string line;
        // Expected count of kDecryptAudit lines.
        size_t decryptAudits;
        // Expected count of the DecryptPassWord format-audit line.
        size_t formatAudits;
    };
    // "commaInPassword" is rejected by the four-part check without any deciphering failure;
    // "domainOneCipher" holds a domain-1 cipher text, which fails to decipher and counts one
    // decrypt audit.
    std::vector<Row> rows = {
        {"plain", f.CertText(), false, true, "Get plainText success", 0, 0},
        {"fiveParts", f.CertText() + ",extra", false, false, format, 0, 1},
        {"commaInPassword", f.CertText("comma_password.d0"), false, false, format, 0, 1},
        {"emptyStandby", f.CertText(), true, false,
         "zookeeper get mks path Fail. mKsfPrimaryPath :" + f.Stores().Primary() +
             ",  mKsfStandbyPath: ,  mKsfBackupPath: " + f.Stores().Backup(),
         0, 0},
        {"domainOneCipher", f.CertText("password.d1"), false, false, "Failed to decrypt password", 1, 0},
    };
    // Each row forks its own child, so the counts in one row never include another row's audits.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ZK_IN_CHILD({
            AuditCapture audit;
            LogCapture capture;
            RyxZkConfParams conf = f.Conf(true);
            if (row.emptyStandby) {
                // With an empty standby path, the key-store path check fails and its log names all
                // three paths, the standby one blank.
                conf.ksfStandbyPath = "";
            }
            std::string cert = row.cert;
            ZK_CHECK_EQ(DecryptPassWord(cert, &conf), row.ok);
            ZK_CHECK(capture.HasLineEndingWith(row.line));
            if (row.ok) {
                // On success the certificate string is rewritten in place, its cipher-text part
                // replaced by the plain password kKeyPassword.
                ZK_CHECK_EQ(cert, f.PlainCertText());
            }
            ZK_CHECK_EQ(audit.Count(kDecryptAudit), row.decryptAudits);
            ZK_CHECK_EQ(audit.Count("[zookeeper][RyxZookeeperInit][DecryptPassWord][failed]"), row.formatAudits);
            ZK_CHECK(CryptorCountBalanced());
        });
    }
}

// RyxGetZcert splits "ca,cert,key,passwd" into a record; any failure must leave all five pointers
// null.
TEST(ZkSecureCert, RyxGetZcertCutsFourTokensOrFailsClean)
{
    // Only certstr and ca are freed below; the leak check run at the child's exit would report any
    // other allocation left behind.
    ZK_IN_CHILD({
        AuditCapture audit;
        LogCapture capture;
        zcert_t record{};
        ZK_CHECK(RyxGetZcert("a,b,c,d", &record));
        ZK_CHECK_EQ(std::string(record.certstr), "a,b,c,d");
        ZK_CHECK_EQ(std::string(record.ca), "a");
        ZK_CHECK_EQ(std::string(record.cert), "b");
        ZK_CHECK_EQ(std::string(record.key), "c");
        ZK_CHECK_EQ(std::string(record.passwd), "d");
        free(record.certstr);
        free(record.ca);

        struct Row {
            // Certificate text to split.
            const char *cert;
            // Log text naming the first part that could not be found.
            const char *line;
        };
        for (const Row &row : {Row{"a,b,c", "RyxGetZcert failed. get cert passwd failed."},
                               Row{"a,b,c,", "RyxGetZcert failed. get cert passwd failed."},
                               Row{"a", "RyxGetZcert failed. get cert cert failed."},
                               Row{"a,b", "RyxGetZcert failed. get cert key failed."}}) {
            // A fresh zeroed record per row, so the null check proves the failing call set
            // nothing.
            zcert_t failed{};
            ZK_CHECK(!RyxGetZcert(row.cert, &failed));
            ZK_CHECK(capture.HasLineEndingWith(row.line));
            // With every pointer null after a failure, the caller has nothing to free.
            ZK_CHECK(failed.certstr == nullptr && failed.ca == nullptr && failed.cert == nullptr &&
                     failed.key == nullptr && failed.passwd == nullptr);
        }
        ZK_CHECK_EQ(audit.Count("[zookeeper][RyxGetZcert][GetZcert][failed]"), 4u);
        // An empty part between commas is a part, as the certificate check counts.
        zcert_t gap{};
        ZK_CHECK(RyxGetZcert("a,,c,d", &gap));
        ZK_CHECK_EQ(std::string(gap.cert), "");
        ZK_CHECK_EQ(std::string(gap.passwd), "d");
        free(gap.certstr);
        free(gap.ca);

        std::string secret = "secret";
        ClearStr(secret);
        ZK_CHECK(secret.empty());
    });
}

// --- Kerberos login against the test KDC ---------------------------------

TEST_F(ZkSecureSteps, LoginFromPlainAndEncipheredKeytab)
{
    // Skips the test when no test KDC is available.
    RYX_REQUIRE_KDC();
    const ZkSecureFixture &f = *sFixture;
    // Supplies the client principal the keytabs were made for.
    Kdc kdc;
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        // The login sets process-wide environment variables and loads the Kerberos binding, so
        // each variant runs in its own child.
        ZK_IN_CHILD({
            LogCapture capture;
            RyxZkConfParams conf = f.Conf(encrypted);
            KerberosContext context;
            std::string path = encrypted ? f.EncKeytab() : f.Keytab();
            ZK_CHECK(KeyTabInitial(&context, kdc.client.principal.c_str(), path.c_str(), &conf));
            ZK_CHECK(capture.HasLineEndingWith("Zookeeper keytab kinit Success"));
            ZK_CHECK_EQ(Env("KRB5_KTNAME"), "MEMORY:RYXZkKTName");
            ZK_CHECK_EQ(Env("KRB5CCNAME"), "MEMORY:RYXZkCCName");
            ZK_CHECK_EQ(KrbLook::TgtClient("MEMORY:RYXZkCCName"), kdc.client.principal);
            ZK_CHECK_EQ(KrbLook::KeytabEntries("MEMORY:RYXZkKTName"), 1);
            context.KerberosDestroyCCache();
            ZK_CHECK_EQ(KrbLook::KeytabEntries("MEMORY:RYXZkKTName"), 0);
            ZK_CHECK(CryptorCountBalanced());
        });
    }
}

// The third principal's keytab holds no entry for the client principal, so the entry lookup fails
// and the context must stay empty.
TEST_F(ZkSecureSteps, LoginWithAKeytabLackingThePrincipal)
{
    // Skips the test when no test KDC is available.
    RYX_REQUIRE_KDC();
    const ZkSecureFixture &f = *sFixture;
    Kdc kdc;
    ZK_IN_CHILD({
        LogCapture capture;
        RyxZkConfParams conf = f.Conf(false);
        KerberosContext context;
        ZK_CHECK(!KeyTabInitial(&context, kdc.client.principal.c_str(), kdc.third.keytabPath.c_str(), &conf));
        ZK_CHECK(capture.HasLineEndingWith("zkClient init authentication failed. Error info: GetEntry Failed"));
        ZK_CHECK(context.IsEmpty());
    });
}

// LD_LIBRARY_PATH points at a directory where the Kerberos library cannot be loaded, so the
// binding's dlopen fails.
TEST_F(ZkSecureSteps, LoginWithoutALoadableKerberosLibrary)
{
    const ZkSecureFixture &f = *sFixture;
    // The loader reads its path when the process starts: a fresh copy of
    // the test binary runs the check.
    ScopedEnv path("LD_LIBRARY_PATH", std::string(RYX_ZK_EMPTY_KRB5_DIR));
    // The lambda returns "" when the check passes and otherwise a short reason, which the macro
    // reports.
    RYX_EXPECT_IN_FRESH_PROCESS([&]() -> std::string {
        LogCapture capture;
        RyxZkConfParams conf = f.Conf(false);
        KerberosContext context;
        if (KeyTabInitial(&context, "nobody@RYX.TEST", f.Keytab().c_str(), &conf)) {
            return "login passed";
        }
        return capture.HasLineEndingWith("zkClient init authentication failed. Error info: dlopen krb5 failed")
                   ? ""
                   : "no dlopen line";
    });
}

// While the test holds SetupLock, KeyTabInitial must not finish and must not change KRB5_KTNAME or
// KRB5CCNAME.
TEST_F(ZkSecureSteps, LoginWaitsForTheSetUpLock)
{
    // Skips the test when no test KDC is available.
    RYX_REQUIRE_KDC();
    const ZkSecureFixture &f = *sFixture;
    Kdc kdc;
    // The environment is set to other values first, so any change made by the login while the lock
    // is held would show.
    ZK_IN_CHILD({
        ScopedEnv kt("KRB5_KTNAME", std::string("MEMORY:Other"));
        ScopedEnv cc("KRB5CCNAME", std::string("MEMORY:OtherCC"));
        std::string error;
        ZK_CHECK(KerberosAuthenticationAPI::Initialize(error) == 0);
        std::atomic<bool> done{false};
        std::thread login;
        {
            std::unique_lock<std::mutex> held(KerberosAuthenticationAPI::SetupLock());
            login = std::thread([&] {
                // Built inside the thread so that it lives as long as the login call.
                RyxZkConfParams conf = f.Conf(false);
                KerberosContext context;
                // done becomes true only after the login returns, which cannot happen while the
                // lock is held.
                done = KeyTabInitial(&context, kdc.client.principal.c_str(), f.Keytab().c_str(), &conf);
                // Frees the in-memory cache this login made.
                context.KerberosDestroyCCache();
            });
            // The login reads and checks its keytab first; give it time to
            // reach the lock, then see that nothing moved.
            for (int i = 0; i < 50 && !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ZK_CHECK(!done);
            ZK_CHECK_EQ(Env("KRB5_KTNAME"), "MEMORY:Other");
            ZK_CHECK_EQ(Env("KRB5CCNAME"), "MEMORY:OtherCC");
        }
        login.join();
        ZK_CHECK(done);
        ZK_CHECK_EQ(Env("KRB5CCNAME"), "MEMORY:RYXZkCCName");
    });
}

}  // namespace
}  // namespace ryx::test
