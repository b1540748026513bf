/*
 * Checks the RYX_LOG_* and RYX_CHECK macros. Built counts how often a streamed argument is
 * evaluated, which shows whether a macro formatted its text at all: with no capture present, and
 * for levels that are filtered out, the stream expression must not run. LogCapture takes a
 * threshold and, separately, a switch that alone decides whether DEBUG lines appear. The last test
 * checks the fixed texts the check macros log and the values they return.
 */
#include "common/util/log_line.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

int gBuilt = 0;
int Built()
{
    gBuilt++;
    return gBuilt;
}

TEST(LogLineTest, NoLoggerWritesNothingAndBuildsNothing)
{
    gBuilt = 0;
    // No LogCapture exists here, so the macro must skip the stream and leave gBuilt at 0.
    RYX_LOG_ERROR("value " << Built());
    EXPECT_EQ(gBuilt, 0);
}

TEST(LogLineTest, LevelDecidesWhetherTheTextIsBuilt)
{
    ryx::test::LogCapture capture(ryx::common::LOG_LEVEL_WARN, false);
    gBuilt = 0;
    // With threshold WARN, INFO falls below it and DEBUG is off because the switch is false, so
    // neither argument may be evaluated.
    RYX_LOG_INFO("info " << Built());
    RYX_LOG_DEBUG("debug " << Built());
    EXPECT_EQ(gBuilt, 0);
    RYX_LOG_WARN("warn " << Built());
    RYX_LOG_ERROR("error");
    EXPECT_EQ(gBuilt, 1);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, ryx::common::LOG_LEVEL_WARN);
    EXPECT_EQ(lines[1].first, ryx::common::LOG_LEVEL_ERROR);
}

TEST(LogLineTest, DebugFollowsTheSwitchOnly)
{
    {
        ryx::test::LogCapture capture(ryx::common::LOG_LEVEL_ERROR, true);
        RYX_LOG_DEBUG("shown");
        EXPECT_EQ(capture.Texts().size(), 1u);
    }
    ryx::test::LogCapture capture(ryx::common::LOG_LEVEL_TRACE, false);
    RYX_LOG_DEBUG("hidden");
    EXPECT_TRUE(capture.Texts().empty());
}

TEST(LogLineTest, LineHasFileLinePrefixAndVerbatimText)
{
    ryx::test::LogCapture capture;
    // The expected line number is taken one line before the macro, so the two lines must stay
    // adjacent.
    int line = __LINE__ + 1;
    RYX_LOG_INFO("braces {} and {0} stay, number " << 42);
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "log_line_test.cc:" + std::to_string(line) + "] braces {} and {0} stay, number 42");
}

uint32_t CheckExecute(uint32_t inner)
{
    RYX_CHECK_RET(inner);
    return 0;
}

uint32_t CheckNull(const int *instance)
{
    RYX_CHECK_NOT_NULL_RET(instance);
    return 0;
}

int CheckAssert(int x)
{
    RYX_ASSERT_RET(x > 0, -1);
    return x;
}

TEST(LogLineTest, FailedChecksLogFixedTexts)
{
    ryx::test::LogCapture capture;
    EXPECT_EQ(CheckExecute(0), 0u);
    EXPECT_EQ(CheckExecute(7), 7u);
    EXPECT_EQ(CheckNull(nullptr), ryx::common::RYX_ERR_NULLPTR);
    EXPECT_EQ(CheckAssert(-3), -1);
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed to execute inner"));
    EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value (instance)"));
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed assert as x > 0"));
}

}  // namespace
