// The security start-up, one install tree per row: configuration checks,
// the OpenSSL loader, the key-management cryptor and the certificate
// monitor as the harness records them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {

using ryx::test::DaemonRun;
using ryx::test::Has;

// Every key of the TLS, authorization and shared secured groups set.
std::vector<std::string> SecuredKeys(const std::string &home)
{
    std::vector<std::string> lines;
    for (const char *key :
         {"ryx.quarn.rpc.tls.ca.cert.path", "ryx.quarn.rpc.tls.sdk.ca.cert.path", "ryx.quarn.rpc.tls.cert.path",
          "ryx.quarn.rpc.tls.key.path", "ryx.quarn.rpc.tls.key.pass.path", "ryx.quarn.vyq.ksf.primary.path",
          "ryx.quarn.vyq.ksf.standby.path", "ryx.quarn.vyq.ksf.backup.path", "ryx.quarn.sdk.vyq.ksf.primary.path",
          "ryx.quarn.sdk.vyq.ksf.standby.path", "ryx.quarn.sdk.vyq.ksf.backup.path",
          "ryx.quarn.rpc.author.file.path"}) {
        // Each key names a file of its own name under home/security, so expected paths are rebuilt
        // with Path(home, key); no file is created here.
        lines.push_back(std::string(key) + " = " + home + "/security/" + key);
    }
    // The two encryption switches start false. Rows turn one on by appending the same key later,
    // and their expected cryptor calls show that the later line is the one read. Rows empty a path
    // the same way.
    lines.push_back("ryx.quarn.rpc.author.type = whitelist");
    lines.push_back("ryx.quarn.rpc.tls.key.encrypted = false");
    lines.push_back("ryx.quarn.rpc.author.file.encrypted = false");
    return lines;
}

std::string Path(const std::string &home, const char *key)
{
    return home + "/security/" + key;
}

