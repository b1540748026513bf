// Binding of the ZooKeeper client: the library's shape, the version record,
// unbound wrappers, loading from a directory, fake clients and unloading.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "zk_test_util.h"

namespace ryx::test {
namespace {

TEST(ZkShape, ConstantsResolveFromLibzkglueAlone)
{
    // The probe is compiled against Debian's header and linked only with libzkglue.
    ProcessResult result = RunProcess({RYX_ZK_CONSTANTS_PROBE}, {});
    // A failure to link or load against libzkglue shows as a nonzero status before any output is
    // compared.
    ASSERT_EQ(result.status, 0);
    // The expected text follows the probe's printf order exactly. A changed constant in libzkglue
    // shows up as a text mismatch.
    EXPECT_EQ(result.out,
              "ZOO_CREATED_EVENT 1\n"
              "ZOO_DELETED_EVENT 2\n"
              "ZOO_CHANGED_EVENT 3\n"
              "ZOO_CHILD_EVENT 4\n"
              "ZOO_SESSION_EVENT -1\n"
              "ZOO_EXPIRED_SESSION_STATE -112\n"
              "ZOO_AUTH_FAILED_STATE -113\n"
              "ZOO_CONNECTING_STATE 1\n"
              "ZOO_ASSOCIATING_STATE 2\n"
              "ZOO_CONNECTED_STATE 3\n"
              "ZOO_READONLY_STATE 5\n"
              "ZOO_SSL_CONNECTING_STATE 7\n"
              "ZOO_NOTCONNECTED_STATE 999\n"
              "ZOO_EPHEMERAL 1\n"
              "ZOO_SEQUENCE 2\n"
              "ZOO_OPEN_ACL_UNSAFE 1 0x1f world anyone\n");
}

// The C names, and of the C++ ones only the classes every carrier shares:
// the cryptor and the Kerberos binding and context.
TEST(ZkShape, LinksNeitherClientNorSaslAndExportsOnlyCNames)
{
    const char *readelf = "/usr/bin/readelf";
    const char *nm = "/usr/bin/nm";
    // Checks the fixed paths first, so a machine without binutils skips the test instead of
    // failing inside RunProcess.
    if (access(readelf, X_OK) != 0 || access(nm, X_OK) != 0) {
        GTEST_SKIP() << "binutils (readelf, nm) are not installed";
    }
    ProcessResult dynamic = RunProcess({readelf, "-d", RYX_ZKGLUE_FILE}, {});
    ASSERT_EQ(dynamic.status, 0);
    EXPECT_NE(dynamic.out.find("(NEEDED)"), std::string::npos);
    EXPECT_NE(dynamic.out.find("[libvyqext.so]"), std::string::npos) << dynamic.out;
    // None of these may appear anywhere in the dynamic section. The glue reaches the client and
    // SASL only through ZkMtDlInitialize and SaslDlInitialize.
    for (const char *linked : {"zookeeper", "sasl", "krb5", "gssapi"}) {
        EXPECT_EQ(dynamic.out.find(linked), std::string::npos) << linked << "\n" << dynamic.out;
    }

    ProcessResult symbols = RunProcess({nm, "-D", "--defined-only", RYX_ZKGLUE_FILE}, {});
    ASSERT_EQ(symbols.status, 0);
    // Each name is wrapped in a leading blank and a trailing newline, so it must match a whole
    // symbol in nm's last column. For example, " RyxGetZcert\n" does not match the
    // RyxGetZcertFailProc line.
    for (const char *name : {" RyxZookeeperInit\n",
                             " RyxGetZkHandle\n",
                             " DoDlZooCreate\n",
                             " ZOO_OPEN_ACL_UNSAFE\n",
                             " g_dlZooAgetChildren\n",
                             " g_printSaslStr\n",
                             " SaslDlInitialize\n",
                             " ZkglueVersion\n",
                             " KeyTabInitial\n",
                             " GetDecyptKerberosKeytab\n",
                             " GetKeyTabVal\n",
                             " SolveVyqRet\n",
                             " SaslClientInit\n",
                             " CertAccess\n",
                             " ZkTlsSet\n",
                             " DecryptPassWord\n",
                             " DoVyqDecryp\n",
                             " RyxGetZcert\n",
                             " RyxGetZcertFailProc\n",
                             " ClearStr\n"}) {
        EXPECT_NE(symbols.out.find(name), std::string::npos) << name;
    }
    ProcessResult demangled = RunProcess({nm, "-D", "--defined-only", "-C", RYX_ZKGLUE_FILE}, {});
    ASSERT_EQ(demangled.status, 0);
    std::vector<std::string> plain;
    std::vector<std::string> shown;
    // Splits both listings into lines. Any text after the last newline is dropped.
    for (const std::string *text : {&symbols.out, &demangled.out}) {
        auto &lines = text == &symbols.out ? plain : shown;
        size_t begin = 0;
        for (size_t nl; (nl = text->find('\n', begin)) != std::string::npos; begin = nl + 1) {
            lines.push_back(text->substr(begin, nl - begin));
        }
    }
    // The loop below pairs line i of the raw listing with line i of the demangled one. Both
    // listings must therefore hold the same symbols in the same order, and this check guards the
    // count.
    ASSERT_EQ(plain.size(), shown.size());
    const std::vector<std::string> shared = {"ryx::security::Cryptor",
                                             "ryx::security::VyqCryptor",
                                             "ryx::security::KerberosAuthenticationAPI::",
                                             "ryx::security::KerberosContext::",
                                             "ryx::security::g_userName",
                                             "ryx::security::g_vyqConfig",
                                             "ryx::security::UserDefiVyqLogCallback"};
    size_t mangled = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        // Only mangled C++ names (a field starting with _Z) must fall under a shared prefix; plain
        // C names pass unchecked.
        if (plain[i].find(" _Z") == std::string::npos) {
            continue;
        }
        ++mangled;
        bool known = false;
        for (const auto &prefix : shared) {
            known = known || shown[i].find(prefix) != std::string::npos;
        }
        EXPECT_TRUE(known) << shown[i];
    }
    // Without this, a library with no mangled names would pass the loop above vacuously.
    EXPECT_GT(mangled, 0u);
    // These two data members of the shared classes must be exported by name as well.
    EXPECT_NE(demangled.out.find("ryx::security::VyqCryptor::mCount"), std::string::npos);
    EXPECT_NE(demangled.out.find("ryx::security::KerberosAuthenticationAPI::krb5Handle"), std::string::npos);
}

TEST(ZkShape, VersionRecordAfterLoadingTheLibraryAlone)
{
    // The probe loads libzkglue alone with RTLD_LOCAL and exits 0 only if ZkglueVersion returned a
    // positive value; out holds whatever it printed.
    ProcessResult result = RunProcess({RYX_ZK_DLOPEN_PROBE, RYX_ZKGLUE_FILE}, {});
    ASSERT_EQ(result.status, 0) << result.out;
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t nl; (nl = result.out.find('\n', begin)) != std::string::npos; begin = nl + 1) {
        lines.push_back(result.out.substr(begin, nl - begin));
    }
    // Exactly five lines: an extra or a missing line fails here before any content is compared.
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[0], "Component Name: Pellmar-ryx-bigdata-spark");
    EXPECT_EQ(lines[1], "Component version: 2.0.0");
    EXPECT_EQ(lines[2], "Component AppendInfo: _aarch64");
    EXPECT_EQ(lines[3], "SoftWare Name: zkglue");
    const std::string idPrefix = "SoftWare Build Id: ";
    ASSERT_EQ(lines[4].compare(0, idPrefix.size(), idPrefix), 0);
    std::string id = lines[4].substr(idPrefix.size());
    // Only the length (7) and the lowercase hex alphabet are checked, because the id's value
    // differs from build to build.
    EXPECT_EQ(id.size(), 7u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

// Every wrapper with its result while nothing is bound.
struct UnboundCall {
    const char *name;
    std::function<long()> call;
    // Every entry expects -1 except the three init wrappers, whose null handle isNull turns into
    // 0.
    long expected;
};

std::vector<UnboundCall> UnboundCalls()
{
    auto *zh = reinterpret_cast<zhandle_t *>(0x1);  // never dereferenced while unbound
    // Maps a returned handle to 0 for null and 1 otherwise, so the init wrappers fit this table of
    // long results.
    auto isNull = [](zhandle_t *h) { return h == nullptr ? 0L : 1L; };
    return {
        {"DoDlZookeeperInit", [=] { return isNull(DoDlZookeeperInit("h", nullptr, 1, nullptr, nullptr, 0, nullptr)); },
         0},
        {"DoDlZookeeperInitSasl",
         [=] { return isNull(DoDlZookeeperInitSasl("h", nullptr, 1, nullptr, nullptr, 0, nullptr, nullptr)); }, 0},
        {"DoDlZookeeperInitSsl",
         [=] { return isNull(DoDlZookeeperInitSsl("h", "c", nullptr, 1, nullptr, nullptr, 0)); }, 0},
        {"DoDlZookeeperClose", [=] { return DoDlZookeeperClose(zh); }, -1},
        {"DoDlZoRecvTimeout", [=] { return DoDlZoRecvTimeout(zh); }, -1},
        {"DoDlZooSetDebugLevel", [] { return DoDlZooSetDebugLevel(1); }, -1},
        {"DoDlZooCreate", [=] { return DoDlZooCreate(zh, "/a", nullptr, -1, nullptr, 0, nullptr, 0); }, -1},
        {"DoDlZooDelete", [=] { return DoDlZooDelete(zh, "/a", -1); }, -1},
        {"DoDlZooExists", [=] { return DoDlZooExists(zh, "/a", 0, nullptr); }, -1},
        {"DoDlZooWexists", [=] { return DoDlZooWexists(zh, "/a", nullptr, nullptr, nullptr); }, -1},
        {"DoDlZooGet", [=] { return DoDlZooGet(zh, "/a", 0, nullptr, nullptr, nullptr); }, -1},
        {"DoDlZooWget", [=] { return DoDlZooWget(zh, "/a", nullptr, nullptr, nullptr, nullptr, nullptr); }, -1},
        {"DoDlZooSet", [=] { return DoDlZooSet(zh, "/a", "v", 1, -1); }, -1},
        {"DoDlZooGetChildren", [=] { return DoDlZooGetChildren(zh, "/a", 0, nullptr); }, -1},
        {"DoDlZooWgetChildren", [=] { return DoDlZooWgetChildren(zh, "/a", nullptr, nullptr, nullptr); }, -1},
        {"DoDlDeallocateStringVector", [] { return DoDlDeallocateStringVector(nullptr); }, -1},
    };
}

void ExpectAllUnbound(LogCapture &capture)
{
    for (const auto &c : UnboundCalls()) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
    // Unbound calls must fail without writing any log line, so the capture has to stay empty after
    // the whole table runs.
    EXPECT_TRUE(capture.Texts().empty());
}

TEST(ZkShape, UnboundWrappersGiveTheirUnboundValueQuietly)
{
    LogCapture capture;
    // Pins the table at 16 entries, so a row dropped by mistake fails here.
    ASSERT_EQ(UnboundCalls().size(), 16u);
    ExpectAllUnbound(capture);
}

// Directories the binding refuses, each with its message.
struct BadDirectory {
    const char *label;
    std::function<std::string(const std::string &tmp)> make;  // gives the directory text
    // When set, the test passes nullptr instead of the made text. The Null and Empty cases differ
    // only in this flag.
    bool isNull;
    std::string message;
};

// gtest prints the parameter with this, so a failure names its case by label rather than dumping
// the struct.
void PrintTo(const BadDirectory &dir, std::ostream *os)
{
    *os << dir.label;
}

class ZkBindingRefuses : public testing::TestWithParam<BadDirectory> {};

TEST_P(ZkBindingRefuses, WithItsMessage)
{
    TempDir tmp;
    LogCapture capture;
    std::string dir = GetParam().make(tmp.Path());
    // Each refused directory returns -1, logs its own message at the end of a line and leaves
    // g_handleZkMt null.
    EXPECT_EQ(ZkMtDlInitialize(false, GetParam().isNull ? nullptr : dir.c_str()), -1);
    EXPECT_TRUE(capture.HasLineEndingWith(GetParam().message)) << GetParam().message;
    EXPECT_EQ(g_handleZkMt, nullptr);
}

// TooLong uses 4090 characters, so appending the library file name fails in snprintf_s before the
// path is checked.
INSTANTIATE_TEST_SUITE_P(
    Directories, ZkBindingRefuses,
    testing::Values(
        BadDirectory{"Null", [](const std::string &) { return std::string(); }, true, "ryxLibPath is empty"},
        BadDirectory{"Empty", [](const std::string &) { return std::string(); }, false, "ryxLibPath is empty"},
        BadDirectory{"WithoutLibrary", [](const std::string &t) { return t; }, false, "result zk mt path is not real"},
        BadDirectory{"TooLong", [](const std::string &) { return std::string(4090, 'd'); }, false,
                     "failed to use snprintf_s to concat so path"}),
    [](const testing::TestParamInfo<BadDirectory> &info) { return std::string(info.param.label); });

TEST(ZkBinding, TextFileNamedLikeTheClientIsNotLoaded)
{
    TempDir tmp;
    // A text file with the client's name passes the path check and fails only at loading, which
    // logs one line carrying the loader's error.
    WriteTextFile(tmp.Path() + "/libzookeeper_mt.so", "not a library\n");
    LogCapture capture;
    EXPECT_EQ(ZkMtDlInitialize(false, tmp.Path().c_str()), -1);
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("] Failed to load zk dynamic library <libzookeeper_mt.so> with error <"), std::string::npos)
        << texts[0];
    EXPECT_EQ(g_handleZkMt, nullptr);
}

