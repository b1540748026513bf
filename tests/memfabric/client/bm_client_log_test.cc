// MemClientGlog: levels, prefix, dropped types and cut lines.
#include <gtest/gtest.h>

#include <string>

#include "memfabric/include/bm_api.h"
#include "support/log_capture.h"

namespace {

using ryx::test::LogCapture;

TEST(MemClientGlogTest, TypesMapToLogLevelsWithThePlaceInFrontAndNoTag)
{
    LogCapture log(0, true);
    struct Row {
        int type;
        int level;
    } const rows[] = {{0, 2}, {1, 3}, {2, 4}, {3, 1}};
    for (const auto &row : rows) {
        MemClientGlog(row.type, "Fn", 42, "file.c", "type %d", row.type);
    }
    MemClientGlog(4, "Fn", 42, "file.c", "dropped");
    MemClientGlog(-1, "Fn", 42, "file.c", "dropped");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 4U);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].first, rows[i].level);
        // Each text is the bracketed file, line and function, then the formatted message, with
        // nothing between them.
        EXPECT_EQ(lines[i].second, "[file.c,42,Fn]type " + std::to_string(rows[i].type));
    }
}

TEST(MemClientGlogTest, LongLinesAreCutAt511Characters)
{
    LogCapture log(0, true);
    std::string message(600, 'x');
    MemClientGlog(2, "Fn", 7, "f.c", "%s", message.c_str());
    std::string longPlace(600, 'p');
    MemClientGlog(2, longPlace.c_str(), 7, "f.c", "%s", "after");
    auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 2U);
    // Prefix and 600 characters are cut to the first 511, so the message's end is lost; the second
    // line shows a place longer than the limit is cut too rather than dropped.
    EXPECT_EQ(texts[0].size(), 511U);
    EXPECT_EQ(texts[0], ("[f.c,7,Fn]" + message).substr(0, 511));
    EXPECT_EQ(texts[1].size(), 511U);
}

}  // namespace