// Lines and calls take the home because every expected path sits inside the row's own fresh
// install tree.
struct Row {
    const char *name;
    std::function<std::vector<std::string>(const std::string &home)> conf;
    std::string cryptor;             // the cryptor's answer
    bool starts;                     // else exit 255 after "Failed to execute SecurityInitialize()"
    std::vector<std::string> lines;  // in the run log, in this order
    std::function<std::vector<std::string>(const std::string &home)> calls;  // cryptor and monitor
};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string> &b)
{
    // b's lines come after a's in ryx.conf, which is how rows override a key.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string CryptorCall(const std::string &home)
{
    // The three key-store paths in primary, standby, backup order, then the 4 the harness records
    // after them.
    return "cryptor " + Path(home, "ryx.quarn.vyq.ksf.primary.path") + " " +
           Path(home, "ryx.quarn.vyq.ksf.standby.path") + " " + Path(home, "ryx.quarn.vyq.ksf.backup.path") + " 4";
}

std::string CertWatch(const std::string &path, bool rootKey, bool cert)
{
    // CertWatch("", true, false) gives "certwatch path= period=86400 lead=7 rootKey=true
    // cert=false", the record expected with TLS off.
    return "certwatch path=" + path + " period=86400 lead=7 rootKey=" + (rootKey ? "true" : "false") +
           " cert=" + (cert ? "true" : "false");
}

TEST(RyxdSecurity, StartUpRows)
{
    const std::string TLS_ON = "ryx.quarn.rpc.enableTLS = true";
    const std::string KEYTAB_ENCRYPTED = "ryx.quarn.rpc.auth.kerb.keytab.encrypted = true";
    // For rows where neither the cryptor nor the monitor may be called.
    auto none = [](const std::string &) { return std::vector<std::string>{}; };
    std::vector<Row> rows = {
        // The loader needs both paths with every security switch off too.
        {"every switch off, both OpenSSL paths empty",
         [](const std::string &) {
             // The loader fails before any security check, so no cryptor or monitor call is
             // expected.
             return std::vector<std::string>{"ryx.quarn.rpc.openssl.path = ", "ryx.quarn.rpc.crypto.path = "};
         },
         "",
         false,
         {"] SSL path or crypto path is not exist or too long.", "] Failed to execute OpensslInitialize()"},
         none},
        {"ssl library missing",
         [](const std::string &home) {
             // Only the ssl path is broken: after the failed set, the log reports the crypto path
             // as loading and then the ssl path as missing.
             return std::vector<std::string>{"ryx.quarn.rpc.openssl.path = " + home + "/missing/libssl.so.3"};
         },
         "",
         false,
         {"] Failed to Set path. return:0\n", "] ryx.quarn.rpc.crypto.path = ", ": it loads\n",
          "] ryx.quarn.rpc.openssl.path = ", "/missing/libssl.so.3: it does not exist\n"},
         none},
        {"tls on, certificate path empty",
         [&](const std::string &home) {
             // The certificate path is emptied by a later line; the check names the key that must
             // not be empty.
             return With(SecuredKeys(home), {TLS_ON, "ryx.quarn.rpc.tls.cert.path = "});
         },
         "",
         false,
         {"] Wrong configuration in ryx.conf, because of following mistakes:\n",
          "] Invalid value for <ryx.quarn.rpc.tls.cert.path>, it should not be empty\n"},
         none},
        {"tls and authorization on, three keys empty",
         [&](const std::string &home) {
             // The keys are emptied in cert, ca, author order, but the messages are expected as
             // ca, cert, author, so their order does not follow ryx.conf.
             return With(SecuredKeys(home),
                         {TLS_ON, "ryx.quarn.rpc.enableAuthorization = true", "ryx.quarn.rpc.tls.cert.path = ",
                          "ryx.quarn.rpc.tls.ca.cert.path = ", "ryx.quarn.rpc.author.file.path = "});
         },
         "",
         false,
         {"] Wrong configuration in ryx.conf, because of following mistakes:\n",
          "] Invalid value for <ryx.quarn.rpc.tls.ca.cert.path>, it should not be empty\n",
          "] Invalid value for <ryx.quarn.rpc.tls.cert.path>, it should not be empty\n",
          "] Invalid value for <ryx.quarn.rpc.author.file.path>, it should not be empty\n"},
         none},
        {"tls on, nothing encrypted",
         [&](const std::string &home) { return With(SecuredKeys(home), {TLS_ON}); },
         "",
         true,
         {},
         [](const std::string &home) {
             // Nothing is encrypted, so there is no cryptor call; the monitor watches the
             // certificate with rootKey=false.
             return std::vector<std::string>{CertWatch(Path(home, "ryx.quarn.rpc.tls.cert.path"), false, true)};
         }},
        {"tls on, switch reads True",
         [&](const std::string &home) {
             // A capitalised True neither fails the load nor opens the key stores: the calls match
             // the nothing-encrypted row.
             return With(SecuredKeys(home), {TLS_ON, "ryx.quarn.rpc.tls.key.encrypted = True"});
         },
         "",
         true,
         {},
         [](const std::string &home) {
             return std::vector<std::string>{CertWatch(Path(home, "ryx.quarn.rpc.tls.cert.path"), false, true)};
         }},
        {"tls on, key encrypted",
         [&](const std::string &home) {
             return With(SecuredKeys(home), {TLS_ON, "ryx.quarn.rpc.tls.key.encrypted = true"});
         },
         "",
         true,
         {},
         [](const std::string &home) {
             // The cryptor is called before the monitor, which now watches the root key as well.
             return std::vector<std::string>{CryptorCall(home),
                                             CertWatch(Path(home, "ryx.quarn.rpc.tls.cert.path"), true, true)};
         }},
        {"tls off, keytab encrypted",
         [&](const std::string &home) { return With(SecuredKeys(home), {KEYTAB_ENCRYPTED}); },
         "",
         true,
         {},
         [](const std::string &home) {
             // With TLS off the monitor gets an empty path and cert=false, but still watches the
             // root key.
             return std::vector<std::string>{CryptorCall(home), CertWatch("", true, false)};
         }},
        {"standby key store empty",
         [&](const std::string &home) {
             // An encrypted keytab needs the standby store path; the message ends with its empty
             // value.
             return With(SecuredKeys(home), {KEYTAB_ENCRYPTED, "ryx.quarn.vyq.ksf.standby.path = "});
         },
         "",
         false,
         {"] Failed to valid security certwatch dependency path.mKsfStandbyPath: \n"},
         none},
        // The switches that opened the stores, and each store file tried.
        {"cryptor refuses, key stores missing",
         [&](const std::string &home) {
             // The cryptor's answer "1" makes it refuse. The log then names both switches in this
             // order and says that the primary and standby files are missing.
             return With(SecuredKeys(home), {KEYTAB_ENCRYPTED, "ryx.quarn.rpc.tls.key.encrypted = true"});
         },
         "1",
         false,
         {"] Failed to initialize vyq.\n",
          "] The daemon opens its key stores because of ryx.quarn.rpc.tls.key.encrypted = true, "
          "ryx.quarn.rpc.auth.kerb.keytab.encrypted = true (false for a secret kept in plain text)\n",
          "] Key store ryx.quarn.vyq.ksf.primary.path = ",
          "/security/ryx.quarn.vyq.ksf.primary.path: it does not exist\n",
          "] Key store ryx.quarn.vyq.ksf.standby.path = ",
          "/security/ryx.quarn.vyq.ksf.standby.path: it does not exist\n"},
         [](const std::string &home) { return std::vector<std::string>{CryptorCall(home)}; }},
        // Root makes another user's store 0600: no cause to name there.
        {"cryptor refuses, a store open to others of another owner, the other no key store",
         [&](const std::string &home) {
             std::filesystem::create_directories(home + "/security");
             std::string primary = Path(home, "ryx.quarn.vyq.ksf.primary.path");
             // Primary gets content the check reports as sound and standby gets plain text; backup
             // is left missing and no line about it is expected.
             std::ofstream(primary) << "VYQKSF01 and more";
             EXPECT_EQ(chown(primary.c_str(), 65534, 65534), 0);
             EXPECT_EQ(chmod(primary.c_str(), 0644), 0);
             std::ofstream(Path(home, "ryx.quarn.vyq.ksf.standby.path")) << "a plain text file";
             // Only the keytab switch is set, so the reasons line names it alone before the
             // parenthesis.
             return With(SecuredKeys(home), {KEYTAB_ENCRYPTED});
         },
         "1",
         false,
         {"] Failed to initialize vyq.\n",
          "] The daemon opens its key stores because of ryx.quarn.rpc.auth.kerb.keytab.encrypted = true (",
          "/security/ryx.quarn.vyq.ksf.primary.path: it looks sound\n",
          "/security/ryx.quarn.vyq.ksf.standby.path: it is not a key store (no key-store header)\n"},
         [](const std::string &home) { return std::vector<std::string>{CryptorCall(home)}; }},
        {"all off", none, "", true, {}, none},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        DaemonRun run;
        ASSERT_TRUE(run.Made());
        // Services go off first; the row's lines follow later in ryx.conf.
        run.Conf({"ryx.quarn.enabled = false", "ryx.tuning.enabled = false"});
        run.Conf(row.conf(run.Home()));
        // The cryptor variable is set for every row, and is empty where the row gives no answer.
        ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS, {"RYXD_HARNESS_CRYPTOR=" + row.cryptor}));
        if (row.starts) {
            ASSERT_TRUE(run.WaitRunning());
            run.Process().Signal(SIGTERM);
            // A run that starts must stop on SIGTERM with status 0.
            EXPECT_EQ(run.Process().Wait(), 0);
        } else {
            // A start that fails while initialising leaves no pid file and
            // says only this on standard output; the reasons are in the log.
            EXPECT_EQ(run.Process().Wait(), 255);
            // Security fails before the cluster service is initialised.
            EXPECT_FALSE(run.Recorded("cluster Initialize"));
            EXPECT_EQ(run.Process().Out(), "Failed to initialize ryx daemon.\n");
            EXPECT_FALSE(std::filesystem::exists(run.Home() + "/work/pids/ryxd.pid"));
        }
        std::string log = run.RunLog();
        size_t at = 0;
        for (const auto &line : row.lines) {
            size_t found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << log;
            // An ordered search: each expected line must follow the end of the previous match. A
            // missing line leaves the position unchanged, so the remaining lines are still
            // checked.
            at = found == std::string::npos ? at : found + line.size();
        }
        if (!row.starts) {
            // The SecurityInitialize failure must come after every row line.
            EXPECT_NE(log.find("] Failed to execute SecurityInitialize()", at), std::string::npos) << log;
        }
        std::vector<std::string> security;
        for (const auto &call : run.Calls()) {
            // Only cryptor and certwatch records are compared, in the order the harness wrote
            // them.
            if (call.rfind("cryptor", 0) == 0 || call.rfind("certwatch", 0) == 0) {
                security.push_back(call);
            }
        }
        EXPECT_EQ(security, row.calls(run.Home()));
    }
}

}  // namespace
