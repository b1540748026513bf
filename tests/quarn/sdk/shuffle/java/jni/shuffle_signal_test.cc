// The shuffle bridge with the real libryx_shuffle in a `java` process: UCX,
// loaded with it, must leave the JVM its implicit null checks, unless the
// user set UCX_ERROR_SIGNALS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/jvm_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ryx_home.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

class ShuffleSignalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bridge and the real library installed side by side.
        mLib = mHome.Path() + "/quarn/24.0.0/linux-x86_64/lib";
        fs::create_directories(mLib);
        for (const char *lib : {RYX_SHUFFLE_JNI_LIB, RYX_SHUFFLE_LIB}) {
            fs::copy_file(lib, mLib + "/" + fs::path(lib).filename().string(), fs::copy_options::overwrite_existing);
        }
    }

    ProcessResult Run(const std::vector<std::string> &extra)
    {
        std::vector<std::string> env;
        for (char **entry = environ; *entry != nullptr; ++entry) {
            if (std::string(*entry).rfind("UCX_", 0) != 0 && std::string(*entry).rfind("LD_LIBRARY_PATH=", 0) != 0) {
                env.emplace_back(*entry);
            }
        }
        // The rest of the real library's dependencies come from the build.
        env.push_back(std::string("LD_LIBRARY_PATH=") + RYX_BUILD_LIB_DIR);
        env.insert(env.end(), extra.begin(), extra.end());
        return RunJava(RYX_JAVA, RYX_JVM_CLASSES, mScratch.Path(), "ShuffleSignalProbe",
                       {RYX_SIGNAL_PROBE_LIB, mLib + "/libryx_shuffle_jni.so"}, env);
    }

    TestRyxHome mHome;
    TempDir mScratch;
    std::string mLib;
};

TEST_F(ShuffleSignalTest, NullChecksStayTheJvmsOnceTheBridgeIsLoaded)
{
    auto run = Run({});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("CAUGHT 2000 "), std::string::npos) << run.out;
    EXPECT_NE(SegvHandlerLine(run.out).find("/libjvm"), std::string::npos) << run.out;
    EXPECT_FALSE(JvmComplained(run.out)) << run.out;
}

TEST_F(ShuffleSignalTest, PresetErrorSignalsKeepUcxHandlers)
{
    auto run = Run({"UCX_ERROR_SIGNALS=ILL,SEGV,BUS,FPE"});
    EXPECT_NE(SegvHandlerLine(run.out).find("/libucs"), std::string::npos) << run.out;
    // UCX's handler takes the first null check; whether the JVM then dies
    // depends on which handler UCX chains to, so only that is checked.
    EXPECT_NE(run.out.find("Caught signal 11"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace ryx::test
