// The object and namespace functions of the binding over the fake library:
// argument checks, the words and texts of each failure, the retry rule and
// the token bookkeeping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_bm_tree.h"
#include "common/util/error_info.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/big_memory/ns_token_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace ryx::quarn;

// Ids here are 60 characters, the length that ArgumentsReachTheLibrary expects from an alloc; the
// expand case drops one character to get a 59-character id that the binding refuses.
const std::string ID = std::string(59, 'B') + "=";
const std::string ID2 = std::string(59, 'C') + "=";
// A 32-character token; the "short token, isolated" case passes 31 of them and expects the
// strlen(token) == SHIFT_32 check to fail.
const std::string TOKEN = std::string(32, 't');

// The fake library is installed and the binding initialized once for the whole suite. Each test
// then starts from the same binding settings and a reset fake.
class BmBinding : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The home is heap-held and freed only in TearDownTestSuite, because the fake library
        // installed under it must outlive every test in the suite.
        gHome = new ryx::test::TempDir();
        // These three variables are set before install and initialize; bm_init_test shows that
        // without RYX_HOME initialization fails with BM_ERR_LOAD.
        setenv("RYX_HOME", gHome->Path().c_str(), 1);
        setenv("RYX_VERSION", "24.0.0", 1);
        setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
        gFake = ryx::test::OpenFakeBm(ryx::test::InstallFakeBm(gHome->Path(), RYX_FAKE_MEMOBJ));
        // The result is stored, not asserted, so that SetUp can fail each test with it.
        gInitResult = BmServerInitialize(gHome->Path().c_str());
    }
    static void TearDownTestSuite() { delete gHome; }
    void SetUp() override
    {
        // A null fake means the library could not be installed or opened, and the tests that would
        // use it are stopped here.
        ASSERT_NE(gFake, nullptr);
        ASSERT_EQ(gInitResult, 0u);
        // RetryPausesFiveSeconds raises the pause and IsolatedNamespaceKeepsItsFirstToken turns
        // isolation on, so both are put back here before every test; the 1 ms pause keeps the
        // retry test fast.
        BmServerSetRetryPauseMs(1);
        BmServerSetIsolation(false);
        gFake->Reset();
    }

    static std::string LastError()
    {
        const char *text = BmServerGetLastErrorMessage();
        return text == nullptr ? "<none>" : text;
    }

    static ryx::test::TempDir *gHome;
    static FakeBm *gFake;
    static uint32_t gInitResult;
};

ryx::test::TempDir *BmBinding::gHome = nullptr;
FakeBm *BmBinding::gFake = nullptr;
// Nonzero until SetUpTestSuite stores the real result, so SetUp fails if initialization never ran.
uint32_t BmBinding::gInitResult = 1;

// Where a case expects its failure text: nowhere, in the one captured log line, or in the
// binding's last-error message.
enum class Report { NONE, LOG, LAST_ERROR };

// One call under test, the code the fake answers every library call with, the library entry
// expected, and the result and text expected from the binding.
struct FailureCase {
    const char *name;
    std::function<uint32_t()> call;
    int32_t answer;
    const char *entry;  // the library call made, or "" for none
    uint32_t result;
    Report report;
    std::string text;  // exact text, or a prefix when it ends with '*'
};

// A trailing '*' makes want a prefix: "Failed to swap out bmId X to file /f, errno is *" matches
// any errno text after it. An empty want matches only an empty got.
bool Matches(const std::string &got, const std::string &want)
{
    if (!want.empty() && want.back() == '*') {
        // rfind with position 0 can only match at the start, so this is a prefix test.
        return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
    }
    return got == want;
}

