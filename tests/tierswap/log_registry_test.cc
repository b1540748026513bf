// The engine's logger and the swapper registry; both are process-wide, so
// every case runs in a child process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "tierswap/src/capi/tierswap_api.h"
#include "tierswap/src/tier_swapper.h"
#include "tierswap/src/tierswap_log.h"
#include "tierswap/ts_test_util.h"

using namespace ryx::tierswap;
using ryx::tierswap::test::TsLogSink;

using ryx::tierswap::test::RunInOwnProcess;

namespace {

long gFakeUsec = 0;
int FakeClock(struct timeval *tv)
{
    tv->tv_sec = 1700000000;
    tv->tv_usec = gFakeUsec;
    return 0;
}

// "<file>:<digits>] <text>"
bool IsPrefixedLine(const std::string &line, const std::string &text)
{
    const std::string file = "log_registry_test.cc:";
    size_t close = line.find("] ");
    // Refuses a line that does not start with this file's name, has no "] ", or has nothing
    // between the colon and "] "; the loop below then requires that part to be all digits.
    if (line.compare(0, file.size(), file) != 0 || close == std::string::npos || close == file.size()) {
        return false;
    }
    for (size_t i = file.size(); i < close; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
            return false;
        }
    }
    return line.substr(close + 2) == text;
}

// An empty string counts as hex digits, so callers check the length first.
bool IsHexDigits(const std::string &s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Captures standard output around one log call; only meaningful when no log callback is installed.
std::string LogToStdout(int32_t level, const std::string &text)
{
    testing::internal::CaptureStdout();
    TS_LOG(level, text);
    return testing::internal::GetCapturedStdout();
}

TEST(TierswapLogTest, CallbackGetsEveryLevelAndTheBareText)
{
    RunInOwnProcess([] {
        TsLogSink::Install();
        // Level 7 is passed on to the callback unchanged, though the standard output path refuses
        // it. The callback text carries the file:line prefix.
        TS_LOG(7, "odd level");
        TS_LOG_E("plain");
        auto lines = TsLogSink::Snapshot();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].first, 7);
        EXPECT_TRUE(IsPrefixedLine(lines[0].second, "odd level")) << lines[0].second;
        EXPECT_EQ(lines[1].first, TS_LOG_ERROR);
    });
}

TEST(TierswapLogTest, StandardOutputLinesAndTimeStamps)
{
    RunInOwnProcess([] {
        gTsClock = FakeClock;
        // No callback: a level outside 0..4 gives only the range line.
        EXPECT_EQ(LogToStdout(7, "hidden"), "Failed to set TierswapLog level, level is out of LOG_LEVEL_STR\n");
        EXPECT_EQ(LogToStdout(-1, "hidden"), "Failed to set TierswapLog level, level is out of LOG_LEVEL_STR\n");
        struct Case {
            long usec;
            const char *digits;
        } cases[] = {{42, ".000042 "}, {5, ".000005 "}, {123456, ".123456 "}, {0, ".000000 "}};
        for (const auto &c : cases) {
            gFakeUsec = c.usec;
            std::string line = LogToStdout(TS_LOG_WARN, "stamped");
            EXPECT_NE(line.find(std::string(c.digits) + "warn log_registry_test.cc:"), std::string::npos) << line;
            // "YYYY-MM-DD hh:mm:ss." then six digits, the level and the text.
            ASSERT_GT(line.size(), 27u);
            EXPECT_EQ(line[4], '-');
            EXPECT_EQ(line[10], ' ');
            EXPECT_EQ(line[19], '.');
            EXPECT_EQ(line.substr(26, 6), " warn ");
            EXPECT_TRUE(IsPrefixedLine(line.substr(32), "stamped\n")) << line;
        }
    });
}

TEST(TierswapLogTest, NullCallbackRestoresStandardOutput)
{
    RunInOwnProcess([] {
        EXPECT_EQ(TierSwapInitLog(&TsLogSink::Callback), 0);
        TS_LOG_I("to the callback");
        EXPECT_TRUE(TsLogSink::Has("to the callback", TS_LOG_INFO));
        // Passing nullptr removes the callback: later lines go to standard output and the sink
        // sees none of them.
        EXPECT_EQ(TierSwapInitLog(nullptr), 0);
        std::string out = LogToStdout(TS_LOG_INFO, "to stdout");
        EXPECT_NE(out.find(" info "), std::string::npos);
        EXPECT_NE(out.find("] to stdout\n"), std::string::npos);
        EXPECT_FALSE(TsLogSink::Has("to stdout"));
    });
}

