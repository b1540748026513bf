// Water marks and the swap engine binding: the real libtierswap.so on test
// directories (absolute, as the engine requires), a capacity seam for the
// thread, a stub engine that lacks one name, the completion record's status
// word, and the conversion registrations.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "memfabric/common/mf_config_settings.h"
#include "memfabric/vexl/rmem/bm_server.h"
#include "memfabric/vexl/rmem/bmobj_swap.h"
#include "support/scoped_env.h"
#include "tests/memfabric/vexl/rmem/bm_local_env.h"
#include "tierswap/src/capi/tierswap_api.h"

namespace {

using namespace ryx::test;

// The used percentage the capacity seam reports; with a total of 1000 the used value is percent
// times ten, so 61 reads as 610 of 1000, which the thread sees as 61 percent.
std::atomic<uint64_t> gPercent{0};
// Return value of the capacity seam; storing -5 makes the water-mark thread log the failure and
// end.
std::atomic<int> gCapacityResult{0};

// Installed by StartSwapNode, so the thread's percentage follows gPercent exactly.
int TestCapacity(uint64_t *total, uint64_t *used)
{
    *total = 1000;
    *used = gPercent.load() * 10;
    return gCapacityResult.load();
}

// One callback invocation; the thread id lets the two-directory test count distinct calling
// threads.
struct Call {
    void *user;
    int32_t direction;
    uint64_t percent;
    std::thread::id thread;
};

// Record runs on water-mark threads while the test thread drains, so both sides take this lock.
std::mutex gCallLock;
std::vector<Call> gCalls;

// Registered as the water-mark callback; it only records and always returns 0.
int Record(void *user, int32_t direction, uint64_t percent)
{
    std::lock_guard<std::mutex> hold(gCallLock);
    gCalls.push_back({user, direction, percent, std::this_thread::get_id()});
    return 0;
}

// Swapping with an empty vector drains the list, so each call returns only what arrived since the
// previous one.
std::vector<Call> TakeCalls()
{
    std::lock_guard<std::mutex> hold(gCallLock);
    std::vector<Call> out;
    out.swap(gCalls);
    return out;
}

// The target is relative to the current sleep count, so this waits for `more` further periods to
// end.
bool WaitSleeps(uint64_t more)
{
    uint64_t target = BmWaterMarkSleepCountForTest() + more;
    return Eventually([target] { return BmWaterMarkSleepCountForTest() >= target; });
}

// The calls of at least three whole periods at percent.
std::vector<Call> CallsAt(uint64_t percent)
{
    // The order matters: after the store, one sleep lets a check that read the old percent finish,
    // its calls are discarded, and four more sleeps bound at least three full periods at the new
    // value.
    gPercent.store(percent);
    (void)WaitSleeps(1);  // a check that read the old value is over
    (void)TakeCalls();
    (void)WaitSleeps(4);
    return TakeCalls();
}

// An unopenable directory counts as empty.
bool DirHasFiles(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        // Every entry is read; only "." and ".." are ignored.
        found = found || (std::string(e->d_name) != "." && std::string(e->d_name) != "..");
    }
    closedir(d);
    return found;
}

// A node with the swap engine's configured path at dir and a 10 ms period.
std::string StartSwapNode(const std::string &dir)
{
    // The fabric starts before the settings are edited; the tests see the path and period take
    // effect at the first registration.
    std::string why = StartBmFabric(false);
    MfConfigSettings *s = MfConfigSettingsForTest();
    // snprintf truncates to the buffer and always terminates it.
    snprintf(s->tierswapPath, sizeof(s->tierswapPath), "%s", dir.c_str());
    // A 10 ms period, which the test checks through the last sleep length.
    s->waterMarkTimer = 10;
    // Replaces the real capacity query with TestCapacity for this process.
    BmWaterMarkSetCapacityForTest(TestCapacity);
    return why;
}

// Its address is the user pointer every callback must carry.
int gUser = 0;

struct MarkCase {
    int32_t low;
    int32_t high;
    // Direction 1 means above high, -1 below low; a percent equal to a mark makes no call.
    std::vector<std::pair<uint64_t, int32_t>> steps;  // percent, direction (0: no call)
};

class BmWaterMarkTest : public testing::TestWithParam<MarkCase> {};