void RunFailureCases(FakeBm *fake, const std::vector<FailureCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // With an empty list, c.answer answers every call; the retry test shows this with four
        // failing calls from one Reset.
        fake->Reset({}, c.answer);
        ryx::test::LogCapture capture;
        ryx::common::RyxSetErrorInfo(nullptr);
        EXPECT_EQ(c.call(), c.result);
        auto calls = fake->Calls();
        // An empty entry means the binding must refuse the arguments before any library call.
        // Otherwise exactly one call is expected, so none of these answers may be retried.
        if (std::string(c.entry).empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].name, c.entry);
        }
        auto texts = capture.Texts();
        switch (c.report) {
            case Report::NONE:
                // gtest streams the message only when the check fails, so front() is read only
                // when texts is not empty.
                EXPECT_TRUE(texts.empty()) << texts.front();
                break;
            case Report::LOG: {
                ASSERT_EQ(texts.size(), 1u);
                // Drops the log prefix up to "] ", so the text is compared from the message body
                // on.
                auto body = texts[0].substr(texts[0].find("] ") + 2);
                EXPECT_TRUE(Matches(body, c.text)) << body;
                break;
            }
            case Report::LAST_ERROR: {
                // This reads the binding's own message, not the log; a null message fails the
                // case.
                auto *text = BmServerGetLastErrorMessage();
                ASSERT_NE(text, nullptr);
                EXPECT_TRUE(Matches(text, c.text)) << text;
                break;
            }
        }
    }
}

