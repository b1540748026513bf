// What libmemweave.so exports, read from its dynamic symbol table, and its
// version record.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(MemweaveLibraryTest, ExportsOnlyTheFabricEntryPoints)
{
    // The library path comes from the environment, and the test stops at once without it.
    const char *lib = getenv("MF_TEST_MEMWEAVE");
    ASSERT_NE(lib, nullptr);
    // nm -D --defined-only lists only defined symbols of the dynamic table, one per line as
    // address, type and name.
    std::string command = std::string("nm -D --defined-only ") + lib;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        // Lines with fewer than three fields leave name empty and are skipped.
        if (!name.empty()) {
            names.insert(name);
        }
    }
    // A nonzero status means nm failed, and then an empty or partial list must not count.
    ASSERT_EQ(pclose(pipe), 0);
    std::set<std::string> want = {"MF_Init",
                                  "MF_Exit",
                                  "MF_Glog",
                                  "g_mfCoreModule",
                                  "g_localMode",
                                  "MfSetTqvsSwitch",
                                  "MfGetTqvsSwitch",
                                  "MFSwitchThreadSetPoolType",
                                  "MFSwitchThreadGetPoolType",
                                  "MemweaveVersion",
                                  "BM_RegisterOperatorFunc",
                                  "g_MfPerfSwitch",
                                  "g_SegmentMarkTable",
                                  "ClusterMetaRestore",
                                  "ClusterRemoveZkHandler",
                                  "ClusterLinkStartDetect",
                                  "ClusterUcxLinkStartMonitor"};
    // The sets must be equal, so an extra export fails just as a missing one does.
    EXPECT_EQ(names, want);
}

TEST(MemweaveLibraryTest, VersionNamesTheLibrary)
{
    void *handle = dlopen(getenv("MF_TEST_MEMWEAVE"), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto version = reinterpret_cast<int (*)()>(dlsym(handle, "MemweaveVersion"));
    ASSERT_NE(version, nullptr);
    // The version record is printed to stdout, so stdout is captured around the call.
    testing::internal::CaptureStdout();
    int ret = version();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GT(ret, 0);
    std::istringstream lines(out);
    std::string first, second, third, fourth, fifth, extra;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    std::getline(lines, fourth);
    std::getline(lines, fifth);
    // rfind with position 0 tests only for the prefix, since the values after it can vary.
    EXPECT_EQ(first.rfind("Component Name: ", 0), 0U);
    EXPECT_EQ(second.rfind("Component version: ", 0), 0U);
    EXPECT_EQ(third.rfind("Component AppendInfo: ", 0), 0U);
    EXPECT_EQ(fourth, "SoftWare Name: memweave");
    EXPECT_EQ(fifth.rfind("SoftWare Build Id: ", 0), 0U);
    // The record must be exactly five lines.
    EXPECT_FALSE(std::getline(lines, extra));
}

}  // namespace
