// The key tool's support code and service configuration in process. Cases
// that open the log library or read the environment run in a fresh process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/audit_capture.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/vyq_tool/vyq_env.h"
#include "tools/vyq_tool/vyq_log.h"
#include "tools/vyq_tool/vyq_service.h"
#include "tools/vyq_tool/vyq_util.h"

namespace ryx {
namespace {

namespace fs = std::filesystem;
using test::Want;

// The table shows the result narrowed to int from an unsigned parse. "4294967297" is 2^32 + 1, so
// only the low bits, 1, remain, and "-1" comes back as -1. Digits before trailing text ("3abc")
// are kept, and a leading space is skipped.
TEST(VyqUtilTest, StringToIntKeepsTheLowBitsOfAnUnsignedParse)
{
    const std::pair<const char *, int> good[] = {
        {"7", 7}, {"-1", -1}, {"3abc", 3}, {" 12", 12}, {"4294967297", 1}, {"0", 0},
    };
    for (const auto &c : good) {
        int value = 99;
        EXPECT_EQ(StringToInt(c.first, value), 0) << c.first;
        EXPECT_EQ(value, c.second) << c.first;
    }
    // Each of these returns -1 and leaves value at its preset 99: empty or blank text, text with
    // no digits, and "18446744073709551616", which is 2^64 and so past the unsigned 64-bit range.
    for (const char *bad : {"", "abc", "18446744073709551616", " "}) {
        int value = 99;
        EXPECT_EQ(StringToInt(bad, value), -1) << bad;
        EXPECT_EQ(value, 99) << bad;
    }
}

TEST(VyqUtilTest, GetRealPathRefusesEmptyAndOverlongPaths)
{
    std::string resolved = "untouched";
    EXPECT_EQ(GetRealPath("", resolved), -1);
    // 4097 characters is one past 4096. The test expects a refusal that leaves the output string
    // untouched, just as for the empty path.
    EXPECT_EQ(GetRealPath(std::string(4097, 'a'), resolved), -1);
    EXPECT_EQ(resolved, "untouched");
    test::TempDir dir;
    // A link to the temp directory checks that the result is the link's canonical target and not
    // the link path. The expected side is also canonical because the temp directory may itself sit
    // below a link.
    fs::create_directory_symlink(dir.Path(), dir / "link");
    EXPECT_EQ(GetRealPath(dir / "link", resolved), 0);
    EXPECT_EQ(resolved, fs::canonical(dir.Path()).string());
}

TEST(VyqUtilTest, WipeStringEmptiesTheText)
{
    // The text is longer than a small-string buffer, so the wipe works on heap storage. Both it
    // and an already empty string must end empty.
    std::string secret = "a password longer than the small-string buffer";
    WipeString(secret);
    EXPECT_TRUE(secret.empty());
    std::string empty;
    WipeString(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(VyqEnvTest, MissingRyxHomeDirectoryIsAuditedWithoutALogLine)
{
    // This runs in a fresh process because the audit capture and the global logger pointer are
    // process-wide. A failed Initialize must leave gLogger null yet write exactly one audit
    // record, whose user field is empty.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        test::AuditCapture audit;
        std::string why;
        Want(why, "audit opened", audit.Opened(), true);
        // The space in the path checks that the value appears verbatim in the audit record.
        test::ScopedEnv home("RYX_HOME", std::string("/nonexistent/ryx home"));
        VyqEnv env;
        Want(why, "result", env.Initialize(), -1);
        Want(why, "log line", ryx::utilities::log::YLog::gLogger.load() == nullptr, true);
        Want(why, "audit record", audit.Count("[][vyq tool][error log][Invalid ryx home:/nonexistent/ryx home]"),
             size_t{1});
        return why;
    });
}

// A fresh process with the five variables of a home reached through a link.
struct FreshEnv {
    test::TempDir dir;
    // The five guards live as long as the fixture, so the variables stay set until it is
    // destroyed. unique_ptr lets them be built one by one in the constructor body.
    std::unique_ptr<test::ScopedEnv> vars[5];
    // The tests hand this same pointer to InitVyqLog and to VyqService.
    std::shared_ptr<VyqEnv> env = std::make_shared<VyqEnv>();
    // This holds Initialize's return code. It stays -1 until the constructor runs Initialize.
    int result = -1;