TEST(ZkBinding, DebianClientBindsWhenNotSecure)
{
    // Without secure mode the client binds, and the two secure entry points stay null.
    ASSERT_EQ(ZkMtDlInitialize(false, kZkFixtureDir), 0);
    EXPECT_NE(g_handleZkMt, nullptr);
    EXPECT_EQ(DoDlZooSetDebugLevel(1), 0);
    String_vector empty{0, nullptr};
    EXPECT_EQ(DoDlDeallocateStringVector(&empty), 0);
    EXPECT_EQ(g_dlZookeeperInitSasl, nullptr);
    EXPECT_EQ(g_dlZookeeperInitSsl, nullptr);
}

TEST(ZkBinding, DebianClientLacksTheSecureEntryPoints)
{
    LogCapture capture;
    // Secure mode goes on to zookeeper_init_sasl, which this client lacks. Binding stops there
    // with exactly one error-level line.
    ASSERT_EQ(ZkMtDlInitialize(true, kZkFixtureDir), -1);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, kYlogErrorLevel);
    EXPECT_EQ(lines[0].second.rfind("Failed to load zk function of <zookeeper_init_sasl> with error <", 0), 0u)
        << lines[0].second;
    // The 18 bound before it stay bound; the last two were never reached.
    String_vector empty{0, nullptr};
    EXPECT_EQ(DoDlDeallocateStringVector(&empty), 0);
    EXPECT_NE(g_dlZooGet, nullptr);
    EXPECT_NE(g_dlZooAset, nullptr);
    EXPECT_EQ(DoDlZooSetDebugLevel(1), -1);
    EXPECT_EQ(DoDlZookeeperInit("127.0.0.1:1", nullptr, 1000, nullptr, nullptr, 0, nullptr), nullptr);
    // A later non-secure call on the same directory succeeds and binds zoo_set_debug_level too, so
    // the failed secure attempt does not block it.
    EXPECT_EQ(ZkMtDlInitialize(false, kZkFixtureDir), 0);
    EXPECT_EQ(DoDlZooSetDebugLevel(1), 0);
}