TEST_P(BmWaterMarkTest, CallsInItsDirectionOnEveryPeriod)
{
    MarkCase c = GetParam();
    // Runs in a fresh process because the registration record, engine and threads are
    // process-wide.
    RYX_EXPECT_IN_FRESH_PROCESS([&c] {
        TempDir dir;
        std::string why = StartSwapNode(dir.Path());
        // Starting at low means the first periods make no call before the steps begin.
        gPercent.store(c.low);
        int32_t marks[2] = {c.low, c.high};
        Want(why, "register", MF_ServerRegisterWaterMarkCallBack(Record, marks, &gUser, ""), 0);
        for (auto [percent, direction] : c.steps) {
            std::vector<Call> calls = CallsAt(percent);
            std::string at = " at " + std::to_string(percent);
            // A direction of 0 needs no call at all; otherwise at least one call per whole period,
            // three or more.
            Want(why, "periods" + at, direction == 0 ? calls.empty() : calls.size() >= 3, true);
            for (const Call &call : calls) {
                Want(why, "user" + at, call.user, static_cast<void *>(&gUser));
                Want(why, "direction" + at, call.direction, direction);
                Want(why, "percent" + at, call.percent, percent);
            }
        }
        // Comes from waterMarkTimer = 10 set in StartSwapNode.
        Want(why, "period", BmWaterMarkLastSleepMsForTest(), uint64_t{10});
        // Each period is slept whole: four full ones lie between five sleeps.
        auto start = std::chrono::steady_clock::now();
        Want(why, "five sleeps", WaitSleeps(5), true);
        // Five sleeps enclose four full 10 ms periods, so at least 40 ms must pass.
        Want(why, "slept the periods", std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(40), true);
        // A timer of 0 means 50 ms.
        MfConfigSettingsForTest()->waterMarkTimer = 0;
        // Polled because the thread reads the timer again only on its next period.
        Want(why, "default period", Eventually([] { return BmWaterMarkLastSleepMsForTest() == 50; }), true);
        return why;
    });
}

// The second case has equal marks: 51 calls up, 50 calls nothing, 49 calls down.
INSTANTIATE_TEST_SUITE_P(Marks, BmWaterMarkTest,
                         testing::Values(MarkCase{20, 60, {{61, 1}, {60, 0}, {20, 0}, {19, -1}}},
                                         MarkCase{50, 50, {{51, 1}, {50, 0}, {49, -1}}}),
                         [](const testing::TestParamInfo<MarkCase> &info) {
                             // Gives names such as Low20High60.
                             return "Low" + std::to_string(info.param.low) + "High" + std::to_string(info.param.high);
                         });

TEST(BmWaterMarkRegisterTest, RefusedMarksKeepTheRecordOtherFailuresClearItAndEndTheThread)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        TempDir dir;
        std::string why = StartSwapNode(dir.Path());
        LogCapture log;
        // 40 lies between the marks, so no call is made.
        gPercent.store(40);
        int32_t marks[2] = {20, 60};
        Want(why, "register", MF_ServerRegisterWaterMarkCallBack(Record, marks, &gUser, ""), 0);
        Want(why, "thread", Eventually([] { return BmWaterMarkThreadsForTest() == 1; }), true);
        // Refused pairs: a negative low, low above high, and high above 100.
        const int32_t refused[3][2] = {{-1, 10}, {30, 20}, {0, 101}};
        for (const auto &r : refused) {
            std::string text = "low(" + std::to_string(r[0]) + "), high(" + std::to_string(r[1]) + ").";
            Want(why, text, MF_ServerRegisterWaterMarkCallBack(Record, r, &gUser, ""), -9999);
            // Each refusal logs the pair in the text the test built.
            why += WantLines(log, {"Mf register warter mark callback failed, " + text});
        }
        // A refused pair leaves the earlier marks, the enabled flag and the thread in place.
        Want(why, "kept low", g_MFWaterMarkInfo.low, 20);
        Want(why, "kept high", g_MFWaterMarkInfo.high, 60);
        Want(why, "kept enabled", g_MFWaterMarkInfo.enabled, uint8_t{1});

        std::string longDir(4096, 'd');
        // Unlike refused marks, this failure clears the record and ends the thread.
        Want(why, "long directory", MF_ServerRegisterWaterMarkCallBack(Record, marks, &gUser, longDir.c_str()), -1);
        // Its line is longer than a log line may be, so only the result shows.
        Want(why, "cleared", g_MFWaterMarkInfo.enabled == 0 && g_MFWaterMarkInfo.callback == nullptr, true);
        Want(why, "thread ended", Eventually([] { return BmWaterMarkThreadsForTest() == 0; }), true);

        Want(why, "register again", MF_ServerRegisterWaterMarkCallBack(Record, marks, &gUser, ""), 0);
        Want(why, "started again", Eventually([] { return BmWaterMarkThreadsForTest() == 1; }), true);
        // A null callback both returns -9999 and clears the registration, ending the thread.
        Want(why, "null callback", MF_ServerRegisterWaterMarkCallBack(nullptr, marks, &gUser, ""), -9999);
        Want(why, "thread ended by null", Eventually([] { return BmWaterMarkThreadsForTest() == 0; }), true);

        Want(why, "register once more", MF_ServerRegisterWaterMarkCallBack(Record, marks, &gUser, ""), 0);
        Want(why, "running", Eventually([] { return BmWaterMarkThreadsForTest() == 1; }), true);
        // The capacity failure alone stops the thread, with marks and callback still valid.
        gCapacityResult.store(-5);
        Want(why, "thread ended by capacity", Eventually([] { return BmWaterMarkThreadsForTest() == 0; }), true);
        why += WantLines(log, {"Water mark get capacity failed(-5)."});
        return why;
    });
}

