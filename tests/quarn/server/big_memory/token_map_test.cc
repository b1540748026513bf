// The namespace token map and its key comparison.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/util/reverse_string_comparator.h"
#include "quarn/server/big_memory/ns_token_server.h"
#include "support/log_capture.h"

namespace {

using ryx::common::NsTokenMap;

TEST(NsTokenMap, CheckToken)
{
    // The map is a process-wide instance shared by every test, so each test works with its own
    // namespace name.
    auto map = NsTokenMap::GetInstance();
    ASSERT_NE(map, nullptr);
    const std::string token = "0123456789abcdef0123456789abcdef";
    map->Put("check-ns", token);
    struct Case {
        const char *ns;
        std::string token;
        uint32_t result;
    };
    // A namespace that was never put accepts only the empty token. A recorded one accepts only its
    // exact token: a changed first character, an extra character or an empty token all give 1.
    std::vector<Case> cases = {
        {"never-recorded", "", 0},    {"never-recorded", "x", 1},
        {"check-ns", token, 0},       {"check-ns", "X" + token.substr(1), 1},
        {"check-ns", token + "0", 1}, {"check-ns", "", 1},
    };
    for (const auto &c : cases) {
        ryx::test::LogCapture capture;
        EXPECT_EQ(map->CheckToken(c.ns, c.token), c.result) << c.ns << " " << c.token;
        auto texts = capture.Texts();
        // A passing check logs nothing; a failing one logs exactly one line ending with the
        // namespace.
        if (c.result == 0) {
            EXPECT_TRUE(texts.empty());
        } else {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_TRUE(capture.HasLineEndingWith(std::string("] Invalid token, don't match for ") + c.ns));
        }
    }
}

TEST(NsTokenMap, PutKeepsTheFirstTokenAndWarnsOnce)
{
    auto map = NsTokenMap::GetInstance();
    ryx::test::LogCapture capture;
    EXPECT_EQ(map->Put("put-ns", "first"), 0u);
    // The second Put also returns 0 but keeps "first". Its single log line carries 3 as its first
    // field.
    EXPECT_EQ(map->Put("put-ns", "second"), 0u);
    std::string token;
    EXPECT_TRUE(map->Get("put-ns", token));
    EXPECT_EQ(token, "first");
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 3);
    EXPECT_TRUE(capture.HasLineEndingWith("] Already exist token for ns put-ns"));
    map->Erase("put-ns");
    // Erasing a namespace that is already gone is tolerated, and Get then reports it missing.
    map->Erase("put-ns");
    EXPECT_FALSE(map->Get("put-ns", token));
}

TEST(NsTokenMap, ConcurrentFirstUseYieldsOneMap)
{
    std::vector<NsTokenMap *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto &slot : seen) {
        // Eight threads race on first use, and every one must get the same instance pointer.
        threads.emplace_back([&slot] { slot = NsTokenMap::GetInstance().Get(); });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(std::set<NsTokenMap *>(seen.begin(), seen.end()).size(), 1u);
}

TEST(ReverseStringComparator, ComparesLengthAndEveryByte)
{
    ryx::common::ReverseStringComparator equal;
    const ryx::common::ReverseStringComparator &viaBase = equal;
    // Despite its name, the comparator answers equality: true only when lengths and every byte
    // match, embedded NULs included. "app" against "app " and a against "ab" fail on length alone.
    EXPECT_TRUE(viaBase("application_1", "application_1"));
    EXPECT_FALSE(viaBase("xpplication_1", "application_1"));
    EXPECT_FALSE(viaBase("app", "app "));
    EXPECT_TRUE(viaBase("", ""));
    std::string a("ab\0cd", 5);
    std::string b("ab\0ce", 5);
    std::string c("ab\0cd", 5);
    EXPECT_FALSE(viaBase(a, b));
    EXPECT_TRUE(viaBase(a, c));
    EXPECT_FALSE(viaBase(a, std::string("ab")));
}

}  // namespace
