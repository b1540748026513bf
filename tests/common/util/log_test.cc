/*
 * Tests the daemon logging setup in Log and TimeCounter. Level names convert both ways: anything
 * other than the six upper-case names maps to 2 and prints a complaint on stdout. Tests that call
 * Log::Initialize run inside RYX_EXPECT_IN_FRESH_PROCESS, check through Want with the why string
 * and return that string. After FlushRunLog writes out the run logger's buffered lines, they read
 * ryxd.<host>.log and ryxd.audit.<host>.log under the given directory.
 */
#include "common/util/log.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "conf_test_util.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using ryx::common::AuditGlog;
using ryx::common::Log;
using ryx::common::RyxGetHostname;
using ryx::common::TimeCounter;

namespace {

// A file that cannot be opened yields an empty string, because nothing is streamed.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void FlushRunLog()
{
    // gLogger is an atomic pointer that is null when no run log was set up; nothing is flushed
    // then.
    auto *record = ryx::utilities::log::YLog::gLogger.load();
    if (record != nullptr) {
        record->mLogger->flush();
    }
}

size_t Count(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    // Each search restarts one character past the previous hit, so overlapping matches are
    // counted: Count("aaa", "aa") is 2.
    for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) {
        ++n;
    }
    return n;
}

TEST(LogTest, LevelNamesConvertBothWays)
{
    // Each case gives a name, the level expected back and whether the complaint must appear.
    // Lower-case, empty and padded names all fall back to 2, the INFO level.
    struct {
        std::string name;
        uint32_t level;
        bool complaint;
    } cases[] = {
        {"TRACE", 0, false},    {"DEBUG", 1, false}, {"INFO", 2, false}, {"WARN", 3, false}, {"ERROR", 4, false},
        {"CRITICAL", 5, false}, {"debug", 2, true},  {"", 2, true},      {"INFO ", 2, true},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Log::StringToLogLevel(c.name), c.level) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.complaint ? "The log level is incorrect.\n" : "");
    }
    EXPECT_EQ(Log::LogLevelToString(0), "TRACE");
    EXPECT_EQ(Log::LogLevelToString(5), "CRITICAL");
    // Any level past CRITICAL (5), up to UINT32_MAX, is named Invalid.
    EXPECT_EQ(Log::LogLevelToString(6), "Invalid");
    EXPECT_EQ(Log::LogLevelToString(UINT32_MAX), "Invalid");
}

TEST(LogTest, ProfileLevelTakesOnlyZeroToTwo)
{
    ryx::test::LogCapture capture;
    // 1 is accepted; 3 lies outside 0 to 2, so it is refused at WARN and the level stays 1. The
    // three lines are the accept for 1, the refusal for 3 and the accept for 0.
    TimeCounter::SetTimeCountLevel(1);
    TimeCounter::SetTimeCountLevel(3);
    EXPECT_EQ(TimeCounter::timeCounterLevel.load(), 1);
    TimeCounter::SetTimeCountLevel(0);
    EXPECT_EQ(TimeCounter::timeCounterLevel.load(), 0);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].first, ryx::common::LOG_LEVEL_WARN);
    EXPECT_TRUE(capture.HasLineEndingWith("] Set profile level to <1>."));
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed to set profile level to <3>, keep the original level <1>."));
}

TEST(LogTest, DaemonLogsAndAuditRecords)
{
    ryx::test::TempDir dir;
    std::string logs = dir / "logs";
    RYX_EXPECT_IN_FRESH_PROCESS([&logs] {
        std::string why;
        // Level 2 is INFO, so the DEBUG line below must not reach the run log.
        ryx::test::Want(why, "Initialize", Log::Initialize(1, 2, logs, 1048576, 3, true), 0u);
        const std::string host = RyxGetHostname();
        const std::string run = logs + "/ryxd." + host + ".log";
        const std::string audit = logs + "/ryxd.audit." + host + ".log";

        // A record is written as four bracketed fields followed by a newline.
        AuditGlog("123", "connect", "zookeeper", "FAILED");
        std::string a(1000, 'a');
        std::string b(1000, 'b');
        std::string c(1000, 'c');
        AuditGlog(a.c_str(), b.c_str(), c.c_str(), std::string(1096, 'd').c_str());  // 4096 together
        AuditGlog(a.c_str(), b.c_str(), c.c_str(), std::string(1090, 'd').c_str());  // 4090: no room for brackets
        AuditGlog(a.c_str(), b.c_str(), c.c_str(), std::string(1087, 'd').c_str());  // 4087 + 8 = 4095 fits
        // Calls with a null field add no record: the audit file must end with exactly two
        // newlines, one for the plain record and one for the 4087-byte one. The run log gets
        // exactly one exceed line.
        AuditGlog(nullptr, "connect", "zookeeper", "SUCCESS");
        AuditGlog("1", "connect", "zookeeper", nullptr);
        RYX_LOG_DEBUG("debug line at INFO");
        FlushRunLog();

        std::string runText = ReadAll(run);
        std::string auditText = ReadAll(audit);
        ryx::test::Want(why, "created line", Count(runText, "] Audit log created successfully.\n"), 1u);
        ryx::test::Want(why, "exceed line", Count(runText, "audit strlen exceed LOG_BUF_LEN.\n"), 1u);
        ryx::test::Want(why, "debug line", Count(runText, "debug line"), 0u);
        ryx::test::Want(why, "audit record", Count(auditText, "[123][connect][zookeeper][FAILED]\n"), 1u);
        ryx::test::Want(why, "longest record", Count(auditText, std::string(1087, 'd') + "]\n"), 1u);
        ryx::test::Want(why, "audit records", Count(auditText, "\n"), 2u);
        return why;
    });
}

TEST(LogTest, DebugLevelWritesDebugLines)
{
    ryx::test::TempDir dir;
    // Each level gets its own directory and fresh process; the debug line must appear only after
    // initializing at DEBUG.
    for (const char *name : {"DEBUG", "INFO"}) {
        std::string logs = dir / name;
        RYX_EXPECT_IN_FRESH_PROCESS([&logs, name] {
            std::string why;
            ryx::test::Want(why, "Initialize", Log::Initialize(1, Log::StringToLogLevel(name), logs, 1048576, 3, true),
                            0u);
            RYX_LOG_DEBUG("a debug line");
            FlushRunLog();
            std::string text = ReadAll(logs + "/ryxd." + RyxGetHostname() + ".log");
            ryx::test::Want(why, name, Count(text, "a debug line"), std::string(name) == "DEBUG" ? 1u : 0u);
            return why;
        });
    }
}

TEST(LogTest, UnusableDirectoryFailsBeforeTheAuditLog)
{
    ryx::test::TempDir dir;
    std::string file = dir / "plain";
    // A plain file where the log directory should be makes Initialize return 1 before any audit
    // file is created, and must leave a reason for YLOG_GetLastErrorMessage.
    ryx::test::WriteFile(file, "x");
    RYX_EXPECT_IN_FRESH_PROCESS([&file] {
        std::string why;
        ryx::test::Want(why, "Initialize", Log::Initialize(1, 2, file, 1048576, 3, true), 1u);
        ryx::test::Want(why, "audit file", access((file + "/ryxd.audit." + RyxGetHostname() + ".log").c_str(), F_OK),
                        -1);
        ryx::test::Want(why, "reason", std::string(YLOG_GetLastErrorMessage()).empty(), false);
        return why;
    });
}

}  // namespace