TEST_F(BmBinding, ObjectFunctionFailures)
{
    // idOut holds a 60-character id and its terminator; fast has room for the 43-byte fast id and
    // its terminator.
    char idOut[64];
    void *address = nullptr;
    char fast[44];
    uint64_t attr = 0;
    uint32_t nodeId = 0;
    BmWaterMarks marks{10, 90};
    char list[128];
    // The answers tell cases apart: alloc answered -79999 returns BM_ERR_NO_MEMORY and reports
    // nothing, while alloc answered -9999 returns BM_ERR_ALLOC and logs. Swap, query, restore and
    // water-mark failures return a plain 1 rather than a BM_ERR code.
    std::vector<FailureCase> cases = {
        {"alloc, no segment", [&] { return BmServerAlloc("ns1", 64, 2, 0, idOut); }, -79999, "BM_AllocSec",
         BM_ERR_NO_MEMORY, Report::NONE, ""},
        {"alloc", [&] { return BmServerAlloc("ns1", 64, 2, 0, idOut); }, -9999, "BM_AllocSec", BM_ERR_ALLOC,
         Report::LOG, "Failed to allocate memory block, namespace: ns1 size: 64 flags: 2 ret: -9999"},
        {"expand", [&] { return BmServerExpand(ID.c_str(), 8, 1, "ns1"); }, -5, "BM_ExpandSec", BM_ERR_EXPAND,
         Report::LAST_ERROR, "Failed to expand memory for bm id: " + ID + " with size: 8 and flags: 1 with ret: -5"},
        {"free", [&] { return BmServerFree(ID.c_str(), 3, "ns1"); }, -5, "BM_FreeSec", BM_ERR_OPERATION, Report::LOG,
         "Failed to free memory for bmId: " + ID + " with flags: 3, ret:-5"},
        {"map", [&] { return BmServerMap(ID.c_str(), 3, 1, &address, "ns1"); }, -5, "BM_MapSec", BM_ERR_OPERATION,
         Report::LAST_ERROR, "Failed to map bm_id: " + ID + " with prot: 3 flags: 1 to this process, ret is: -5"},
        {"unmap", [&] { return BmServerUnmap(ID.c_str(), idOut); }, -79996, "BM_Unmap", BM_ERR_OPERATION,
         Report::LAST_ERROR, "Failed to unmap bm_id: " + ID + " to this process, ret is: -79996"},
        {"copy", [&] { return BmServerCopy(ID.c_str(), 1, ID2.c_str(), 2, 3, "ns1"); }, -9998, "BM_CopySec",
         BM_ERR_OPERATION, Report::LAST_ERROR,
         "Failed to copy src bm_id " + ID + " from offset 1 to dst bm_id " + ID2 +
             " offset 2 with length 3 as return failed. ret is -9998"},
        {"read", [&] { return BmServerRead(ID.c_str(), 1, 2, idOut, 0, "ns1"); }, -5, "BM_ReadSec", BM_ERR_READ,
         Report::LAST_ERROR,
         "Failed to read src bm_id " + ID + " from offset 1 length 2 flags 0 with ns ns1 ret is -5"},
        {"write", [&] { return BmServerWrite(ID.c_str(), 1, 2, idOut, 4, "ns1"); }, -5, "BM_WriteSec", BM_ERR_WRITE,
         Report::LAST_ERROR,
         "Failed to write src bm_id " + ID + " from offset 1 length 2 flags 4 with ns ns1 ret is -5"},
        {"id translate", [&] { return BmServerIdTranslate(ID.c_str(), fast, sizeof(fast)); }, -9999, "BM_IdTranslate",
         BM_ERR_ID_TRANSLATE, Report::LAST_ERROR, "Failed to translate bm server id of bm_id " + ID + " fast bmId: *"},
        {"swap out", [&] { return BmServerSwapOut(ID.c_str(), 9, "/f", nullptr, nullptr, 8); }, -5, "BM_SwapoutToFile",
         1, Report::LAST_ERROR, "Failed to swap out bmId " + ID + " to file /f, errno is *"},
        {"swap in", [&] { return BmServerSwapIn("ns1", "/f", nullptr, nullptr, 4, 5); }, -5, "BM_SwapInFromFile", 1,
         Report::LAST_ERROR, "Failed to swap in from file ns ns1 file_path /f affinity: 4 flags is:5 ret is -5"},
        {"query attribute", [&] { return BmServerQueryResAttri(2, &attr); }, -5, "BM_QueryResAttri", 1,
         Report::LAST_ERROR, "Failed to query memory fabric params for operation type, operation is: 2 ret is: -5"},
        {"node id", [&] { return BmServerQueryNodeId(&nodeId); }, -5, "BM_QueryResAttri", 1, Report::LOG,
         "Failed to get node id"},
        {"restore", [&] { return BmServerRestoreCluster(); }, -1, "ClusterMetaRestore", 1, Report::LAST_ERROR,
         "Failed to restore MF Cluster, ret is: -1"},
        {"water mark", [&] { return BmServerRegisterWaterMarkCallBack(nullptr, &marks, nullptr, "/a,/b"); }, -9999,
         "MF_RegisterWaterMarkCallBack", 1, Report::LAST_ERROR, "Failed to water mark in file_path /a,/b ret is -9999"},
        {"namespace list", [&] { return BmServerQueryNamespaceList(list, sizeof(list)); }, -9999, "BM_QueryNSCache",
         BM_ERR_QUERY_NS, Report::LAST_ERROR, "Failed to query namespace list with errno <*"},
        // Refused arguments reach no library call.
        {"alloc, bad namespace", [&] { return BmServerAlloc("a b", 64, 0, 0, idOut); }, 0, "", BM_ERR_INVALID_ARGUMENT,
         Report::LAST_ERROR, "The length of input should be less than 1024*"},
        {"free, null namespace", [&] { return BmServerFree(ID.c_str(), 0, nullptr); }, 0, "", BM_ERR_INVALID_ARGUMENT,
         Report::LOG, "Unexpected nullptr value input"},
        {"expand, 59-character id", [&] { return BmServerExpand(ID.substr(1).c_str(), 8, 0, "ns1"); }, 0, "",
         BM_ERR_INVALID_ARGUMENT, Report::LAST_ERROR, "Invalid input param *"},
        {"unmap, null address", [&] { return BmServerUnmap(ID.c_str(), nullptr); }, 0, "", BM_ERR_INVALID_ARGUMENT,
         Report::LAST_ERROR, "Invalid address that is nullptr, bm_id is " + ID},
        {"namespace list, length 0", [&] { return BmServerQueryNamespaceList(nullptr, 0); }, 0, "",
         BM_ERR_INVALID_ARGUMENT, Report::LOG, "Parameter buffer length should be a positive number. Current value: 0"},
    };
    RunFailureCases(gFake, cases);
}

