/*
 * Checks the YLog C interface: file and stderr loggers, rotation, level filtering, audit records
 * and argument errors. Each test installs the process-wide logger through YLOG_Init and inspects
 * it through YLog::gLogger, and the fixture's TearDown uninstalls it so the next test starts with
 * none. Output is checked by reading files in a temporary directory or through LogCapture.
 */
#include "ylog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

using ryx::utilities::log::YLog;

namespace {

// Counts each entry of dir, file or subdirectory, without descending.
size_t CountFiles(const std::string &dir)
{
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        n++;
    }
    return n;
}

class YlogTest : public ::testing::Test {
protected:
    // A later YLOG_Init keeps an installed logger, so without this every test after the first
    // would run with the first test's settings.
    void TearDown() override { YLog::Uninstall(); }
};

TEST_F(YlogTest, FileLoggerRotatesAndKeepsAtMostFileCount)
{
    ryx::test::TempDir dir;
    std::string path = dir / "run.log";
    // File logger at level 2, 1 MiB per file, at most 3 files; level 2 leaves the debug switch at
    // 0.
    ASSERT_EQ(YLOG_Init(YLOG_TYPE_FILE, 2, path.c_str(), 1 << 20, 3), 0);
    auto *record = YLog::gLogger.load();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->mLevel.load(), 2);
    EXPECT_EQ(record->mDebug.load(), 0);

    std::string line(1000, 'x');
    // 5000 lines of 1000 bytes is about five times the 1 MiB limit, so the oldest files must be
    // removed for exactly 3 to remain.
    for (int i = 0; i < 5000; i++) {  // about 5 MiB: several rotations
        ASSERT_EQ(YLOG_LogMessage(2, "", line.c_str()), 0);
    }
    EXPECT_EQ(CountFiles(dir.Path()), 3u);
    for (const auto &entry : std::filesystem::directory_iterator(dir.Path())) {
        // 2048 bytes over the limit allows for one line and its prefix written before the
        // rotation.
        EXPECT_LE(std::filesystem::file_size(entry.path()), (1u << 20) + 2048);
    }
}

// An INFO line is in the file as soon as it is logged: nothing flushes it
// later in a daemon that runs for days or is killed.
TEST_F(YlogTest, InfoLinesReachTheFileWhenWritten)
{
    ryx::test::TempDir dir;
    std::string path = dir / "run.log";
    ASSERT_EQ(YLOG_Init(YLOG_TYPE_FILE, 2, path.c_str(), 1 << 20, 3), 0);
    ASSERT_EQ(YLOG_LogMessage(2, "", "started and waiting"), 0);
    // The file is read while the logger still holds it open, with no flush or uninstall first.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[info]"), std::string::npos) << text;
    EXPECT_NE(text.find("started and waiting"), std::string::npos) << text;
}

TEST_F(YlogTest, SecondInitKeepsFirstLogger)
{
    ASSERT_EQ(YLOG_Init(YLOG_TYPE_STDERR, 3, nullptr, 0, 0), 0);
    auto *first = YLog::gLogger.load();
    // The second call succeeds, yet the installed logger and its level 3 stay in place.
    ASSERT_EQ(YLOG_Init(YLOG_TYPE_STDERR, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(YLog::gLogger.load(), first);
    EXPECT_EQ(first->mLevel.load(), 3);
}

TEST_F(YlogTest, DebugLevelTurnsDebugSwitchOn)
{
    ASSERT_EQ(YLOG_Init(YLOG_TYPE_STDERR, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(YLog::gLogger.load()->mDebug.load(), 1);
}

TEST_F(YlogTest, BadArgumentsFailWithText)
{
    // Type 7, an empty file path and level 9 each fail, and a failure leaves text for
    // YLOG_GetLastErrorMessage.
    EXPECT_NE(YLOG_Init(7, 2, nullptr, 0, 0), 0);
    EXPECT_NE(std::string(YLOG_GetLastErrorMessage()), "");
    EXPECT_NE(YLOG_Init(YLOG_TYPE_FILE, 2, "", 1024, 1), 0);
    EXPECT_NE(YLOG_Init(YLOG_TYPE_FILE, 9, "/tmp/x.log", 1024, 1), 0);
    ryx::test::TempDir dir;
    std::FILE *blocker = std::fopen((dir / "file").c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);
    // The parent of y.log is a regular file, so the log cannot be created, and no logger is left
    // installed.
    EXPECT_NE(YLOG_Init(YLOG_TYPE_FILE, 2, (dir / "file/y.log").c_str(), 1024, 1), 0);
    EXPECT_EQ(YLog::gLogger.load(), nullptr);
}

TEST_F(YlogTest, LogMessageFiltersByLevelAndWritesVerbatim)
{
    // With no logger the call returns -1; at capture level 3, levels 2 and 1 are dropped and
    // return 1, while 4 and 3 are written and return 0. "{}" is kept as text and a tag becomes a
    // "[tag] " prefix.
    EXPECT_EQ(YLOG_LogMessage(2, "", "no logger"), -1);
    ryx::test::LogCapture capture(3, false);
    EXPECT_EQ(YLOG_LogMessage(2, "", "info"), 1);
    EXPECT_EQ(YLOG_LogMessage(1, "", "debug"), 1);
    EXPECT_EQ(YLOG_LogMessage(4, "", "error {} kept"), 0);
    EXPECT_EQ(YLOG_LogMessage(3, "tag", "warn"), 0);
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"error {} kept", "[tag] warn"}));
}

TEST_F(YlogTest, AuditRecordsGoToTheirOwnFile)
{
    ryx::test::TempDir dir;
    std::string path = dir / "audit.log";
    // Both audit calls return -1 until YLOG_AuditInit has run.
    EXPECT_EQ(YLOG_AuditLogMessage(2, "", "before init"), -1);
    EXPECT_EQ(YLOG_AuditLogMessageF("root", "start", "ryxd", "before init"), -1);
    ASSERT_EQ(YLOG_AuditInit(path.c_str(), 1 << 20, 2), 0);
    EXPECT_EQ(YLOG_AuditLogMessage(2, "", "[1][start][ryxd][SUCCESS]"), 0);
    // Subject, operation, object and outcome, as every caller passes them.
    EXPECT_EQ(YLOG_AuditLogMessageF("admin", "vyq tool", "error log", "Fail to load 50% of keys %s"), 0);
    // A null field is refused, and a 5000-byte object makes the record too long, so it is refused
    // rather than cut, which the absent "aaaa" confirms.
    EXPECT_EQ(YLOG_AuditLogMessageF("admin", nullptr, "ryxd", "SUCCESS"), -1);
    std::string big(5000, 'a');
    EXPECT_EQ(YLOG_AuditLogMessageF("admin", "stop", big.c_str(), "SUCCESS"), -1);
    std::FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096] = {};
    // The file holds two short records, so 4095 bytes read all of it.
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    std::string text(buf, n);
    EXPECT_NE(text.find("[1][start][ryxd][SUCCESS]"), std::string::npos);
    EXPECT_NE(text.find("[admin][vyq tool][error log][Fail to load 50% of keys %s]"), std::string::npos);
    EXPECT_EQ(text.find("aaaa"), std::string::npos);
}

}  // namespace