TEST(SwapperRegistryTest, OneObjectPerNameWhateverTheType)
{
    RunInOwnProcess([] {
        TsLogSink::Install();
        TierSwapper *a = TierSwapper::Instance(TS_TYPE_NVME_FILE, "a");
        TierSwapper *b = TierSwapper::Instance(TS_TYPE_NVME_FILE, "b");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        TsLogSink::Clear();
        // The registry is keyed by name only. Asking again for "a" with another or unknown type
        // returns the same object and logs nothing.
        EXPECT_EQ(TierSwapper::Instance(TS_TYPE_NVME_RAW, "a"), a);
        EXPECT_EQ(TierSwapper::Instance(99, "a"), a);
        EXPECT_TRUE(TsLogSink::Snapshot().empty());

        struct Refusal {
            int32_t type;
            const char *name;
            const char *line;
        } refusals[] = {
            {TS_TYPE_NVME_RAW, "x", "Unknown media type< nvmeRaw> with name<x>."},
            {7, "y", "Unknown media type< > with name<y>."},
            {-1, "z", "Unknown media type< > with name<z>."},
            {TS_TYPE_NVME_FILE, "", "Empty swapper name."},
        };
        for (const auto &r : refusals) {
            TsLogSink::Clear();
            EXPECT_EQ(TierSwapper::Instance(r.type, r.name), nullptr);
            EXPECT_TRUE(TsLogSink::Has(r.line, TS_LOG_ERROR)) << r.line;
        }
        // Refusals add no entries, so only a and b are registered.
        EXPECT_EQ(TierSwapper::gInstances.size(), 2u);
        TierSwapper *x = TierSwapper::Instance(TS_TYPE_NVME_FILE, "x");
        ASSERT_NE(x, nullptr);

        // Through the API: same handle twice; refusal leaves the handle alone.
        uint64_t h1 = 0, h2 = 0, h3 = 12345;
        // A second create under the same name returns the same handle even with another type.
        EXPECT_EQ(TierSwapCreate(TS_TYPE_NVME_FILE, "api", &h1), 0);
        EXPECT_EQ(TierSwapCreate(TS_TYPE_NVME_RAW, "api", &h2), 0);
        EXPECT_EQ(h1, h2);
        // A refused create returns -2 and leaves the caller's handle untouched; a null name or
        // null handle pointer returns -3.
        EXPECT_EQ(TierSwapCreate(TS_TYPE_NVME_RAW, "new", &h3), -2);
        EXPECT_EQ(h3, 12345u);
        EXPECT_EQ(TierSwapCreate(TS_TYPE_NVME_FILE, nullptr, &h3), -3);
        EXPECT_EQ(TierSwapCreate(TS_TYPE_NVME_FILE, "n", nullptr), -3);
        // Destroy clears the handle, and one destroy removes the name even though it was created
        // twice. A zero handle logs a warning and a null pointer is accepted.
        TierSwapDestroy(&h1);
        EXPECT_EQ(h1, 0u);
        TsLogSink::Clear();
        TierSwapDestroy(&h1);
        EXPECT_TRUE(TsLogSink::Has("Invalid param.", TS_LOG_WARN));
        TierSwapDestroy(nullptr);
        EXPECT_EQ(TierSwapper::gInstances.count("api"), 0u);
        EXPECT_EQ(TierSwapCreate(TS_TYPE_NVME_FILE, "api", &h1), 0);
        EXPECT_EQ(TierSwapper::gInstances.count("api"), 1u);
        TierSwapDestroy(&h1);
        for (auto *s : {a, b, x}) {
            // The cast relies on a handle being the swapper object's address, as the API hands it
            // out.
            uint64_t h = reinterpret_cast<uintptr_t>(s);
            TierSwapDestroy(&h);
        }
        EXPECT_TRUE(TierSwapper::gInstances.empty());
    });
}

TEST(SwapperRegistryTest, UniqueIdRecordIsMadeOnce)
{
    TsUId *uid = TsUId::Instance();
    ASSERT_NE(uid, nullptr);
    EXPECT_EQ(uid, TsUId::Instance());
    // The record is a single object: repeated calls return the same pointer, with counter 1, base
    // 2^32 and a nonzero creation time.
    EXPECT_EQ(uid->counter, 1u);
    EXPECT_EQ(uid->base, 1ULL << 32);
    EXPECT_GT(uid->createSeconds, 0u);
}

TEST(TierswapVersionTest, PrintsFiveLines)
{
    testing::internal::CaptureStdout();
    TierswapVersion();
    std::string out = testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        all.push_back(line);
    }
    ASSERT_EQ(all.size(), 5u) << out;
    EXPECT_EQ(all[1], "Component version: 2.0.0");
    EXPECT_EQ(all[3], "SoftWare Name: tierswap");
    const std::string idHead = "SoftWare Build Id: ";
    // The build id line is its heading followed by exactly 7 hex digits.
    ASSERT_EQ(all[4].size(), idHead.size() + 7) << all[4];
    EXPECT_TRUE(IsHexDigits(all[4].substr(idHead.size()))) << all[4];
}

TEST(TierswapRecordsTest, LayoutsSharedWithTheHost)
{
    // Sizes and offsets of records shared with the host; reordering or resizing a field breaks
    // these. The completion context keeps status at the same offset 46 as the completion record.
    EXPECT_EQ(sizeof(_ts_option_), 4116u);
    EXPECT_EQ(offsetof(_ts_option_, buckSize), 4096u);
    EXPECT_EQ(offsetof(_ts_option_, swapThreadCpuIdStartIndex), 4104u);
    EXPECT_EQ(offsetof(_ts_option_, maxAioFlyRequestCountPerThread), 4112u);
    EXPECT_EQ(offsetof(_swap_completion_rec_, buckId), 0u);
    EXPECT_EQ(offsetof(_swap_completion_rec_, usrCtx), 8u);
    EXPECT_EQ(offsetof(_swap_completion_rec_, size), 40u);
    EXPECT_EQ(offsetof(_swap_completion_rec_, nsId), 44u);
    EXPECT_EQ(offsetof(_swap_completion_rec_, status), 46u);
    EXPECT_EQ(offsetof(_swap_completion_rec_, ioType), 48u);
    EXPECT_EQ(offsetof(_swap_completion_ctx_, status), 46u);
}

}  // namespace
