// Binding of Cyrus SASL: Debian's library, unbound wrappers, load failures
// and lookup failures, with their log lines and audit records.
#include <gtest/gtest.h>

#include <string>

#include "support/audit_capture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zk_test_util.h"

namespace ryx::test {
namespace {

const std::string kSaslLib = std::string(kZkFixtureDir) + "/libsasl2.so";

// AuditOf("DoDlSaslSetPath") gives "[zookeeper][RyxZookeeperInit][DoDlSaslSetPath][failed]".
std::string AuditOf(const char *step)
{
    return std::string("[zookeeper][RyxZookeeperInit][") + step + "][failed]";
}

TEST(ZkSasl, DebianLibraryBindsAndInitialises)
{
    // Binding must come first: the two calls after it go through the function pointers
    // SaslDlInitialize filled.
    ASSERT_EQ(SaslDlInitialize(kSaslLib.c_str()), 0);
    EXPECT_EQ(DoDlSaslSetPath(0, kZkFixtureDir), 0);
    EXPECT_EQ(DoDlSaslClientInit(nullptr), 0);
}

TEST(ZkSasl, UnboundWrappersLogAndAudit)
{
    AuditCapture audit;
    // Asserting the capture opened keeps the counts below from being read from a capture that
    // never started.
    ASSERT_TRUE(audit.Opened());
    LogCapture capture;
    TempDir tmp;
    EXPECT_EQ(DoDlSaslClientInit(nullptr), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("Sasl dl SaslClientInit failed."));
    EXPECT_EQ(audit.Count(AuditOf("DoDlSaslClientInit")), 1u);

    // A path that fails realpath is rejected with its own line before the call; an existing
    // directory reaches the unbound call and fails there, so both add an audit record, 2 in all.
    EXPECT_EQ(DoDlSaslSetPath(0, (tmp.Path() + "/missing").c_str()), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("Sasl dl SaslSetPath failed. path not realpath"));
    EXPECT_EQ(DoDlSaslSetPath(0, tmp.Path().c_str()), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("Sasl dl SaslSetPath failed."));
    EXPECT_EQ(audit.Count(AuditOf("DoDlSaslSetPath")), 2u);
}

TEST(ZkSasl, MissingLibraryReportsAnEmptyLoaderError)
{
    AuditCapture audit;
    LogCapture capture;
    TempDir tmp;
    // For a file that does not exist the loader error in the line is empty, "<>"; a null path
    // fails too and adds a second record.
    EXPECT_EQ(SaslDlInitialize((tmp.Path() + "/libsasl2.so").c_str()), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("Failed to load sasl dynamic library <libsasl2.so> with error <>"));
    EXPECT_EQ(audit.Count(AuditOf("Sasl_DlInitialize")), 1u);
    EXPECT_EQ(SaslDlInitialize(nullptr), -1);
    EXPECT_EQ(audit.Count(AuditOf("Sasl_DlInitialize")), 2u);
}

TEST(ZkSasl, TextFileGivesTheShortLoadMessage)
{
    AuditCapture audit;
    LogCapture capture;
    TempDir tmp;
    WriteTextFile(tmp.Path() + "/libsasl2.so", "not a library\n");
    EXPECT_EQ(SaslDlInitialize((tmp.Path() + "/libsasl2.so").c_str()), -1);
    // The full text with the loader's error exceeds 63 characters.
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed to load sasl dynamic library"));
    EXPECT_EQ(audit.Count(AuditOf("Sasl_DlInitialize")), 1u);
    // A failed load leaves no library handle behind.
    EXPECT_EQ(g_handleSasl, nullptr);
}

TEST(ZkSasl, LookupErrorsAreLogged)
{
    LogCapture capture;
    EXPECT_EQ(SaslErrorLoadPrint("f", "e"), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed to load sasl function of <f> with error <e>"));
    // A library without the SASL functions: the loader's text is too long for
    // the 64-byte message.
    EXPECT_EQ(SaslDlInitialize((std::string(kZkFixtureDir) + "/libzookeeper_mt.so").c_str()), -1);
    // The short line names only the missing function; the loader's full text stays in g_errorSasl
    // and the function pointer stays unset.
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed to load function of:sasl_client_init"));
    ASSERT_NE(g_errorSasl, nullptr);
    EXPECT_NE(std::string(g_errorSasl).find("sasl_client_init"), std::string::npos);
    EXPECT_EQ(g_dlSaslClientInit, nullptr);
}

}  // namespace
}  // namespace ryx::test
