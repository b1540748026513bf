// The fabric's log line, its rate limiter and its audit record.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "memfabric/common/mf_log.h"
#include "support/audit_capture.h"
#include "support/log_capture.h"

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// Fake time for the rate limiter: once SetUp installs TestClock, the limiter's clock moves only
// when a test assigns this value.
uint64_t gNow = 0;
uint64_t TestClock()
{
    return gNow;
}

class MfLogTest : public ::testing::Test {
protected:
    void SetUp() override { MfLogSetLimitClockForTest(TestClock); }
    void TearDown() override { MfLogSetLimitClockForTest(nullptr); }
    ryx::test::LogCapture mLog{0, true};
};

// SiteA and SiteB are separate functions so that each MF_LOG_LIMIT expansion is its own call site,
// and the rate test relies on each site keeping its own tokens.
void SiteA(int i)
{
    MF_LOG_LIMIT(MF_LOG_ERROR, "site a %d", i);
}

void SiteB(int i)
{
    MF_LOG_LIMIT(MF_LOG_ERROR, "site b %d", i);
}

TEST_F(MfLogTest, LevelsMapOntoYlogWithThePrefix)
{
    for (int level = 0; level <= 4; ++level) {
        // Five levels give four lines, so one of them writes nothing. The others land on the ylog
        // levels listed in want, in call order, all with the same "[[MF] file line [fn]" prefix.
        MF_Glog(level, "fn", 42, "x.c", "v=%d", 7);
    }
    Lines want = {{2, "[[MF] x.c 42 [fn] v=7"},
                  {3, "[[MF] x.c 42 [fn] v=7"},
                  {4, "[[MF] x.c 42 [fn] v=7"},
                  {1, "[[MF] x.c 42 [fn] v=7"}};
    EXPECT_EQ(mLog.Lines(), want);
}

TEST_F(MfLogTest, MessageTooLongForItsBufferIsReplaced)
{
    // 511 characters is the longest message that still prints. At 512 the line is replaced by a
    // fixed failure text, logged at ylog level 2 instead of the error level 4.
    std::string fits(511, 'a');
    std::string tooLong(512, 'a');
    MF_Glog(MF_LOG_ERROR, "fn", 1, "x.c", "%s", fits.c_str());
    MF_Glog(MF_LOG_ERROR, "fn", 2, "x.c", "%s", tooLong.c_str());
    Lines want = {{4, "[[MF] x.c 1 [fn] " + fits}, {2, "[[MF] x.c 2 [fn] vsnprintf_s failed. "}};
    EXPECT_EQ(mLog.Lines(), want);
}

TEST_F(MfLogTest, CallSiteMacroPassesTheBaseName)
{
    MF_LOG_ERR("x");
    ASSERT_EQ(mLog.Texts().size(), 1U);
    // rfind at position 0 is a prefix check: the macro must pass the file's base name, not its
    // path.
    EXPECT_EQ(mLog.Texts()[0].rfind("[[MF] mf_log_test.cc ", 0), 0U) << mLog.Texts()[0];
}

TEST_F(MfLogTest, RateLimiterGivesABurstThenOneLinePerFiveSeconds)
{
    // At t=1000 the ten SiteA calls print i=0..2 and drop the seven others (3..9). At 1005 the
    // next call first prints the count of those seven, then its own line. At 1006 that call is
    // dropped again.
    gNow = 1000;
    for (int i = 0; i < 10; ++i) {
        SiteA(i);
    }
    SiteB(0);  // a second site keeps its own tokens
    gNow = 1005;
    SiteA(10);
    gNow = 1006;
    SiteA(11);
    std::vector<std::string> texts;
    for (auto &t : mLog.Texts()) {
        // Strips the prefix: searching for '[' from index 5 passes the "[[MF]" tag and lands on
        // "[fn]", and the text after its "] " is the message, e.g. "v=7".
        texts.push_back(t.substr(t.find("] ", t.find('[', 5)) + 2));
    }
    std::vector<std::string> want = {"site a 0", "site a 1", "site a 2", "site b 0", "print: 7 messages suppressed.",
                                     "site a 10"};
    EXPECT_EQ(texts, want);
}

TEST_F(MfLogTest, AuditRecordsOnlyKnownEventsAndKinds)
{
    ryx::test::AuditCapture audit;
    ASSERT_TRUE(audit.Opened());
    MF_AuditGlog(MF_AUDIT_CONNECT_ZOOKEEPER, MF_AUDIT_META_ZK, -1);
    MF_AuditGlog(MF_AUDIT_RW_ZOOKEEPER, MF_AUDIT_META_ZK, 0);
    // Event 6 and kind 2 are outside the known sets, so neither call writes a record. Of the two
    // that pass, a result of -1 shows as ERR and 0 as OK.
    MF_AuditGlog(6, MF_AUDIT_META_ZK, 0);
    MF_AuditGlog(MF_AUDIT_RW_ZOOKEEPER, 2, 0);
    auto lines = audit.Lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find("[MF][CONNECT_ZOOKEEPER][META_ZK][ERR]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[MF][RW_ZOOKEEPER][META_ZK][OK]"), std::string::npos) << lines[1];
}

}  // namespace
