/*
 * Tests KVParser, which reads key = value lines from a file into an ordered list of pairs, expands
 * ${RYX_HOME} and ${RYX_VERSION} placeholders, and offers lookup, replacement, indexed access and
 * a dump. Each case writes a file, parses it with standard output captured, and compares every
 * pair read back through GetI with the expected list.
 */
#include "common/util/kv_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "conf_test_util.h"
#include "support/temp_dir.h"

using ryx::common::KVParser;
using ryx::test::ScopedEnv;
using ryx::test::WriteFile;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads pairs by index from 0 to Size() - 1, so the result follows the parser's own order.
Pairs All(KVParser &parser)
{
    Pairs pairs;
    for (uint32_t i = 0; i < parser.Size(); ++i) {
        std::string key;
        std::string value;
        parser.GetI(i, key, value);
        pairs.emplace_back(key, value);
    }
    return pairs;
}

TEST(KVParserTest, LinesBecomePairsInFirstSeenOrder)
{
    ryx::test::TempDir dir;
    ScopedEnv home("RYX_HOME", std::string("/opt/r"));
    ScopedEnv version("RYX_VERSION", std::string("24.0.0"));
    // Passing std::nullopt leaves RYX_BINARY_TYPE unset, so its placeholder must stay literal.
    ScopedEnv type("RYX_BINARY_TYPE", std::nullopt);
    // Blank lines, '#' lines, lines without '=' and lines with an empty key are skipped. Only
    // spaces around key and value are trimmed, so the tab and '\r' stay. A repeated key keeps its
    // first position and takes the last value, and a '#' after a value is kept. Only the first
    // placeholder is expanded: "${RYX_HOME}/a:${RYX_HOME}/b" becomes "/opt/r/a:${RYX_HOME}/b".
    struct {
        std::string content;
        Pairs pairs;
    } cases[] = {
        {"   \n# comment\n  # indented\nno equals sign\n= value only\n", {}},
        {"key=\n", {{"key", ""}}},
        {"  key = a=b  \n", {{"key", "a=b"}}},
        {"a = 1\nb = 2\na = 3\n", {{"a", "3"}, {"b", "2"}}},
        {"k = v # not a comment\n", {{"k", "v # not a comment"}}},
        {"k\t= v\r\n", {{"k\t", "v\r"}}},
        {"log = ${RYX_HOME}/logs/\n", {{"log", "/opt/r/logs/"}}},
        {"p = x${RYX_HOME}/y\n", {{"p", "x/opt/r/y"}}},
        {"p = ${RYX_HOME}/a:${RYX_HOME}/b\n", {{"p", "/opt/r/a:${RYX_HOME}/b"}}},
        {"v = lib/${RYX_VERSION}/x\n", {{"v", "lib/24.0.0/x"}}},
        {"t = ${RYX_BINARY_TYPE}/lib\n", {{"t", "${RYX_BINARY_TYPE}/lib"}}},
        {"last = no newline", {{"last", "no newline"}}},
    };
    for (const auto &c : cases) {
        std::string path = dir / "f.conf";
        WriteFile(path, c.content);
        KVParser parser;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(parser.FromFile(path)) << c.content;
        // Parsing prints nothing, even for the skipped lines.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(All(parser), c.pairs) << c.content;
    }
}

TEST(KVParserTest, UnsetHomeLeavesThePlaceholder)
{
    ScopedEnv home("RYX_HOME", std::nullopt);
    // With RYX_HOME unset the placeholder is returned unchanged.
    EXPECT_EQ(KVParser::ExpandPlaceholders("${RYX_HOME}/logs/"), "${RYX_HOME}/logs/");
}

TEST(KVParserTest, UnreadablePathsReturnFalse)
{
    ryx::test::TempDir dir;
    KVParser parser;
    testing::internal::CaptureStdout();
    // A 4096-character name and a missing file both give false and print nothing.
    EXPECT_FALSE(parser.FromFile(std::string(4096, 'a')));
    EXPECT_FALSE(parser.FromFile(dir / "missing"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(KVParserTest, ItemsAreReadAndReplacedByKey)
{
    KVParser parser;
    EXPECT_TRUE(parser.SetItem("a", "1"));
    EXPECT_TRUE(parser.SetItem("b", "2"));
    // SetItem on an existing key replaces its value in place, so Dump still lists a before b.
    EXPECT_TRUE(parser.SetItem("a", "3"));
    std::string value = "untouched";
    EXPECT_FALSE(parser.GetItem("c", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(parser.GetItem("a", value));
    EXPECT_EQ(value, "3");
    std::string key = "k";
    // Index 2 is past the two items, and GetI then leaves the key untouched.
    parser.GetI(2, key, value);
    EXPECT_EQ(key, "k");
    testing::internal::CaptureStdout();
    parser.Dump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a = 3\nb = 2\n");
}

}  // namespace
