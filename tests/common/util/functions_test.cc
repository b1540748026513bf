/*
 * Tests the free helpers of common/util/functions.h: trimming, prefix and field extraction,
 * splitting, host name lookup in a key:host list, input checks that record an ErrorInfo and log,
 * broadcast keys, and time, version, random index and network address helpers. Most tests are
 * tables of input and expected output, each row tagged so that a failure names its input. Error
 * state is read back through RetrieveErrorInfo after RyxSetErrorInfo(nullptr) clears it, and log
 * output through LogCapture. The device test re-runs the test binary inside a new network
 * namespace so that interfaces and addresses are known exactly.
 */
#include "common/util/functions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/util/error_info.h"
#include "common/util/log_line.h"
#include "common/util/result.h"
#include "support/log_capture.h"
#include "support/run_process.h"

using namespace ryx::common;

namespace {

TEST(TextHelpersTest, TrimPrefixPostfixParse)
{
    struct {
        std::string in, out;
    } trims[] = {{"  a b  ", "a b"}, {"\ta ", "\ta"}, {"   ", ""}, {"", ""}, {"x", "x"}};
    // Taken by value, so each row is trimmed in a copy; only spaces are stripped, as the "\ta "
    // row keeps its leading tab while losing the trailing space.
    for (auto c : trims) {
        RyxTrimString(c.in);
        EXPECT_EQ(c.in, c.out);
    }

    // GetStrPrefix returns the text before the first delimiter, or "" when there is none.
    EXPECT_EQ(GetStrPrefix("a.b.c", '.'), "a");
    EXPECT_EQ(GetStrPrefix("abc", '.'), "");
    struct {
        int32_t count;
        std::string out;
    } prefixes[] = {{1, "a"}, {2, "a.b"}, {3, ""}, {0, ""}, {-1, ""}};
    for (const auto &c : prefixes) {
        EXPECT_EQ(GetStrPrefix("a.b.c", '.', c.count), c.out) << c.count;
    }
    // GetStrPostfix splits at the last delimiter into head and tail, and yields two empty strings
    // when the delimiter is absent.
    EXPECT_EQ(GetStrPostfix("x/y/z", '/'), std::make_pair(std::string("x/y"), std::string("z")));
    EXPECT_EQ(GetStrPostfix("xyz", '/'), std::make_pair(std::string(), std::string()));

    // ParseStr returns count fields starting at field index, joined by the delimiter. A count of 0
    // means through the end, a count past the end stops at the last field, and an index past the
    // end gives "". For "app_1_2_3_4_5_6" with index 0 and count 5, the fields app, 1, 2, 3 and 4
    // give "app_1_2_3_4".
    struct {
        std::string text;
        uint32_t index, count;
        std::string out;
    } parses[] = {
        {"a_b_c_d", 1, 2, "b_c"}, {"a_b", 0, 5, "a_b"},   {"a_b_c_d", 0, 0, ""},
        {"a_b_c_d", 2, 0, "c_d"}, {"a_b_c_d", 0, 1, "a"}, {"a_b_c_d", 3, 1, "d"},
        {"a_b", 5, 1, ""},        {"", 1, 1, ""},         {"app_1_2_3_4_5_6", 0, 5, "app_1_2_3_4"},
    };
    for (const auto &c : parses) {
        EXPECT_EQ(ParseStr(c.text, '_', c.index, c.count), c.out) << c.text << " " << c.index << " " << c.count;
    }
}

TEST(TextHelpersTest, Splitting)
{
    // SplitStr keeps leading and inner empty pieces and the spaces around pieces, but drops the
    // empty piece after a trailing delimiter, and adds nothing for empty text.
    struct {
        std::string text, delim;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b"}},
        {"", ",", {}},
        {",a", ",", {"", "a"}},
        {"abc", ",", {"abc"}},
        {"rc||rc_v||tcp", "||", {"rc", "rc_v", "tcp"}},
        {" a , b ", ",", {" a ", " b "}},
    };
    for (const auto &c : cases) {
        // The "kept" entry shows that pieces are appended rather than replacing the contents.
        std::vector<std::string> pieces = {"kept"};
        SplitStr(c.text, c.delim, pieces);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, expected) << c.text;
    }
    std::set<std::string> set;
    // The set overload trims each piece and removes duplicates, so " a , b , a" gives {"a", "b"}.
    SplitStr(" a , b , a", ",", set);
    EXPECT_EQ(set, (std::set<std::string>{"a", "b"}));