TEST(ZkBinding, FakeWithoutOneFunctionStopsAtIt)
{
    LogCapture capture;
    ASSERT_EQ(ZkMtDlInitialize(false, kZkFakeNoWgetDir), -1);
    ASSERT_EQ(capture.Texts().size(), 1u);
    // Binding stops at zoo_wget, the function this fake lacks, and logs one line for it.
    EXPECT_EQ(capture.Texts()[0].rfind("Failed to load zk function of <zoo_wget> with error <", 0), 0u);
    // zoo_wexists comes before zoo_wget, zoo_get after it.
    EXPECT_EQ(DoDlZooWexists(nullptr, "/a", nullptr, nullptr, nullptr), FAKE_ZK_INT_MARKER(FAKE_ZOO_WEXISTS));
    // The call reached the fake: the counter is 1, and the result was marker 7000 + 11 = 7011.
    EXPECT_EQ(FakeCalls(FAKE_ZOO_WEXISTS), 1);
    EXPECT_EQ(DoDlZooGet(nullptr, "/a", 0, nullptr, nullptr, nullptr), -1);
    // zoo_get is bound after zoo_wget, so it was never reached. Its wrapper returns -1 without
    // calling into the fake.
    EXPECT_EQ(FakeCalls(FAKE_ZOO_GET), 0);
}