    FreshEnv()
    {
        // HOME points at a link to "real", while RYX_HOME is the temp directory itself. The tests
        // expect the home the environment reports to be the link's resolved target.
        fs::create_directories(dir / "real");
        fs::create_directory_symlink(dir / "real", dir / "home");
        vars[0] = std::make_unique<test::ScopedEnv>("RYX_HOME", dir.Path());
        vars[1] = std::make_unique<test::ScopedEnv>("HOME", dir / "home");
        vars[2] = std::make_unique<test::ScopedEnv>("USER", std::string("op"));
        vars[3] = std::make_unique<test::ScopedEnv>("RYX_BINARY_TYPE", std::string("any type"));
        vars[4] = std::make_unique<test::ScopedEnv>("RYX_VERSION", std::string("9"));
        // Initialize runs last, after every variable is set.
        result = env->Initialize();
    }
    // canonical also resolves any link above the temp directory, so the expected home has no link
    // left in it.
    std::string RealHome() const { return fs::canonical(dir / "real").string(); }
};

TEST(VyqEnvTest, InitializeKeepsTheResolvedHomeAndPlainValues)
{
    FreshEnv fresh;
    ASSERT_EQ(fresh.result, 0);
    // GetHome must be the resolved HOME, not the link path and not RYX_HOME.
    EXPECT_EQ(fresh.env->GetHome(), fresh.RealHome());
    EXPECT_EQ(fresh.env->GetUser(), "op");
    EXPECT_EQ(fresh.env->GetBinaryType(), "any type");
    EXPECT_EQ(fresh.env->GetVersion(), "9");
}

TEST(VyqLogTest, ReportsWriteTheLogLineVerbatimAndAlwaysTheAuditRecord)
{
    // InitVyqLog sets process-wide state such as gUser and the logger, so this case runs in its
    // own process.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        FreshEnv fresh;
        std::string why;
        Want(why, "InitVyqLog", InitVyqLog(fresh.env), 0);
        Want(why, "user", gUser, std::string("op"));
        // The audit log is expected under the resolved home, not under RYX_HOME.
        std::string auditPath = fresh.RealHome() + "/tools/logs/audit.log";
        // The run log's own level is WARN; a capture at the same level.
        test::LogCapture log(VYQ_LEVEL_WARN, false);
        // This is the line number of the VYQ_LOG_ERROR call, which the log line must carry after
        // the file name.
        int line = __LINE__ + 1;
        // Braces and format specifiers must come through unformatted in both the log line and the
        // audit record.
        VYQ_LOG_ERROR("braces {} {:d} stay");
        VYQ_LOG_INFO("only audited");
        // The audit records show how callback levels map: 1 to error, 2 to warn, 3 to info, and 4
        // and 5 both to error.
        VyqLogCallback(1, "ke error");
        VyqLogCallback(2, "ke warn");
        VyqLogCallback(3, "ke info");
        VyqLogCallback(4, "ke debug");
        VyqLogCallback(5, "ke trace");
        // A null message is audited at error whatever its level. That puts it among the six log
        // lines, even though it was passed level 3.
        VyqLogCallback(3, nullptr);
        auto texts = log.Texts();
        Want(why, "first log line", texts.empty() ? "" : texts[0],
             "vyq_support_test.cc:" + std::to_string(line) + "] braces {} {:d} stay");
        Want(why, "log lines", texts.size(), size_t{6});  // every report but the two at INFO
        std::ifstream in(auditPath);
        std::string audit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Every report reaches the audit log whatever its level, each with the user from gUser in
        // its first field.
        for (const char *record :
             {"[op][vyq tool][error log][braces {} {:d} stay]", "[op][vyq tool][info log][only audited]",
              "[op][vyq tool][error log][ke error]", "[op][vyq tool][warn log][ke warn]",
              "[op][vyq tool][info log][ke info]", "[op][vyq tool][error log][ke debug]",
              "[op][vyq tool][error log][ke trace]", "[op][vyq tool][error log][vyq log msg is null]"}) {
            Want(why, record, audit.find(record) != std::string::npos, true);
        }
        return why;
    });
}

TEST(VyqServiceTest, BuildVyqConfigFillsTheToolsStoreSettings)
{
    FreshEnv fresh;
    ASSERT_EQ(fresh.result, 0);
    VyqService service(fresh.env);
    KeInitConfig config;
    // Filling with 0xa5 means every field checked below must have been written by BuildVyqConfig,
    // including the ones expected to be zero.
    std::memset(&config, 0xa5, sizeof(config));
    // An empty standby argument selects the default standby store under the home.
    ASSERT_EQ(service.BuildVyqConfig(config, "/data/p", ""), 0);
    EXPECT_EQ(std::string(config.primaryKeyStoreFile), fresh.RealHome() + "/tools/sorel/master/ksfa");
    EXPECT_EQ(std::string(config.standbyKeyStoreFile), fresh.RealHome() + "/tools/sorel/standby/ksfb");
    EXPECT_EQ(config.domainCount, 4);
    EXPECT_EQ(config.role, 1u);
    EXPECT_EQ(config.procLockPerm, 0600u);  // the user's own lock
    EXPECT_EQ(config.qndAlgId, 9u);
    EXPECT_EQ(config.hmacAlgId, 2054u);
    // The expected key is a fixed base plus geteuid() % 34435, so the key depends on the effective
    // user.
    EXPECT_EQ(config.semKey, 0x20161317u + geteuid() % 34435u);
    for (uint32_t zero : {config.innerSymmAlgId, config.innerHashAlgId, config.innerHmacAlgId, config.innerKdfAlgId,
                          config.workKeyIter}) {
        EXPECT_EQ(zero, 0u);
    }
    EXPECT_EQ(config.rootKeyIter, 0);
    EXPECT_EQ(config.version, 0);

    // A nonempty standby path replaces the default verbatim.
    ASSERT_EQ(service.BuildVyqConfig(config, "/data/p", "/data/s"), 0);
    EXPECT_EQ(std::string(config.standbyKeyStoreFile), "/data/s");

    test::LogCapture log;
    // The bound is exact: 4095 characters succeed and 4096 fail. This holds for the primary and
    // standby paths alike, and each failure names its own path in the log.
    EXPECT_EQ(service.BuildVyqConfig(config, std::string(4095, 'p'), "/data/s"), 0);
    EXPECT_EQ(service.BuildVyqConfig(config, std::string(4096, 'p'), "/data/s"), -1);
    EXPECT_TRUE(log.HasLineEndingWith("] Failed to memcpy primary key store path."));
    EXPECT_EQ(service.BuildVyqConfig(config, "/data/p", std::string(4096, 's')), -1);
    EXPECT_TRUE(log.HasLineEndingWith("] Failed to memcpy standby key store path."));
}

}  // namespace
}  // namespace ryx