    // SplitString trims pieces and drops the empty piece after the final delimiter: "," yields one
    // empty string, and "" yields none.
    EXPECT_EQ(SplitString(" a , b ,", ','), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitString("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitString("", ','), std::vector<std::string>{});
    EXPECT_EQ(SplitString(",", ','), std::vector<std::string>{""});
}

TEST(TextHelpersTest, MetaHostnameMatchesWholeAddresses)
{
    struct {
        std::string mapping, key;
        uint32_t result;
        std::string host;
    } cases[] = {
        {"10.0.0.1:hostA,10.0.0.2:hostB", "10.0.0.2", 0, "hostB"},
        {"10.0.0.1:hostA,10.0.0.2:hostB", "10.0.0.1", 0, "hostA"},
        {"10.0.0.10:hostC,10.0.0.1:hostA", "10.0.0.1", 0, "hostA"},
        {"10.0.0.10:hostC", "10.0.0.1", 1, "untouched"},
        {"10.0.0.1.5:hostD,10.0.0.1:hostA", "10.0.0.1", 0, "hostA"},
        {"10.0.0.1:hostA, 10.0.0.2:hostB", "10.0.0.2", 0, "hostB"},
        {"110.0.0.1:hostE", "10.0.0.1", 1, "untouched"},
        {"10.0.0.1:hostA,10.0.0.2", "10.0.0.2", 1, "untouched"},
        {"10.0.0.1:hostA,10.0.0.2:", "10.0.0.2", 1, "untouched"},
        {"10.0.0.1:hostA", "10.0.0.3", 1, "untouched"},
        {"", "10.0.0.3", 1, "untouched"},
        {"nodeA:hostA,nodeB:hostB", "nodeB", 0, "hostB"},
    };
    for (const auto &c : cases) {
        std::string host = "untouched";
        EXPECT_EQ(GetMetaHostname(c.mapping, c.key, host), c.result) << c.mapping << " / " << c.key;
        EXPECT_EQ(host, c.host) << c.mapping << " / " << c.key;
    }
}

std::string LastError()
{
    const ErrorInfo *info = RetrieveErrorInfo();
    return info == nullptr ? "<none>" : std::to_string(info->mErrorCode) + " " + info->mErrorMessage;
}

TEST(InputCheckTest, ChecksAndTheirRecords)
{
    // 1024 characters is the largest accepted length; 1025 is the first refused.
    const std::string ok1024(1024, 'a');
    const std::string long1025(1025, 'a');
    const std::string normalText = "1 Invalid input params which is nullptr or length is 0";
    const std::string patternText =
        "1 The length of input should be less than 1024, and it should only contain uppercase and lowercase "
        "letters, numbers, underscores and horizontal lines. input is : ";
    ryx::test::LogCapture capture;

    struct {
        const char *input;
        uint32_t result;
        std::string error;
    } normal[] = {
        {ok1024.c_str(), 0, ""}, {long1025.c_str(), 1, normalText}, {"", 1, normalText}, {nullptr, 1, normalText}};
    for (const auto &c : normal) {
        RyxSetErrorInfo(nullptr);
        EXPECT_EQ(CheckInputWithNormalLength(c.input), c.result);
        EXPECT_EQ(LastError(), c.error.empty() ? "<none>" : c.error);
    }
    EXPECT_EQ(CheckInputWithNormalLength(ok1024), 0u);

    RyxSetErrorInfo(nullptr);
    EXPECT_EQ(CheckInputWithCharPtrLength("abc", 3), 0u);
    EXPECT_EQ(LastError(), "<none>");
    // The length must equal the given value exactly; "abc" has 3, so 4 fails and the message names
    // both numbers.
    EXPECT_EQ(CheckInputWithCharPtrLength("abc", 4), 1u);
    EXPECT_EQ(LastError(), "1 Invalid input param abc with length 3 whose length is not equal to 4");
    EXPECT_EQ(CheckInputWithCharPtrLength(nullptr, 4), 1u);
    EXPECT_EQ(LastError(), "1 Invalid input params is nullptr");

    // InputRegularMatching returns 0 for 1 to 1024 letters, digits, underscores and hyphens; the
    // flag also admits ';' and '.', so "app;1.2" passes only with it. Spaces, slashes, newlines
    // and the byte-escaped entry are refused either way.
    struct {
        std::string input;
        bool withSeparators;
        uint32_t result;
    } matches[] = {
        {"app;1.2", true, 0}, {"app;1.2", false, 1}, {"App_Id-09", false, 0}, {ok1024, false, 0}, {ok1024, true, 0},
        {long1025, true, 1},  {long1025, false, 1},  {"", true, 1},           {"", false, 1},     {"a b", true, 1},
        {"a/b", true, 1},     {"\xc3\xa9", true, 1}, {"a\nb", false, 1},
    };
    for (const auto &c : matches) {
        EXPECT_EQ(InputRegularMatching(c.input.c_str(), c.withSeparators), c.result)
            << c.input.substr(0, 20) << " " << c.withSeparators;
    }
    // A null input returns 1 and logs a line about invalid context params.
    EXPECT_EQ(InputRegularMatching(nullptr, true), 1u);
    EXPECT_TRUE(capture.HasLineEndingWith("] Invalid params of context"));

    RyxSetErrorInfo(nullptr);
    // The second argument admits empty input and the third admits separators: "" passes only with
    // the second set, and "app;1.2" only with the third.
    EXPECT_EQ(CheckInputWithCharPtr("", true, true), 0u);
    EXPECT_EQ(LastError(), "<none>");
    EXPECT_EQ(CheckInputWithCharPtr("", false, true), 1u);
    EXPECT_EQ(LastError(), "1 Invalid input params whose length is 0");
    EXPECT_EQ(CheckInputWithCharPtr("app;1.2", false, true), 0u);
    EXPECT_EQ(CheckInputWithCharPtr(std::string("app;1.2"), false, false), 1u);
    EXPECT_EQ(LastError(), patternText + "app;1.2");
    EXPECT_EQ(CheckInputWithCharPtr(long1025.c_str(), false, false), 1u);
    EXPECT_EQ(LastError(), patternText + long1025);
    // The std::string overload checks the full length, so the embedded NUL in "app\0x" is seen and
    // refused rather than the text being cut to "app".
    EXPECT_EQ(CheckInputWithCharPtr(std::string("app\0x", 5), false, true), 1u);  // not cut at the NUL
    EXPECT_EQ(CheckInputWithCharPtr(std::string(""), true, true), 0u);
    RyxSetErrorInfo(nullptr);
    // A null pointer returns RYX_ERR_NULLPTR, records no error and logs at error level.
    EXPECT_EQ(CheckInputWithCharPtr(static_cast<const char *>(nullptr), false, true), RYX_ERR_NULLPTR);
    EXPECT_EQ(LastError(), "<none>");
    auto lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().first, ryx::common::LOG_LEVEL_ERROR);
    EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value input"));
}

// A refused secret keeps its result and message, never its text.
TEST(InputCheckTest, SecretsAreMasked)
{
    const std::string patternText =
        "1 The length of input should be less than 1024, and it should only contain uppercase and lowercase "
        "letters, numbers, underscores and horizontal lines. input is : ";
    ryx::test::LogCapture capture;
    RyxSetErrorInfo(nullptr);
    // A refused secret gets the same code and message as the plain check, but the text after
    // "input is : " is "******", and the loop below checks that no captured log line contains the
    // secret.
    EXPECT_EQ(CheckSecretWithCharPtr("s3cr+t", true, false), 1u);
    EXPECT_EQ(LastError(), patternText + "******");
    EXPECT_EQ(CheckSecretWithCharPtr("", true, false), 0u);
    EXPECT_EQ(CheckSecretWithCharPtr("", false, false), 1u);
    EXPECT_EQ(CheckSecretWithCharPtr("tok_EN-1", false, false), 0u);
    EXPECT_EQ(CheckSecretWithCharPtr(nullptr, true, false), RYX_ERR_NULLPTR);
    for (const auto &line : capture.Lines()) {
        EXPECT_EQ(line.second.find("s3cr+t"), std::string::npos) << line.second;
    }
}

TEST(BroadcastKeyTest, KeysOfOneApplication)
{
    // GenBcVarName joins the application name and the number with a hyphen.
    EXPECT_EQ(GenBcVarName("app_7", 12), "app_7-12");
    // IsBroadcastKeyOf needs the exact application name, one hyphen and then only decimal digits
    // to the end; 4294967295, the largest uint32_t, is accepted, while "app_10", an empty or
    // partly numeric suffix and a second hyphen are not.
    struct {
        const char *key;
        bool ofApp1;
    } rows[] = {{"app_1-0", true},   {"app_1-4294967295", true}, {"app_10-0", false}, {"app_1-", false},
                {"app_1-1x", false}, {"app_1", false},           {"app_2-0", false},  {"app_1-0-1", false}};
    for (const auto &row : rows) {
        EXPECT_EQ(IsBroadcastKeyOf(row.key, "app_1"), row.ofApp1) << row.key;
    }
}

void *CheckOnSmallStack(void *arg)
{
    const auto *input = static_cast<const std::string *>(arg);
    // The 0 or 1 result travels back to the joining thread through the thread's void * return
    // value.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(InputRegularMatching(input->c_str(), true)));
}

TEST(InputCheckTest, LongInputsNeedNoDeepStack)
{
    std::string valid(1024, 'x');
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Matching 1024 characters must fit in a 256 KiB stack; a nullptr result means
    // InputRegularMatching returned 0 on that thread.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, CheckOnSmallStack, &valid), 0);
    // Starting from 1 keeps a join that writes nothing from looking like a 0 result.
    void *result = reinterpret_cast<void *>(1);
    pthread_join(thread, &result);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result, nullptr);