TEST(ZkBinding, FullFakeBindsTheSecureEntryPoints)
{
    // Every function is present, so secure mode binds. Each init wrapper returns its own marker,
    // which shows the call reached the matching fake function.
    ASSERT_EQ(ZkMtDlInitialize(true, kZkFakeFullDir), 0);
    EXPECT_EQ(DoDlZookeeperInitSasl("h", nullptr, 1, nullptr, nullptr, 0, nullptr, nullptr),
              FAKE_ZK_HANDLE_MARKER(FAKE_ZOOKEEPER_INIT_SASL));
    EXPECT_EQ(DoDlZookeeperInitSsl("h", "c", nullptr, 1, nullptr, nullptr, 0),
              FAKE_ZK_HANDLE_MARKER(FAKE_ZOOKEEPER_INIT_SSL));
    EXPECT_EQ(FakeCalls(FAKE_ZOOKEEPER_INIT_SASL), 1);
}

TEST(ZkBinding, FirstLoadedClientStaysButEachPathMustResolve)
{
    ASSERT_EQ(ZkMtDlInitialize(false, kZkFakeFullDir), 0);
    // The second directory is accepted, but the first loaded client stays: zoo_exists still
    // answers with the fake's 7001.
    ASSERT_EQ(ZkMtDlInitialize(false, kZkFixtureDir), 0);
    EXPECT_EQ(DoDlZooExists(nullptr, "/a", 0, nullptr), FAKE_ZK_INT_MARKER(FAKE_ZOO_EXISTS));
    TempDir tmp;
    LogCapture capture;
    // A missing path is still refused with its message, and the bound fake stays usable
    // afterwards.
    EXPECT_EQ(ZkMtDlInitialize(false, (tmp.Path() + "/missing").c_str()), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("result zk mt path is not real"));
    EXPECT_EQ(DoDlZooExists(nullptr, "/a", 0, nullptr), FAKE_ZK_INT_MARKER(FAKE_ZOO_EXISTS));
}

