// The node list's JSON form: exact text of the generator, round trips, and
// the refusals of FromJson with what they leave behind.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quarn/http/shuffle_http_json_proto.h"
#include "support/log_capture.h"

namespace {

using ryx::common::MakeRef;
using ryx::quarn::ShuffleHttpJsonProto;
using ryx::quarn::ShuffleHttpNodeInfo;
using ryx::quarn::ShuffleHttpNodeInfoList;

// The code ToJson and FromJson return when they refuse; a success returns 0.
constexpr uint32_t CONVERT_FAILED = 2020015;

// The second node pushes the limits: the largest uint64 id and a hostname with a quote that must
// be escaped. The first node's 68719476736 (2^36) needs more than 32 bits.
void FillTwoNodes(ShuffleHttpNodeInfoList &list)
{
    list.mNodeNum = 2;
    list.mNodeInfoList.push_back(
        MakeRef<ShuffleHttpNodeInfo>(0, "10.0.0.1", "node-a", "Online", 68719476736ULL, 0, "2026-12-13 10:00:00"));
    list.mNodeInfoList.push_back(
        MakeRef<ShuffleHttpNodeInfo>(18446744073709551615ULL, "10.0.0.2", "node\"b", "Offline", 1, 2, ""));
}

// Golden generator output: two-space indent, keys in this order and with this exact spelling, an
// escaped quote, and a trailing newline.
const char *const TWO_NODES_JSON =
    "{\n"
    "  \"nodeNum\": 2,\n"
    "  \"NodeInfoList\": [\n"
    "    {\n"
    "      \"nodeId\": 0,\n"
    "      \"ip\": \"10.0.0.1\",\n"
    "      \"hostname\": \"node-a\",\n"
    "      \"nodeStatus\": \"Online\",\n"
    "      \"memTotalSize\": 68719476736,\n"
    "      \"memUsedSize\": 0,\n"
    "      \"startTime\": \"2026-12-13 10:00:00\"\n"
    "    },\n"
    "    {\n"
    "      \"nodeId\": 18446744073709551615,\n"
    "      \"ip\": \"10.0.0.2\",\n"
    "      \"hostname\": \"node\\\"b\",\n"
    "      \"nodeStatus\": \"Offline\",\n"
    "      \"memTotalSize\": 1,\n"
    "      \"memUsedSize\": 2,\n"
    "      \"startTime\": \"\"\n"
    "    }\n"
    "  ]\n"
    "}\n";

// Compares through the Refs member by member; the ASSERT on size stops before indexing past a
// shorter list.
void ExpectSameNodes(const ShuffleHttpNodeInfoList &got, const ShuffleHttpNodeInfoList &want)
{
    EXPECT_EQ(got.mNodeNum, want.mNodeNum);
    ASSERT_EQ(got.mNodeInfoList.size(), want.mNodeInfoList.size());
    for (size_t i = 0; i < got.mNodeInfoList.size(); ++i) {
        const auto &a = *got.mNodeInfoList[i];
        const auto &b = *want.mNodeInfoList[i];
        EXPECT_EQ(a.mNodeId, b.mNodeId);
        EXPECT_EQ(a.mIp, b.mIp);
        EXPECT_EQ(a.mHostName, b.mHostName);
        EXPECT_EQ(a.mNodeStatus, b.mNodeStatus);
        EXPECT_EQ(a.mMemTotalSize, b.mMemTotalSize);
        EXPECT_EQ(a.mMemUsedSize, b.mMemUsedSize);
        EXPECT_EQ(a.mStartTime, b.mStartTime);
    }
}

// An empty list still has the blank line between the brackets. ToJson leaves a nonzero
// SerializedDataSize on the list. FromJson overwrites a preset count of 7 with the text's 0.
TEST(NodeListJson, EmptyListHasTheGeneratorsLayoutAndReadsBack)
{
    ShuffleHttpNodeInfoList list;
    std::string out;
    ASSERT_EQ(ShuffleHttpJsonProto::ToJson(list, out), 0u);
    EXPECT_EQ(out, "{\n  \"nodeNum\": 0,\n  \"NodeInfoList\": [\n\n  ]\n}\n");
    EXPECT_NE(list.SerializedDataSize(), 0u);

    ShuffleHttpNodeInfoList back;
    back.mNodeNum = 7;
    EXPECT_EQ(ShuffleHttpJsonProto::FromJson(back, out), 0u);
    EXPECT_EQ(back.mNodeNum, 0u);
    EXPECT_TRUE(back.mNodeInfoList.empty());
}

TEST(NodeListJson, TwoNodesMatchTheGoldenTextAppendAndReadBackEqual)
{
    ShuffleHttpNodeInfoList list;
    FillTwoNodes(list);
    // The prefix survives, so ToJson appends to out rather than replacing it.
    std::string out = "reply: ";
    ASSERT_EQ(ShuffleHttpJsonProto::ToJson(list, out), 0u);
    EXPECT_EQ(out, std::string("reply: ") + TWO_NODES_JSON);

    ShuffleHttpNodeInfoList back;
    ASSERT_EQ(ShuffleHttpJsonProto::FromJson(back, TWO_NODES_JSON), 0u);
    ExpectSameNodes(back, list);
}

// The 0xFF byte is never valid UTF-8, so ToJson refuses. out keeps "kept" and exactly one log line
// names GenerateText.
TEST(NodeListJson, RefusedTextLeavesOutUnchanged)
{
    ryx::test::LogCapture capture;
    ShuffleHttpNodeInfoList list;
    list.mNodeNum = 1;
    list.mNodeInfoList.push_back(MakeRef<ShuffleHttpNodeInfo>(1, "10.0.0.1", "bad\xFFhost", "Online", 1, 1, "t"));
    std::string out = "kept";
    EXPECT_EQ(ShuffleHttpJsonProto::ToJson(list, out), CONVERT_FAILED);
    EXPECT_EQ(out, "kept");
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("] GenerateText fail. err: "), std::string::npos);
}