    // A 1 MiB input is refused by the 1024-character limit.
    std::string huge(1 << 20, 'x');
    EXPECT_EQ(InputRegularMatching(huge.c_str(), false), 1u);
}

TEST(HostHelpersTest, HostClockVersion)
{
    EXPECT_FALSE(RyxGetHostname().empty());
    // The test reads RyxGetCurrentTimeMicros in milliseconds: a 20 ms pause must give at least 19
    // and far less than 5000.
    uint64_t before = RyxGetCurrentTimeMicros();
    timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    uint64_t elapsed = RyxGetCurrentTimeMicros() - before;
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 5000u);  // milliseconds, not microseconds

    // IsLowGccVersionLevel is true only for versions strictly above 7.3.0: 7.3.1, 7.4.0, 8.0.0 and
    // 12.2.0 give true, while 7.3.0 and lower versions give false.
    struct {
        int32_t major, minor, patch;
        bool later;
    } versions[] = {{7, 3, 0, false}, {7, 3, 1, true},  {7, 4, 0, true}, {8, 0, 0, true},
                    {6, 9, 9, false}, {7, 2, 9, false}, {12, 2, 0, true}};
    for (const auto &v : versions) {
        EXPECT_EQ(IsLowGccVersionLevel(v.major, v.minor, v.patch), v.later) << v.major << v.minor << v.patch;
    }
}

