// The settings repository over files in a temporary directory and key stores
// made by keystore_fixture.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "comm/secured/common/secured_info_repo.h"
#include "security/keystore_support.h"
#include "support/log_capture.h"
#include "support/without_file_override.h"

namespace ryx::rpc {
namespace {

using ryx::test::KeyStores;
using ryx::test::WriteFile;
using Options = std::map<std::string, std::string>;

// Files are made once per suite in the key stores' directory; each test builds its own
// SecuredInfoRepo from an options map.
class InfoRepoTest : public ::testing::Test {
protected:
    // Four plain files are encrypted into the stores under indices 0 to 3, written as .enc beside
    // them. The pem files only need to exist, since the repository checks that their paths are
    // real.
    static void SetUpTestSuite()
    {
        sStores = new KeyStores();
        const std::string &d = sStores->Dir();
        WriteFile(d + "/pass.plain", "key password\n");
        WriteFile(d + "/white.plain", "{\"ryx\":[]}");
        // The length is given explicitly, so the two leading bytes and the text are all written.
        WriteFile(d + "/server.kt.plain", std::string("\x05\x02server keytab", 15));
        WriteFile(d + "/client.kt.plain", std::string("\x05\x02client keytab", 15));
        WriteFile(d + "/key.pem", "key");
        WriteFile(d + "/cert.pem", "cert");
        WriteFile(d + "/ca.pem", "ca");
        ASSERT_TRUE(sStores->Make({{0, d + "/pass.plain", d + "/pass.enc"},
                                   {1, d + "/white.plain", d + "/white.enc"},
                                   {2, d + "/server.kt.plain", d + "/server.kt.enc"},
                                   {3, d + "/client.kt.plain", d + "/client.kt.enc"}}));
    }
    static void TearDownTestSuite() { delete sStores; }
    static std::string P(const std::string &name) { return sStores->Dir() + "/" + name; }
    // The stores' own options plus the server TLS paths and the tls.key.encrypted word, exactly as
    // given.
    static Options ServerTls(const std::string &passFile, const std::string &encrypted)
    {
        Options o = sStores->Options();
        o["tls.key.path"] = P("key.pem");
        o["tls.cert.path"] = P("cert.pem");
        o["tls.key.pass.path"] = P(passFile);
        o["tls.key.encrypted"] = encrypted;
        return o;
    }
    // Returns "<failed>" when GetTLSKey fails. The password is copied by its length, so it needs
    // no NUL, and the buffer is freed here only when the repository reports the key as encrypted.
    static std::string TlsPassword(SecuredInfoRepo &repo)
    {
        std::string keyPath;
        unsigned keyPathLength = 0;
        void *password = nullptr;
        int length = 0;
        if (!repo.GetTLSKey(keyPath, keyPathLength, password, length)) {
            return "<failed>";
        }
        std::string text(static_cast<char *>(password), static_cast<size_t>(length));
        if (repo.IsKeyEncrypted()) {
            free(password);
        }
        return text;
    }

