/*
 * Tests the environment check, which reads RYX_HOME, RYX_VERSION and RYX_BINARY_TYPE into one
 * process-wide record. It also tests the placeholder expansion and the log directory check built
 * on that record. The probe cases run in a child process with exactly the given environment, so
 * each one sees the record built from scratch. The remaining cases call EnvHelper directly.
 */
#include "common/util/env_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "support/run_process.h"
#include "support/temp_dir.h"

using ryx::common::EnvHelper;
using ryx::common::ReplaceStr;

namespace {

// The probe calls GetInstance twice and prints the record after each call, so the output shows
// both the first check and the repeat.
ryx::test::ProcessResult Check(const std::vector<std::string> &env)
{
    return ryx::test::RunProcess({RYX_ENV_PROBE, "check"}, env);
}

TEST(EnvHelperTest, RefusedEnvironmentsPrintTheirLineOnce)
{
    ryx::test::TempDir home;
    const std::string ok = "RYX_HOME=" + home.Path();
    struct {
        std::vector<std::string> env;
        std::string line;
    } cases[] = {
        {{}, "Environment variable \"RYX_HOME\" is not set. Exit."},
        {{"RYX_HOME="}, "Environment variable \"RYX_HOME\" is not set. Exit."},
        {{"RYX_HOME=/nonexistent/ryx", "RYX_VERSION=24.0.0", "RYX_BINARY_TYPE=linux-x86_64"},
         "Failed to get real path:/nonexistent/ryx\nEnvironment variable \"RYX_HOME\" is invalid. Exit."},
        {{ok}, "Environment variable \"RYX_VERSION\" not set. Exit."},
        {{ok, "RYX_VERSION=24.0", "RYX_BINARY_TYPE=linux-x86_64"},
         "Environment variable \"RYX_VERSION\" is invalid. Exit."},
        {{ok, "RYX_VERSION=24.0.0 ", "RYX_BINARY_TYPE=linux-x86_64"},
         "Environment variable \"RYX_VERSION\" is invalid. Exit."},
        {{ok, "RYX_VERSION=24.0.0"}, "Environment variable \"RYX_BINARY_TYPE\" not set. Exit."},
        {{ok, "RYX_VERSION=24.0.0", "RYX_BINARY_TYPE=linux-x86"},
         "Environment variable \"RYX_BINARY_TYPE\" is invalid. Exit."},
    };
    // A refused environment prints its message once, then "RECORD none" twice. The second
    // GetInstance is silent and still yields no record. An empty RYX_HOME counts as not set, and a
    // missing home is reported even when the other two variables are valid.
    for (const auto &c : cases) {
        auto r = Check(c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.line + "\nRECORD none\nRECORD none\n") << c.line;
    }
}

TEST(EnvHelperTest, SymlinkedHomeResolvesToTarget)
{
    ryx::test::TempDir tmp;
    std::string target = tmp / "install";
    std::string link = tmp / "link";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    char real[PATH_MAX];
    // The target is compared through realpath because the temporary directory may itself lie under
    // a symlink.
    ASSERT_NE(realpath(target.c_str(), real), nullptr);
    auto r = Check({"RYX_HOME=" + link, "RYX_VERSION=21.0.0", "RYX_BINARY_TYPE=linux-aarch64"});
    std::string record = "RECORD " + std::string(real) + "|21.0.0|linux-aarch64\n";
    // Both prints show the resolved target, never the link path.
    EXPECT_EQ(r.out, record + record);
}

TEST(EnvHelperTest, LibrariesInOneProcessShareOneRecord)
{
    ryx::test::TempDir home;
    // Each library carries its own copy of EnvHelper. "SHARED" means the main program and both
    // libraries got the same record pointer.
    auto r = ryx::test::RunProcess({RYX_ENV_PROBE, "shared", RYX_ENV_PROBE_LIB_A, RYX_ENV_PROBE_LIB_B},
                                   {"RYX_HOME=" + home.Path(), "RYX_VERSION=24.0.0", "RYX_BINARY_TYPE=linux-x86_64"});
    EXPECT_EQ(r.out, "SHARED\n");
}

TEST(EnvHelperTest, ReplaceRyxExpandsKnownValuesOnly)
{
    EnvHelper env;
    env.mRyxHome = "/opt/r";
    EXPECT_EQ(env.ReplaceRyx("${RYX_HOME}/logs/"), "/opt/r/logs/");
    EXPECT_EQ(env.ReplaceRyx("$RYX_HOME/a:$RYX_HOME/b"), "/opt/r/a:/opt/r/b");
    // mRyxVersion is still empty here, so its placeholder is left untouched.
    EXPECT_EQ(env.ReplaceRyx("${RYX_VERSION}"), "${RYX_VERSION}");
    env.mRyxVersion = "24.0.0";
    env.mRyxBinaryType = "linux-x86_64";
    EXPECT_EQ(env.ReplaceRyx("$RYX_HOME/quarn/${RYX_VERSION}/$RYX_BINARY_TYPE"), "/opt/r/quarn/24.0.0/linux-x86_64");

    // Every occurrence is replaced. A replacement that contains the pattern is not scanned again,
    // and an empty pattern leaves the input unchanged.
    EXPECT_EQ(ReplaceStr("abab", "ab", ""), "");
    EXPECT_EQ(ReplaceStr("a", "a", "aa"), "aa");
    EXPECT_EQ(ReplaceStr("xyz", "", "q"), "xyz");
}

TEST(EnvHelperTest, CheckLogDirAcceptsOnlyHomeAndBelow)
{
    ryx::test::TempDir tmp;
    char realBuf[PATH_MAX];
    // The base is resolved first so that home is already a real path when containment is compared.
    ASSERT_NE(realpath(tmp.Path().c_str(), realBuf), nullptr);
    std::string base = realBuf;
    std::string home = base + "/r";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(EnvHelper::CheckLogDir(home + "/logs", home), 0);  // created
    struct stat st {};
    ASSERT_EQ(stat((home + "/logs").c_str(), &st), 0);
    // The created directory grants nothing to group or others.
    EXPECT_EQ(st.st_mode & 0777 & ~0700, 0u);
    EXPECT_EQ(EnvHelper::CheckLogDir(home, home), 0);

    // A sibling that only shares home's leading characters is outside.
    ASSERT_EQ(mkdir((base + "/rx").c_str(), 0700), 0);
    // "/rx" starts with the characters of "/r" but is not below it, so containment must stop at a
    // path separator. The directory the call made is removed again on refusal.
    EXPECT_EQ(EnvHelper::CheckLogDir(base + "/rx/logs", home), 1);
    EXPECT_NE(access((base + "/rx/logs").c_str(), F_OK), 0);  // the one it made is gone
    EXPECT_EQ(EnvHelper::CheckLogDir(base, home), 1);
    EXPECT_EQ(access(base.c_str(), F_OK), 0);  // existed before: never removed
    EXPECT_EQ(EnvHelper::CheckLogDir(base + "/rx", home), 1);
    EXPECT_EQ(access((base + "/rx").c_str(), F_OK), 0);

    // An empty path is refused as invalid, and a path whose parent does not exist fails to be
    // created.
    EXPECT_EQ(EnvHelper::CheckLogDir("", home), 1);
    EXPECT_EQ(EnvHelper::CheckLogDir(base + "/none/logs", home), 1);
    std::string out = testing::internal::GetCapturedStdout();
    // The five lines appear in call order. The accepted calls print nothing.
    EXPECT_EQ(out,
              "Cannot create LogDir out of RYX_HOME\n"
              "Cannot create LogDir out of RYX_HOME\n"
              "Cannot create LogDir out of RYX_HOME\n"
              "ryx.log.dir is invalid. Exit.\n"
              "Failed to create dir \n");
}

}  // namespace