TEST(HostHelpersTest, RandomOrdersArePermutations)
{
    // All 100 entries start as 77, so a sorted result of 0 to 99 shows that ShuffleIndex refills
    // the vector with a permutation rather than reordering what was there.
    std::vector<uint32_t> shuffled(100, 77);
    ShuffleIndex(shuffled);
    std::vector<uint32_t> sorted = shuffled;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(sorted[i], i);
    }
    std::vector<uint32_t> indexes = {7};
    // RandomIndexes appends a random order of 0 to n-1 after the existing entries: 7 stays first
    // and 0, 1 and 2 follow; an n of 0 appends nothing.
    RandomIndexes(3, indexes);
    ASSERT_EQ(indexes.size(), 4u);
    EXPECT_EQ(indexes[0], 7u);
    std::sort(indexes.begin() + 1, indexes.end());
    EXPECT_EQ(indexes, (std::vector<uint32_t>{7, 0, 1, 2}));
    RandomIndexes(0, indexes);
    EXPECT_EQ(indexes.size(), 4u);
}

TEST(AddressHelpersTest, SubnetsAndPorts)
{
    std::set<uint32_t> subnets;
    EXPECT_EQ(GetSubnets("192.168.2.1/24, 10.0.0.0/8", subnets), 0u);
    EXPECT_EQ(subnets, (std::set<uint32_t>{inet_addr("192.168.2.0"), inet_addr("10.0.0.0")}));
    // Malformed entries (a mask of 0 or above 32, a leading zero, an overflowing mask, no mask, a
    // bad address, a negative mask, an extra slash or no address) are skipped, yet the call still
    // returns 0; only empty input returns 1.
    for (const std::string item :
         {"192.168.2.1/0", "192.168.2.1/33", "192.168.2.1/08", "192.168.2.1/99999999999999999999999", "192.168.2.1",
          "300.1.1.1/24", "192.168.2.1/-1", "/24", "1.2.3.4/24/1", "x"}) {
        std::set<uint32_t> none;
        EXPECT_EQ(GetSubnets(item, none), 0u) << item;
        EXPECT_TRUE(none.empty()) << item;
    }
    std::set<uint32_t> host;
    // A /32 mask keeps the full host address.
    GetSubnets("1.2.3.4/32", host);
    EXPECT_EQ(host, std::set<uint32_t>{inet_addr("1.2.3.4")});
    EXPECT_EQ(GetSubnets("", subnets), 1u);

    ryx::test::LogCapture capture;
    // SplitIpAndPort sets the address to the part before the first colon even when the port then
    // fails; the port changes only on success. Ports 1 to 65535 pass and others log "Invalid
    // port". Unparsable text logs the number read so far, so "12a" reports 12 and an empty port
    // reports 0. Without a colon nothing changes and nothing is logged.
    struct {
        std::string text;
        uint32_t result;
        std::string ip;
        uint16_t port;
        std::string log;
    } cases[] = {
        {"127.0.0.1:3891", 0, "127.0.0.1", 3891, ""},
        {"h:40000", 0, "h", 40000, ""},
        {"h:65535", 0, "h", 65535, ""},
        {"h:1", 0, "h", 1, ""},
        {"h:0", RYX_ERR_INVALID_ARGUMENT, "h", 9, "] Invalid port <0>, it must be int16_t"},
        {"h:65536", RYX_ERR_INVALID_ARGUMENT, "h", 9, "] Invalid port <65536>, it must be int16_t"},
        {"h:-1", RYX_ERR_INVALID_ARGUMENT, "h", 9, "] Invalid port <-1>, it must be int16_t"},
        {"h:12a", RYX_ERR_INVALID_ADDRESS, "h", 9, "] Failed to parse port from <12>"},
        {"h:", RYX_ERR_INVALID_ADDRESS, "h", 9, "] Failed to parse port from <0>"},
        {"h:00", RYX_ERR_INVALID_ADDRESS, "h", 9, "] Failed to parse port from <0>"},
        {"h:1:2", RYX_ERR_INVALID_ADDRESS, "h", 9, "] Failed to parse port from <1>"},
        {"nocolon", RYX_ERR_INVALID_ADDRESS, "kept", 9, ""},
    };
    for (const auto &c : cases) {
        std::string ip = "kept";
        uint16_t port = 9;
        // Counting the captured lines before the call lets each row check that it added exactly
        // zero or one line.
        size_t before = capture.Texts().size();
        EXPECT_EQ(SplitIpAndPort(c.text, ip, port), c.result) << c.text;
        EXPECT_EQ(ip, c.ip) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        auto texts = capture.Texts();
        if (c.log.empty()) {
            EXPECT_EQ(texts.size(), before) << c.text;
        } else {
            ASSERT_EQ(texts.size(), before + 1) << c.text;
            EXPECT_NE(texts.back().find(c.log), std::string::npos) << texts.back();
        }
    }
}