    static KeyStores *sStores;
};
KeyStores *InfoRepoTest::sStores = nullptr;

TEST_F(InfoRepoTest, KeyPasswordPlainUnlessExactlyTrue)
{
    // None of these words is exactly "true", so each reads the plain password file as it stands.
    for (const char *word : {"True", "1", "", "yes"}) {
        SecuredInfoRepo repo(false);
        ASSERT_TRUE(repo.Initialize(true, false, false, ServerTls("pass.plain", word))) << word;
        EXPECT_EQ(TlsPassword(repo), "key password\n") << word;  // the newline belongs to it
    }
    SecuredInfoRepo repo(false);
    // Only "true" makes the repository decrypt pass.enc, which yields the same bytes.
    ASSERT_TRUE(repo.Initialize(true, false, false, ServerTls("pass.enc", "true")));
    EXPECT_EQ(TlsPassword(repo), "key password\n");
}

TEST_F(InfoRepoTest, ServerTlsRefusals)
{
    struct Case {
        std::string key;
        std::string value;
        std::string error;
    } cases[] = {
        {"tls.key.pass.path", "", "Failed to read TLSKeyPass from config file."},
        {"tls.key.path", "", "Failed to read TLS private key path from config file."},
        {"tls.key.path", "/nonexistent/key.pem", "TLS private key path from config file not real path."},
        {"tls.cert.path", "", "Failed to read TLS certificate file path from config file."},
        {"tls.cert.path", "/nonexistent/cert.pem", "TLS certificate path from config file not real path."},
    };
    // Each case blanks or redirects one setting of an otherwise good set. mLastErrorMessage is
    // static and shared by every instance, so it is read right after the failing call.
    for (const auto &c : cases) {
        Options o = ServerTls("pass.plain", "");
        o[c.key] = c.value;
        SecuredInfoRepo repo(false);
        EXPECT_FALSE(repo.Initialize(true, false, false, o)) << c.error;
        EXPECT_EQ(SecuredInfoRepo::mLastErrorMessage, c.error);
    }
}

TEST_F(InfoRepoTest, ClientTlsWithoutCrlStillInitialises)
{
    SecuredInfoRepo repo(true);
    ASSERT_TRUE(repo.Initialize(true, false, false, {{"tls.ca.cert.path", P("ca.pem")}}));
    // Initialize succeeds without a CRL, yet the CRL line is left as the last error.
    EXPECT_EQ(SecuredInfoRepo::mLastErrorMessage, "TLS CRL path not real path.");
    std::string path;
    unsigned length = 0;
    repo.GetTLSCaCertPath(path, length);
    EXPECT_EQ(path, P("ca.pem"));
    SecuredInfoRepo missingCa(true);
    // Without a CA path the client's Initialize fails.
    EXPECT_FALSE(missingCa.Initialize(true, false, false, {}));
    EXPECT_EQ(SecuredInfoRepo::mLastErrorMessage, "Failed to get TLS CA certificate file path.");
}

// A CA certificate this process may not reach or read: the client's set-up
// fails naming the path, the reason and the ids the modes were checked for.
TEST_F(InfoRepoTest, ClientCaThisProcessCannotReadNamesWhy)
{
    ryx::test::ClosedCa closed;
    ASSERT_TRUE(closed.Make());
    const std::string locked = P("locked-ca.pem");
    WriteFile(locked, "ca");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // Kept for the rest of the test; the mode-0 file's "Permission denied" text depends on it.
    ryx::test::WithoutFileOverride asAnyUser;
    ASSERT_TRUE(asAnyUser.Ok());
    // Effective ids, e.g. " (uid 1000, gid 1000)" for a process running as 1000:1000.
    const std::string ids = " (uid " + std::to_string(geteuid()) + ", gid " + std::to_string(getegid()) + ")";
    const std::pair<std::string, std::string> cases[] = {
        {closed.Path(), closed.Why()},
        {locked, "TLS CA certificate file not readable. " + locked + ": Permission denied" + ids},
    };
    for (const auto &[path, error] : cases) {
        SecuredInfoRepo repo(true);
        EXPECT_FALSE(repo.Initialize(true, false, false, {{"tls.ca.cert.path", path}})) << path;
        EXPECT_EQ(SecuredInfoRepo::mLastErrorMessage, error);
    }
}

TEST_F(InfoRepoTest, KeyStorePathsAreCheckedAtEverySecretRead)
{
    Options missingBackup = ServerTls("pass.plain", "");
    missingBackup["vyq.ksf.backup.path"] = P("no-such-backup");
    SecuredInfoRepo accepted(false);
    // A backup path naming no file passes both Initialize and the password read.
    ASSERT_TRUE(accepted.Initialize(true, false, false, missingBackup));
    EXPECT_EQ(TlsPassword(accepted), "key password\n");

    // An empty backup or primary path passes Initialize; it fails only when a secret is read.
    for (const char *key : {"vyq.ksf.backup.path", "vyq.ksf.primary.path"}) {
        Options o = ServerTls("pass.plain", "");
        o[key] = "";
        SecuredInfoRepo repo(false);
        ASSERT_TRUE(repo.Initialize(true, false, false, o));  // not looked at yet
        EXPECT_EQ(TlsPassword(repo), "<failed>");
        EXPECT_EQ(SecuredInfoRepo::mLastErrorMessage, "Failed to get the initial content of cryptor from config file.");
    }
}

TEST_F(InfoRepoTest, EncryptedSecretsDecryptToTheirPlainBytes)
{
    Options o = sStores->Options();
    o["auth.kerb.server.principal"] = "server/host@REALM";
    o["auth.kerb.client.principal"] = "client/host@REALM";
    o["auth.kerb.keytab.encrypted"] = "true";
    o["author.file.encrypted"] = "true";
    o["author.file.path"] = P("white.enc");
    // The constructor flag is false for the server and true for the client; each side reads its
    // own encrypted keytab.
    const std::pair<bool, std::string> sides[] = {{false, "server.kt"}, {true, "client.kt"}};
    for (const auto &side : sides) {
        o["auth.kerb.keytab"] = P(side.second + ".enc");
        SecuredInfoRepo repo(side.first);
        ASSERT_TRUE(repo.Initialize(false, true, true, o));
        void *keytab = nullptr;
        unsigned length = 0;
        ASSERT_TRUE(repo.GetKerberosKeytab(keytab, length, false)) << SecuredInfoRepo::mLastErrorMessage;
        // The decrypted bytes must equal the plain file the store was made from.
        EXPECT_EQ(std::string(static_cast<char *>(keytab), length), ryx::test::ReadFile(P(side.second + ".plain")));
        free(keytab);
    }
    SecuredInfoRepo server(false);
    ASSERT_TRUE(server.Initialize(false, true, true, o));
    std::string whitelist;
    unsigned length = 0;
    ASSERT_TRUE(server.GetWhitelist(whitelist, length, false));
    EXPECT_EQ(whitelist, "{\"ryx\":[]}");
    // The server keytab is not readable in the client's domain.
    o["auth.kerb.keytab"] = P("server.kt.enc");
    SecuredInfoRepo client(true);
    ASSERT_TRUE(client.Initialize(false, true, false, o));
    void *keytab = nullptr;
    unsigned keytabLength = 0;
    EXPECT_FALSE(client.GetKerberosKeytab(keytab, keytabLength, false));
    // The decryption fails and reports this text.
    EXPECT_EQ(SecuredInfoRepo::mLastErrorMessage, "Failed to decrypt kerberos keytab.");
}

// Sizes outside the range, and files this process cannot read (the text
// says why, and for which ids).
TEST_F(InfoRepoTest, UnusableKeytabsAreRefused)
{
    WriteFile(P("empty.kt"), "");
    // ftruncate makes a sparse file one byte over 1024000000 without writing data. The error text
    // quotes the length read.
    int fd = open(P("huge.kt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1024000001), 0);  // sparse
    close(fd);
    WriteFile(P("locked.kt"), "keytab");
    ASSERT_EQ(chmod(P("locked.kt").c_str(), 0), 0);
    ryx::test::WithoutFileOverride asAnyUser;
    ASSERT_TRUE(asAnyUser.Ok());
    // The same id suffix as in ClientCaThisProcessCannotReadNamesWhy, for the missing and locked
    // files.
    const std::string ids = " (uid " + std::to_string(geteuid()) + ", gid " + std::to_string(getegid()) + ")";
    const std::pair<std::string, std::string> cases[] = {
        {"empty.kt", "keytab length 0 is invalid, which should be positive"},
        {"huge.kt", "keytab length 1024000001 is invalid, which should be positive"},
        {"missing.kt", "Failed to read Kerberos keytab file " + P("missing.kt") + ": No such file or directory" + ids},
        {"locked.kt", "Failed to read Kerberos keytab file " + P("locked.kt") + ": Permission denied" + ids},
    };
    for (const auto &c : cases) {
        Options o = sStores->Options();
        o["auth.kerb.server.principal"] = "server/host@REALM";
        o["auth.kerb.keytab"] = P(c.first);
        SecuredInfoRepo repo(false);
        ASSERT_TRUE(repo.Initialize(false, true, false, o));
        void *keytab = nullptr;
        unsigned length = 0;
        EXPECT_FALSE(repo.GetKerberosKeytab(keytab, length, false));
        EXPECT_EQ(SecuredInfoRepo::mLastErrorMessage, c.second);
    }
    // The sparse file is removed by hand; the others stay in the suite directory.
    unlink(P("huge.kt").c_str());
}

// A client of another user than the daemon's reads a plain keytab without
// the node's key stores, which it cannot open.
TEST_F(InfoRepoTest, PlainKeytabNeedsNoKeyStore)
{
    // No store options are given, and every store path names a missing file; reading a plain
    // keytab must not need them.
    Options o;
    o["auth.kerb.server.principal"] = "server/host@REALM";
    o["auth.kerb.client.principal"] = "client/host@REALM";
    o["auth.kerb.keytab"] = P("client.kt.plain");
    o["auth.kerb.keytab.encrypted"] = "false";
    o["vyq.ksf.primary.path"] = P("no-such-primary");
    o["vyq.ksf.standby.path"] = P("no-such-standby");
    o["vyq.ksf.backup.path"] = P("no-such-backup");
    SecuredInfoRepo client(true);
    ASSERT_TRUE(client.Initialize(false, true, false, o));
    void *keytab = nullptr;
    unsigned length = 0;
    ASSERT_TRUE(client.GetKerberosKeytab(keytab, length, false)) << SecuredInfoRepo::mLastErrorMessage;
    EXPECT_EQ(std::string(static_cast<char *>(keytab), length), ryx::test::ReadFile(P("client.kt.plain")));
    free(keytab);
}

TEST_F(InfoRepoTest, AuthenticationSettings)
{
    // The client side needs a client principal.
    SecuredInfoRepo client(true);
    EXPECT_FALSE(client.Initialize(false, true, false, {{"auth.kerb.server.principal", "s"}}));
    EXPECT_EQ(SecuredInfoRepo::mLastErrorMessage, "Failed to get client principal.");
    SecuredInfoRepo server(false);
    // For the server side, a server principal without a keytab path fails on the path.
    EXPECT_FALSE(server.Initialize(false, true, false, {{"auth.kerb.server.principal", "s"}}));
    EXPECT_EQ(SecuredInfoRepo::mLastErrorMessage, "Failed to get kerberos keytab file path.");
    // With no settings at all, the missing server principal is what gets reported.
    EXPECT_FALSE(server.Initialize(false, true, false, {}));
    EXPECT_EQ(SecuredInfoRepo::mLastErrorMessage, "Failed to get server principal.");
}

TEST_F(InfoRepoTest, EmptyWhitelistIsAnEmptyText)
{
    ryx::test::LogCapture capture(0, true);
    WriteFile(P("white.empty"), "");
    Options o = sStores->Options();
    o["author.file.path"] = P("white.empty");
    SecuredInfoRepo repo(false);
    ASSERT_TRUE(repo.Initialize(false, false, true, o));
    // Text and length are set to other values first, so the checks show both are overwritten with
    // an empty text of length 0.
    std::string text = "stale";
    unsigned length = 9;
    ASSERT_TRUE(repo.GetWhitelist(text, length, false));
    EXPECT_EQ(text, "");
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(capture.HasLineEndingWith("Whitelist content is empty."));
}

TEST(SafewireVersion, PrintsTheVersionRecord)
{
    // The symbol is looked up in the test program's own global symbols.
    void *self = dlopen(nullptr, RTLD_NOW);
    auto version = reinterpret_cast<int (*)()>(dlsym(self, "SafewireVersion"));
    ASSERT_NE(version, nullptr);
    // stdout is flushed before and after the redirect, so the buffered output lands on the right
    // descriptor.
    fflush(stdout);
    // RYX_TEST_TMPDIR when set, else /tmp; the pid in the name keeps runs from sharing a file.
    std::string path = std::string(std::getenv("RYX_TEST_TMPDIR") ? std::getenv("RYX_TEST_TMPDIR") : "/tmp") +
                       "/safewire_version." + std::to_string(getpid());
    // The original stdout is saved in a duplicate and restored after the call.
    int saved = dup(STDOUT_FILENO);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    version();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    std::string out = ryx::test::ReadFile(path);
    unlink(path.c_str());
    EXPECT_NE(out.find("SoftWare Name: safewire\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Component version: 2.0.0\n"), std::string::npos);
    // The record is exactly five newline-ended lines.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
}

}  // namespace
}  // namespace ryx::rpc
