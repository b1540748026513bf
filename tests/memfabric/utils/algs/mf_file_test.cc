// Path-checking openers, length helpers and the function-table loader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "memfabric/utils/algs/mf_dynamic_load.h"
#include "memfabric/utils/algs/mf_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Each test gets its own temporary directory and captures the log lines the openers write.
class MfFileTest : public ::testing::Test {
protected:
    ryx::test::TempDir mDir;
    ryx::test::LogCapture mLog;
};

TEST_F(MfFileTest, PathLengthLimitsDifferByOne)
{
    // At 4096 characters the FILE opener rejects the path for length before realpath, while the fd
    // opener passes the length check and fails in realpath; at 4097 the fd opener also rejects it
    // for length.
    std::string path = "/" + std::string(4095, 'a');
    ASSERT_EQ(path.size(), 4096U);
    EXPECT_EQ(CheckAndOpenFileUseFileApi(path.c_str(), "r"), nullptr);
    EXPECT_TRUE(mLog.HasLineEndingWith("The file path is invalid."));
    EXPECT_FALSE(mLog.HasLineEndingWith("File name use realpath check failed."));
    EXPECT_EQ(CheckAndOpenFileUseSysApi(path.c_str(), O_RDONLY, 0), -1);
    EXPECT_FALSE(mLog.HasLineEndingWith("The file length is invalid."));
    EXPECT_TRUE(mLog.HasLineEndingWith("File name use realpath check failed."));
    EXPECT_EQ(CheckAndOpenFileUseSysApi((path + "b").c_str(), O_RDONLY, 0), -1);
    EXPECT_TRUE(mLog.HasLineEndingWith("The file length is invalid."));
    EXPECT_EQ(CheckAndOpenFileUseFileApi(nullptr, "r"), nullptr);
}

TEST_F(MfFileTest, MissingFileIsNeverCreated)
{
    std::string missing = mDir / "missing";
    // Neither "w" nor O_CREAT creates the file, because the realpath check fails on a path that
    // does not exist yet.
    EXPECT_EQ(CheckAndOpenFileUseFileApi(missing.c_str(), "w"), nullptr);
    EXPECT_EQ(CheckAndOpenFileUseSysApi(missing.c_str(), O_CREAT | O_RDWR, 0600), -1);
    // The length starts at 5 so the test sees a failed open reset it to 0.
    long len = 5;
    EXPECT_EQ(OpenFileAndGetLengthUseFileApi(missing.c_str(), "r", &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(mLog.HasLineEndingWith("File name use realpath check failed."));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(MfFileTest, LengthsOfAnExistingFile)
{
    std::string path = mDir / "data";
    std::ofstream(path) << std::string(12345, 'z');
    long len = 0;
    // Opens the file, measures it and rewinds, so both the length and the position at the start
    // are checked; the fd variant is checked the same way with lseek.
    FILE *file = OpenFileAndGetLengthUseFileApi(path.c_str(), "r", &len);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(len, 12345);
    EXPECT_EQ(fgetc(file), 'z');  // back at the start
    fclose(file);
    off_t sysLen = 0;
    int fd = OpenFileAndGetLengthUseSysApi(path.c_str(), O_RDONLY, 0, &sysLen);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sysLen, 12345);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
}

TEST_F(MfFileTest, DynamicLoadChecksBindsInOrderAndReportsTheMissingName)
{
    // Path of the probe library, whose constructor creates the file named by MF_TEST_DL_MARKER and
    // which exports only MfProbeOne and MfProbeTwo.
    const char *probe = getenv("MF_TEST_DL_PROBE");
    ASSERT_NE(probe, nullptr);
    std::string marker = mDir / "loaded";
    // The marker variable must be set before any load so the library's constructor leaves the file
    // when it is opened.
    setenv("MF_TEST_DL_MARKER", marker.c_str(), 1);

    // 13 names against 12 slots (96 bytes of 8-byte pointers) fail the parameter check before the
    // library is opened, so no marker appears.
    const char *names13[13] = {};
    void *table12[12];
    EXPECT_EQ(MfDynamicLoadOps(probe, names13, 13, table12, sizeof(table12)), -1);
    EXPECT_TRUE(mLog.HasLineEndingWith(std::string("Mf dynamic load so(") + probe +
                                       ") check para err, opsName num(13), opsPtr size(96)."));
    EXPECT_FALSE(std::filesystem::exists(marker));  // never opened

    std::string absent = mDir / "absent.so";
    const char *names[3] = {"MfProbeOne", "MfProbeTwo", "MfProbeThree"};
    // Non-null pre-fill shows which slots the loader writes.
    void *table[3] = {&table, &table, &table};
    EXPECT_EQ(MfDynamicLoadOps(absent.c_str(), names, 3, table, sizeof(table)), -1);
    EXPECT_TRUE(mLog.HasLineEndingWith("Mf dynamic load so(" + absent + ") failed."));

    // The library loads (marker created) and the names bind in order: the first two succeed, the
    // missing third fails the call, its slot is nulled and the earlier slots keep their functions.
    EXPECT_EQ(MfDynamicLoadOps(probe, names, 3, table, sizeof(table)), -1);
    EXPECT_TRUE(
        mLog.HasLineEndingWith(std::string("Mf dynamic load func(MfProbeThree) from so(") + probe + ") failed."));
    EXPECT_TRUE(std::filesystem::exists(marker));
    ASSERT_NE(table[0], nullptr);
    ASSERT_NE(table[1], nullptr);
    EXPECT_EQ(table[2], nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(table[1])(), 2);
    // Unset so later loads in the same process leave no marker.
    unsetenv("MF_TEST_DL_MARKER");
}

}  // namespace