TEST_F(BmBinding, ArgumentsReachTheLibrary)
{
    char idOut[64] = {};
    // The recorded alloc arguments are the namespace, size and flags as given, then "null"; the 99
    // passed here does not appear among them.
    ASSERT_EQ(BmServerAlloc("ns1", 64, 2, 99, idOut), 0u);
    EXPECT_EQ(std::string(idOut).size(), 60u);
    // Read and write take the binary fast id: no length check.
    char fast[44];
    // 43 bytes of 0x7f and a terminator are not a 60-character id, yet the read succeeds and the
    // fake records them unchanged as its first argument.
    std::memset(fast, 0x7f, sizeof(fast));
    fast[43] = '\0';
    EXPECT_EQ(BmServerRead(fast, 5, 6, idOut, 1, "ns1"), 0u);
    BmServerRegisterOperatorFunc(0x102, nullptr, nullptr, 9);
    uint32_t nodeId = 0;
    // The fake reports node 7. The query goes through BM_QueryResAttri, the entry named in the
    // "node id" failure case, with the single argument "0".
    EXPECT_EQ(BmServerQueryNodeId(&nodeId), 0u);
    EXPECT_EQ(nodeId, 7u);

    auto calls = gFake->Calls();
    // Four calls in call order: alloc, read, operator registration and node query.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"ns1", "64", "2", "null"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{fast, "ns1", "5", "6", "1"}));
    EXPECT_EQ(calls[2].name, "BM_RegisterOperatorFunc");
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"2", "9"}));
    EXPECT_EQ(calls[3].args, (std::vector<std::string>{"0"}));
}

// With every call answered -195 there is the first try plus three retries, so four calls; the
// write then fails with the last return in its message.
TEST_F(BmBinding, UnconnectedLinkIsRetriedThreeTimes)
{
    ryx::test::LogCapture capture;
    gFake->Reset({}, -195);
    EXPECT_EQ(BmServerWrite(ID.c_str(), 0, 1, "x", 0, "ns1"), BM_ERR_WRITE);
    EXPECT_EQ(gFake->Calls().size(), 4u);
    std::vector<std::string> warns;
    for (const auto &line : capture.Lines()) {
        // The lines kept are exactly the three retry warnings expected below; no other captured
        // line is at this level.
        if (line.first == 3) {
            warns.push_back(line.second.substr(line.second.find("] ") + 2));
        }
    }
    EXPECT_EQ(warns, (std::vector<std::string>{"Connection unconnected, retry bm write 1/3",
                                               "Connection unconnected, retry bm write 2/3",
                                               "Connection unconnected, retry bm write 3/3"}));
    EXPECT_EQ(LastError(),
              "Failed to write src bm_id " + ID + " from offset 0 length 1 flags 0 with ns ns1 ret is -195");

    // The first call answers -195 and the retry answers 0, so free succeeds after two calls; the
    // retry rule is not limited to writes.
    gFake->Reset({-195, 0});
    EXPECT_EQ(BmServerFree(ID.c_str(), 0, "ns1"), 0u);
    EXPECT_EQ(gFake->Calls().size(), 2u);
}

