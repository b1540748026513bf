// libcertwatch as its users see it: the daemon starting the monitor, the
// version function found by name, and what the library exports and needs.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

using ryx::test::DaemonRun;
using ryx::test::Has;

// Scans the task entries of the process; each comm file holds a thread name plus a trailing
// newline. The error_code overload makes a vanished process give false instead of throwing.
bool HasThread(pid_t pid, const std::string &name)
{
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (ryx::test::ReadFile(task.path().string() + "/comm") == name + "\n") {
            return true;
        }
    }
    return false;
}

// Starts the daemon with TLS on and a certificate that ends within the 30 lead, so both an
// Effective record and a Close Expired record must reach the audit log.
TEST(CertwatchDaemon, RyxdWatchesItsTlsCertificate)
{
    ryx::test::TempDir pkiDir;
    ryx::test::TestPki pki(pkiDir.Path());
    ASSERT_TRUE(pki.Ok());
    auto cert = pki.IssueDated("tendays", "127.0.0.1", -1, 10);
    ASSERT_TRUE(cert.ok);

    DaemonRun run;
    ASSERT_TRUE(run.Made());
    std::vector<std::string> conf = {"ryx.quarn.enabled = false",
                                     "ryx.tuning.enabled = false",
                                     "ryx.quarn.meta.node_lists = 192.0.2.1",
                                     "ryx.quarn.rpc.enableTLS = true",
                                     "ryx.quarn.rpc.tls.key.encrypted = false",
                                     "ryx.daemon.certWatch.lead = 30",
                                     "ryx.daemon.certWatch.period = 2"};
    // Both CA settings point at the test CA certificate.
    for (const char *key : {"ryx.quarn.rpc.tls.ca.cert.path", "ryx.quarn.rpc.tls.sdk.ca.cert.path"}) {
        conf.push_back(std::string(key) + " = " + pki.CaCert());
    }
    // Nothing is stored encrypted: the key stores are named, never read.
    for (const char *key : {"ryx.quarn.vyq.ksf.primary.path", "ryx.quarn.vyq.ksf.standby.path",
                            "ryx.quarn.vyq.ksf.backup.path", "ryx.quarn.sdk.vyq.ksf.primary.path",
                            "ryx.quarn.sdk.vyq.ksf.standby.path", "ryx.quarn.sdk.vyq.ksf.backup.path"}) {
        conf.push_back(std::string(key) + " = " + pkiDir.Path() + "/" + key);
    }
    conf.push_back("ryx.quarn.rpc.tls.cert.path = " + cert.cert);
    conf.push_back("ryx.quarn.rpc.tls.key.path = " + cert.key);
    // The key is not encrypted, so the pass file is named but never created.
    conf.push_back("ryx.quarn.rpc.tls.key.pass.path = " + pkiDir.Path() + "/pass");
    run.Conf(conf);
    ASSERT_TRUE(run.Start(RYX_RYXD));
    ASSERT_TRUE(run.WaitRunning()) << run.RunLog();
    EXPECT_TRUE(ryx::test::WaitUntil([&] {
        return Has(run.AuditLog(), "[ExpiredCheck][Cert][Effective]") &&
               Has(run.AuditLog(), "[ExpiredCheck][Cert][Close Expired]");
    })) << run.AuditLog();
    // The monitor must run as a thread named certWatch inside the daemon process.
    EXPECT_TRUE(HasThread(run.Process().Pid(), "certWatch"));
    // SIGTERM must end the daemon with status 0 while the monitor thread is running.
    run.Process().Signal(SIGTERM);
    EXPECT_EQ(run.Process().Wait(), 0);
}

TEST(CertwatchLibrary, VersionFunctionPrintsTheRecord)
{
    // The library takes OpenSSL from its host: keep this program's copy.
    ASSERT_NE(OpenSSL_version_num(), 0u);
    // RTLD_LOCAL keeps the library's symbols out of the global namespace; RTLD_NOW resolves
    // everything at load, so a missing dependency fails here with dlerror text.
    void *lib = dlopen(RYX_LIBCERTWATCH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto version = reinterpret_cast<int (*)(void)>(dlsym(lib, "CertwatchVersion"));
    ASSERT_NE(version, nullptr);
    ryx::test::TempDir dir;
    std::string out = dir.Path() + "/version";
    // Flushing before the redirect keeps earlier buffered output out of the file.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Descriptor 1 now writes to the file; fd is closed because descriptor 1 holds its own
    // reference.
    dup2(fd, STDOUT_FILENO);
    close(fd);
    int last = version();
    // Flushing again before restoring pushes the function's buffered stdio output into the file.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text = ryx::test::ReadFile(out);
    const std::string head =
        "Component Name: Pellmar-ryx-bigdata-spark\nComponent version: 2.0.0\n"
        "Component AppendInfo: _aarch64\nSoftWare Name: certwatch\nSoftWare Build Id: ";
    // Eight characters must follow the fixed head: seven hex digits and one final non-hex
    // character, as checked below.
    ASSERT_EQ(text.size(), head.size() + 8) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", head.size()), head.size() + 7) << text;
    // The return value is the length of the last line: 19 characters of "SoftWare Build Id: ",
    // plus 7 digits and the final character, gives 27.
    EXPECT_EQ(last, static_cast<int>(text.size() - text.rfind("SoftWare Build Id")));
}

TEST(CertwatchLibrary, TakesOpensslFromItsHostAndExportsTheMonitor)
{
    // readelf -d lists the NEEDED libraries; neither libssl nor libcrypto may appear, so OpenSSL
    // must come from the host process.
    auto dynamic = ryx::test::RunProcess({"/usr/bin/readelf", "-d", RYX_LIBCERTWATCH}, {});
    ASSERT_EQ(dynamic.status, 0);
    EXPECT_TRUE(Has(dynamic.out, "[libvyqext.so]")) << dynamic.out;
    EXPECT_FALSE(Has(dynamic.out, "libssl")) << dynamic.out;
    EXPECT_FALSE(Has(dynamic.out, "libcrypto")) << dynamic.out;

    auto symbols = ryx::test::RunProcess({"/usr/bin/nm", "-DC", "--defined-only", RYX_LIBCERTWATCH}, {});
    ASSERT_EQ(symbols.status, 0);
    // C++ names are matched up to the parenthesis of their demangled signature; C names carry a
    // leading space and trailing newline, so only the whole name on its nm line matches.
    for (const char *name :
         {"ryx::security::Certwatch::TimingManagement(", "ryx::security::IsExpiredCheck(",
          " CheckCertificateIsExpired\n", " CheckCertificateCloseExpired\n", " CertwatchVersion\n"}) {
        EXPECT_TRUE(Has(symbols.out, name)) << name;
    }
}

}  // namespace