TEST(ZkBinding, CloseFunctionsLeaveEveryWrapperUnbound)
{
    ASSERT_EQ(ZkMtDlInitialize(false, kZkFixtureDir), 0);
    ASSERT_EQ(SaslDlInitialize((std::string(kZkFixtureDir) + "/libsasl2.so").c_str()), 0);
    EXPECT_EQ(ZkMtDlClose(), 0);
    EXPECT_EQ(SaslDlClose(), 0);
    // Closing sets both handles back to null, and every wrapper then gives its unbound value
    // without logging.
    EXPECT_EQ(g_handleZkMt, nullptr);
    EXPECT_EQ(g_handleSasl, nullptr);
    LogCapture capture;
    ExpectAllUnbound(capture);
    // Unlike the table's wrappers, the unbound SASL wrapper also logs a line. It is called after
    // ExpectAllUnbound, which needs the capture empty.
    EXPECT_EQ(DoDlSaslClientInit(nullptr), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("Sasl dl SaslClientInit failed."));
    // Closing again is harmless.
    EXPECT_EQ(ZkMtDlClose(), 0);
    EXPECT_EQ(SaslDlClose(), 0);
}

TEST(ZkBinding, LoadErrorPrintFallsBackBeyond511Characters)
{
    LogCapture capture;
    EXPECT_EQ(ZkErrorLoadPrint("zoo_get", "short"), -1);
    // Both calls return -1. The 600-character error does not fit the message, so a shorter line
    // without the error text is logged instead.
    EXPECT_EQ(ZkErrorLoadPrint("zoo_get", std::string(600, 'e').c_str()), -1);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Logged verbatim at error level with an empty tag.
    EXPECT_EQ(lines[0], std::make_pair(kYlogErrorLevel,
                                       std::string("Failed to load zk function of <zoo_get> with error <short>")));
    EXPECT_EQ(lines[1], std::make_pair(kYlogErrorLevel, std::string("Failed to load function of:zoo_get")));
}

}  // namespace
}  // namespace ryx::test