TEST(BmSwapEngineTest, ConfiguredPathsServeAnEmptyDirectoryAndWritesReadBack)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        TempDir dir;
        std::string why = StartSwapNode(dir.Path());
        gPercent.store(40);
        int32_t marks[2] = {20, 60};
        Want(why, "register", MF_ServerRegisterWaterMarkCallBack(Record, marks, &gUser, ""), 0);
        // An empty directory argument makes the engine use the configured path.
        Want(why, "engine files in the configured path", DirHasFiles(dir.Path()), true);

        // "default" was made before the engine was up; it gets its swap
        // namespace on first use.
        uint16_t nsId = 0xffff;
        Want(why, "swap ns", BmGetTierswapNsIdByNsName("default", &nsId), 0);
        std::vector<uint8_t> ref = Pattern(2 * MiB, 5);
        BmSwapWait wait;
        Want(why, "wait init", BmSwapWaitInit(&wait), 0);
        BmSwapData data = {static_cast<uint32_t>(ref.size()), ref.data(), 0};
        // Asynchronous; the completion puts the bucket id in wait.value, so the write must finish
        // before it is read.
        Want(why, "write", BmWriteTierswapObj(nsId, &data, &wait), 0);
        Want(why, "write done", BmSwapWaitFor(&wait), 0);
        uint64_t bucket = wait.value;
        BmSwapWaitDestroy(&wait);
        std::vector<uint8_t> got(ref.size());
        Want(why, "wait init 2", BmSwapWaitInit(&wait), 0);
        // Same size, new buffer: the read fills got from the bucket just written.
        data.addr = got.data();
        Want(why, "read", BmReadTierswapObj(bucket, &data, &wait), 0);
        Want(why, "read done", BmSwapWaitFor(&wait), 0);
        BmSwapWaitDestroy(&wait);
        Want(why, "bytes", got == ref, true);

        // Stopped, the side refuses asynchronous calls; a registration
        // starts it again.
        BMExitTierswapModule();
        // After the stop the engine reports down.
        Want(why, "down", BmTierswapIsUp(), 0);
        Want(why, "init wait", BmSwapWaitInit(&wait), 0);
        // While down the write returns -1 at once instead of queueing.
        Want(why, "write while down", BmWriteTierswapObj(nsId, &data, &wait), -1);
        BmSwapWaitDestroy(&wait);
        Want(why, "register after the stop", MF_ServerRegisterWaterMarkCallBack(Record, marks, &gUser, ""), 0);
        // Registration restarts the engine it stopped.
        Want(why, "up again", BmTierswapIsUp(), 1);
        return why;
    });
}

TEST(BmSwapEngineTest, ARegisteredDirectoryReplacesTheConfiguredPathsOnlyAtTheFirstStart)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        TempDir configured;
        TempDir first;
        TempDir second;
        std::string why = StartSwapNode(configured.Path());
        // 70 is above high, so both threads call on every period and both ids show up in the
        // calls.
        gPercent.store(70);
        int32_t marks[2] = {20, 60};
        Want(why, "register", MF_ServerRegisterWaterMarkCallBack(Record, marks, &gUser, first.Path().c_str()), 0);
        Want(why, "register again", MF_ServerRegisterWaterMarkCallBack(Record, marks, &gUser, second.Path().c_str()),
             0);
        Want(why, "engine files in the first directory", DirHasFiles(first.Path()), true);
        Want(why, "nothing in the configured path", DirHasFiles(configured.Path()), false);
        Want(why, "nothing in the second directory", DirHasFiles(second.Path()), false);
        // The record takes the second directory although the engine stays where it started.
        Want(why, "record holds the second", std::string(g_MFWaterMarkInfo.swapDir), second.Path());
        Want(why, "two threads", Eventually([] { return BmWaterMarkThreadsForTest() == 2; }), true);
        std::set<std::thread::id> threads;
        (void)Eventually([&threads] {
            for (const Call &call : TakeCalls()) {
                threads.insert(call.thread);
            }
            return threads.size() >= 2;
        });
        // Exactly two threads call, one per registration.
        Want(why, "calling threads", threads.size(), size_t{2});
        return why;
    });
}