TEST_F(BmBinding, RetryPausesFiveSeconds)
{
    // One retry must wait at least the full 5000 ms before the second call; SetUp puts the pause
    // back to 1 ms for later tests.
    BmServerSetRetryPauseMs(5000);
    gFake->Reset({-195, 0});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BmServerExpand(ID.c_str(), 1, 0, "ns1"), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A null token is refused with no report, isolated or not. A 31-character token under isolation
// fails its length check. An empty token outside isolation reaches BM_CreateNSSec, where the
// answers 22 and 17 get texts of their own and any other answer gets the "errno <" prefix.
TEST_F(BmBinding, NamespaceCases)
{
    std::vector<FailureCase> cases = {
        {"null token", [] { return BmServerCreateNamespace("", "nsA", 0, nullptr, false); }, 0, "",
         BM_ERR_INVALID_ARGUMENT, Report::NONE, ""},
        {"null token, isolated", [] { return BmServerCreateNamespace("", "nsA", 0, nullptr, true); }, 0, "",
         BM_ERR_INVALID_ARGUMENT, Report::NONE, ""},
        {"short token, isolated", [] { return BmServerCreateNamespace("", "nsA", 0, TOKEN.substr(1).c_str(), true); },
         0, "", 1, Report::LOG, "Failed to execute strlen(token) == SHIFT_32"},
        {"invalid", [] { return BmServerCreateNamespace("", "nsA", 0, "", false); }, 22, "BM_CreateNSSec",
         BM_ERR_OPERATION, Report::LAST_ERROR, "Failed to create namespace, the parameter namespace is invalid."},
        {"exists", [] { return BmServerCreateNamespace("", "nsA", 0, "", false); }, 17, "BM_CreateNSSec",
         BM_ERR_OPERATION, Report::LAST_ERROR, "Failed to create namespace, the namespace already exists."},
        {"other", [] { return BmServerCreateNamespace("", "nsA", 0, "", false); }, -9999, "BM_CreateNSSec",
         BM_ERR_OPERATION, Report::LAST_ERROR, "Failed to create namespace, errno <*"},
        {"destroy fails", [] { return BmServerDestroyNamespace(0, "remote", "nsA"); }, -3, "BM_DestroyNSSec",
         BM_ERR_OPERATION, Report::LAST_ERROR, "Failed to destroy namespace, ret is -3"},
    };
    RunFailureCases(gFake, cases);
}

TEST_F(BmBinding, IsolatedNamespaceKeepsItsFirstToken)
{
    // The token map is process-wide; SetUp does not reset it, and this test leaves "app1" without
    // a token.
    auto tokens = ryx::common::NsTokenMap::GetInstance();
    const std::string other = std::string(32, 'o');
    // The fabric has the namespace already: still a success, token recorded.
    gFake->Reset({-79995, 0});
    EXPECT_EQ(BmServerCreateNamespace("", "app1", 0, TOKEN.c_str(), true), 0u);
    EXPECT_EQ(BmServerCreateNamespace("", "app1", 0, other.c_str(), true), 0u);
    EXPECT_TRUE(BmServerGetIsolation());
    EXPECT_EQ(tokens->CheckToken("app1", TOKEN), 0u);
    auto calls = gFake->Calls();
    ASSERT_EQ(calls.size(), 2u);
    // An isolated create hands the fabric "null", the empty prefix, the namespace, the size and
    // the token.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"null", "", "app1", "0", TOKEN}));

    // A remote destruction passes no token and leaves the map alone.
    gFake->Reset();
    // A remote destruction gives the library an empty token and keeps the recorded one.
    EXPECT_EQ(BmServerDestroyNamespace(4, "remote", "app1"), 0u);
    EXPECT_EQ(tokens->CheckToken("app1", TOKEN), 0u);
    // A local one destroys with the recorded token and forgets it.
    EXPECT_EQ(BmServerDestroyNamespace(4, "", "app1"), 0u);
    calls = gFake->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"4", "", "app1", ""}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"4", "", "app1", TOKEN}));
    std::string left = "untouched";
    EXPECT_FALSE(tokens->Get("app1", left));
    EXPECT_EQ(left, "untouched");

    // Isolation on and no token: refused without a library call.
    gFake->Reset();
    // Isolation is still on from the creates, and "app1" has no token left after the local
    // destruction.
    EXPECT_EQ(BmServerDestroyNamespace(0, "", "app1"), BM_ERR_OPERATION);
    EXPECT_EQ(LastError(), "Failed to destroy namespace, isolation error");
    EXPECT_TRUE(gFake->Calls().empty());
}

}  // namespace