// Eight threads convert 50 times each; every thread must end with exactly the golden text.
TEST(NodeListJson, ConcurrentCallsAgree)
{
    ShuffleHttpNodeInfoList list;
    FillTwoNodes(list);
    std::vector<std::string> outs(8);
    std::vector<std::thread> threads;
    for (auto &out : outs) {
        threads.emplace_back([&out, &list] {
            // Each thread converts its own copy: a list is not shared while converted.
            ShuffleHttpNodeInfoList mine;
            mine.mNodeNum = list.mNodeNum;
            mine.mNodeInfoList = list.mNodeInfoList;
            for (int i = 0; i < 50; ++i) {
                // Cleared each time, so out holds a single conversion and any text left over from
                // earlier calls would show.
                out.clear();
                EXPECT_EQ(ShuffleHttpJsonProto::ToJson(mine, out), 0u);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (const auto &out : outs) {
        EXPECT_EQ(out, TWO_NODES_JSON);
    }
}

// Each case starts from a count of 99. Plain bad text fails silently and leaves 99. "no list" has
// already stored 4 before finding the list missing. The second node without startTime is refused
// after the first node was appended, so 1 node remains with count 2. A text with no nodeNum sets
// the count to 0 and appends no node.
TEST(NodeListJson, FromJsonRefusals)
{
    struct Case {
        const char *name;
        std::string text;
        std::string line;  // the one ERROR line, or "" for none
        uint64_t nodeNum;  // the count after the call
        size_t nodes;      // nodes appended before the refusal
    };
    const std::string goodNode =
        R"({"nodeId": 3, "ip": "a", "hostname": "h", "nodeStatus": "Online", "startTime": "s"})";
    std::vector<Case> cases = {
        {"not json", "not json", "", 99, 0},
        {"no list", R"({"nodeNum": 4})", "Unexpected nullptr value (nodeInfoList)", 4, 0},
        {"second node without startTime",
         R"({"nodeNum": 2, "NodeInfoList": [)" + goodNode + R"(, {"ip": "b", "hostname": "h", "nodeStatus": "x"}]})",
         "Unexpected nullptr value (nodeInfo->startTime())", 2, 1},
        {"node without ip", R"({"NodeInfoList": [{"hostname": "h"}]})", "Unexpected nullptr value (nodeInfo->ip())", 0,
         0},
    };
    for (const auto &c : cases) {
        // A new capture for each case, so texts holds only this call's lines.
        ryx::test::LogCapture capture;
        ShuffleHttpNodeInfoList list;
        list.mNodeNum = 99;
        EXPECT_EQ(ShuffleHttpJsonProto::FromJson(list, c.text), CONVERT_FAILED) << c.name;
        EXPECT_EQ(list.mNodeNum, c.nodeNum) << c.name;
        ASSERT_EQ(list.mNodeInfoList.size(), c.nodes) << c.name;
        auto texts = capture.Texts();
        if (c.line.empty()) {
            EXPECT_TRUE(texts.empty()) << c.name;
        } else {
            ASSERT_EQ(texts.size(), 1u) << c.name;
            EXPECT_TRUE(capture.HasLineEndingWith("] " + c.line)) << texts[0];
        }
    }
}

}  // namespace