TEST(AddressHelpersTest, NodeAddressesIncludeLoopback)
{
    std::set<std::string> ips;
    EXPECT_EQ(GetNodeIPSet(ips), 0u);
    EXPECT_EQ(ips.count("127.0.0.1"), 1u);
}

// Runs in a private network namespace: loopback up and a veth pair with
// 10.9.8.7/24, so the devices and addresses are known exactly.
TEST(AddressHelpersTest, DevicesAreChosenByTheirOwnNetmask)
{
    // In the parent process the test re-runs this binary under "unshare -n", with RYX_NETNS_CHILD
    // set and a filter naming only this test, then checks that the child passed; hosts that refuse
    // network namespaces skip it.
    if (getenv("RYX_NETNS_CHILD") == nullptr) {
        auto probe = ryx::test::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {});
        if (probe.status != 0) {
            GTEST_SKIP() << "network namespaces are refused here (unshare -n failed)";
        }
        std::string filter = "--gtest_filter=AddressHelpersTest.DevicesAreChosenByTheirOwnNetmask";
        char self[4096] = {0};
        // readlink adds no terminator, so the buffer starts zeroed and one byte is kept free.
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        auto run = ryx::test::RunProcess({"/usr/bin/unshare", "-n", self, filter},
                                         {"RYX_NETNS_CHILD=1", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
        return;
    }
    ASSERT_EQ(system("ip link set lo up && ip link add ryxv0 type veth peer name ryxv1 && "
                     "ip addr add 10.9.8.7/24 dev ryxv0 && ip link set ryxv0 up"),
              0);
    std::vector<std::string> devices = {"first"};
    EXPECT_EQ(ResolveIterfaces(devices, "10.9.8.0/24"), 0u);
    EXPECT_EQ(devices, (std::vector<std::string>{"first", "ryxv0"}));
    devices.clear();
    EXPECT_EQ(ResolveIterfaces(devices, "10.9.0.0/16"), 0u);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(ResolveIterfaces(devices, "127.0.0.1/8, 10.9.8.99/24"), 0u);
    EXPECT_EQ(devices, (std::vector<std::string>{"lo", "ryxv0"}));
    {
        ryx::test::LogCapture capture;
        devices.clear();
        // An invalid mask returns 1, adds no device and logs a warning that shows the expected
        // form.
        EXPECT_EQ(ResolveIterfaces(devices, "x"), 1u);
        EXPECT_TRUE(devices.empty());
        EXPECT_TRUE(capture.HasLineEndingWith("] Ip mask 'x' is invalid, should be something like '192.168.2.1/24'"));
        EXPECT_EQ(capture.Lines().at(0).first, ryx::common::LOG_LEVEL_WARN);
    }
    std::set<std::string> ips;
    EXPECT_EQ(GetNodeIPSet(ips), 0u);
    EXPECT_EQ(ips.count("10.9.8.7"), 1u);
    EXPECT_EQ(ips.count("127.0.0.1"), 1u);
}

}  // namespace