// The completion keeps the engine's status in the whole word: a low-byte
// store would turn -12 into 0xFFFFFFF4 & 0xFF and 1 into a success elsewhere.
TEST(BmSwapWaitTest, CompletionStoresTheWholeStatusWord)
{
    struct Row {
        int8_t status;
        int32_t want;
    };
    for (Row row : {Row{0, 0}, Row{1, 1}, Row{-12, -12}}) {
        BmSwapWait wait;
        ASSERT_EQ(BmSwapWaitInit(&wait), 0);
        // Before any completion the result reads -1.
        EXPECT_EQ(wait.result, -1);
        _swap_completion_rec_ rec{};
        rec.buckId = 77;
        // The completion finds the wait through usrCtx.
        rec.usrCtx = reinterpret_cast<uintptr_t>(&wait);
        rec.size = 2097152;
        rec.status = row.status;
        // Copies buckId to value, size to status and the sign-extended status to the result, then
        // posts the semaphore.
        TierSwapCompletionCB(&rec, 0);
        // Each row shows the status arriving whole: 1 stays 1 and -12 stays -12.
        EXPECT_EQ(BmSwapWaitFor(&wait), row.want) << static_cast<int>(row.status);
        EXPECT_EQ(wait.value, 77U);
        EXPECT_EQ(wait.status, 2097152);
        BmSwapWaitDestroy(&wait);
    }
    // With a completion function the semaphore is left alone.
    static std::atomic<int32_t> seen{99};
    BmSwapWait wait;
    ASSERT_EQ(BmSwapWaitInit(&wait), 0);
    // A captureless lambda converts to a function pointer and reaches seen only because it is
    // static.
    wait.done = [](int32_t result, BmSwapWait *) { seen.store(result); };
    _swap_completion_rec_ rec{};
    rec.usrCtx = reinterpret_cast<uintptr_t>(&wait);
    rec.status = 1;
    TierSwapCompletionCB(&rec, 0);
    EXPECT_EQ(seen.load(), 1);
    // A nonzero trywait shows the semaphore was never posted.
    EXPECT_NE(sem_trywait(&wait.sem), 0);
    BmSwapWaitDestroy(&wait);
}

// Stores the namespace in the user string, fails with 7 for bucket 5 and otherwise adds 100, so 1
// becomes 101.
int ConvertTo(void *user, const char *ns, uint64_t *buckId)
{
    *static_cast<std::string *>(user) = ns;
    if (*buckId == 5) {
        return 7;
    }
    *buckId += 100;
    return 0;
}

TEST(BmConvFuncTest, BucketConversionAndRegistrations)
{
    LogCapture log;
    uint64_t bucket = 1;
    // Without a registration conversion returns -1 and logs.
    EXPECT_EQ(BmObj_UseRegisteredFuncConvBuckId(&bucket, "ns"), -1);
    EXPECT_TRUE(log.HasLineEndingWith("Bm not register buck id convert func."));
    std::string seenNs;
    // Registration fills the global record and returns its address.
    MfConvFuncInfo *info = MF_ServerRegisterBuckIdConvFunc(ConvertTo, &seenNs);
    EXPECT_EQ(info, &g_MFBuckIdConvInfo);
    EXPECT_EQ(info->registered, 1);
    EXPECT_EQ(BmObj_UseRegisteredFuncConvBuckId(&bucket, "ns1"), 0);
    EXPECT_EQ(bucket, 101U);
    EXPECT_EQ(seenNs, "ns1");
    bucket = 5;
    // The function's own error code comes back unchanged and is logged with the bucket and
    // namespace.
    EXPECT_EQ(BmObj_UseRegisteredFuncConvBuckId(&bucket, "ns2"), 7);
    EXPECT_TRUE(log.HasLineEndingWith("Bm buck id convert failed, buckId(5), ns(ns2) ret(7)."));
    // A null function unregisters and clears the user data.
    info = MF_ServerRegisterBuckIdConvFunc(nullptr, &seenNs);
    EXPECT_EQ(info->registered, 0);
    EXPECT_EQ(info->userData, nullptr);
    EXPECT_EQ(BmObj_UseRegisteredFuncConvBuckId(&bucket, "ns"), -1);

    auto pathConv = [](void *, const char *) { return 0; };
    // Path conversion keeps its own global record with the same registration rules.
    info = MF_ServerRegisterPathConvFunc(pathConv, &seenNs);
    EXPECT_EQ(info, &g_MFPathConvInfo);
    EXPECT_EQ(info->registered, 1);
    EXPECT_EQ(info->userData, &seenNs);
    info = MF_ServerRegisterPathConvFunc(nullptr, nullptr);
    EXPECT_EQ(info->registered, 0);
    // Unregistering clears the stored function as well as the flag.
    EXPECT_EQ(info->func, nullptr);
}

}  // namespace
