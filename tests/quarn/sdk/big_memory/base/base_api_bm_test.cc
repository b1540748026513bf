// The big-memory wrapper over the scripted stand-in libmemclient: loading
// and its failures, retried initialisation, on-demand starts, one state per
// library image, and the translation of the fabric's results.
#include "quarn/sdk/big_memory/base/base_api_bm.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/sdk/big_memory/base/bm_stand_in.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using ryx::test::BmStandIn;

// NS and TOKEN are passed unchanged to every wrapper call below. The result rows check that no
// last error ever contains the 32-character TOKEN.
const std::string NS = "app_1";
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
// ID and ID2 are 60 characters long, which the wrapper accepts.
// RefusedArgumentsNeverReachTheLibrary shows that a 59-character id is refused with 2080001.
const std::string ID(60, 'B');
const std::string ID2(60, 'C');

std::string LastError()
{
    const char *text = BmGetLastErrorMessage();
    return text == nullptr ? "<none>" : text;
}

// The size check comes first so that the unsigned subtraction text.size() - end.size() cannot wrap
// around when end is longer than text.
bool EndsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The retry pauses, counted instead of slept.
std::mutex gSleepLock;
// The pauses the wrapper asked for, in call order. The mutex guards them because a retry may run
// on any thread that calls the wrapper.
std::vector<uint32_t> gSleeps;
// Installed through SetBmRetrySleepForTest so a retry test records each pause in seconds instead
// of waiting it out.
void CountSleep(uint32_t seconds)
{
    std::lock_guard<std::mutex> guard(gSleepLock);
    gSleeps.push_back(seconds);
}

// Returns the recorded pauses and empties the list. This lets the copy's pauses {5, 10, 15} and
// the later swap-in's pauses {0, 5, 10} be checked separately.
std::vector<uint32_t> TakeSleeps()
{
    std::lock_guard<std::mutex> guard(gSleepLock);
    return std::exchange(gSleeps, {});
}

// Maps ID with the fixed arguments 3 and 1. Several cases use it as the call that makes an
// unstarted wrapper start on demand.
uint32_t Map(void **address)
{
    return BmMmap(ID.c_str(), 3, 1, address, NS.c_str(), TOKEN.c_str());
}

TEST(BmWrapper, StartsOnceAndReloadsWithTheFirstHome)
{
    // Each case body runs in its own process, so the wrapper's process-wide state begins
    // unstarted. Before any start, BmQueryNodeId returns 2000057 and BmUninitialize returns 0,
    // both without a BM_Init. The second BmInitialize, with "/home/b", is absorbed. After
    // uninitialising twice, Map starts again on demand, making BM_Init's count 2, and the mapping
    // call is the last one the fake sees.
    RYX_FRESH_CASE({
        BmStandIn standIn;
        FakeMemclient *fake = BmStandIn::Control();
        int32_t node = 0;
        EXPECT_EQ(BmQueryNodeId(&node), 2000057U);
        EXPECT_EQ(BmUninitialize(), 0U);
        EXPECT_EQ(fake->Count("BM_Init"), 0U);

        EXPECT_EQ(BmInitialize("/home/a", 0), 0U);
        EXPECT_EQ(BmInitialize("/home/b", 1), 0U);
        ASSERT_EQ(fake->Count("BM_Init"), 1U);
        EXPECT_EQ(fake->Calls()[0].args, (std::vector<std::string>{"/home/a", "0"}));
        EXPECT_EQ(BmQueryNodeId(&node), 0U);
        EXPECT_EQ(node, 7);

        EXPECT_EQ(BmUninitialize(), 0U);
        EXPECT_EQ(BmUninitialize(), 0U);
        EXPECT_EQ(BmQueryNodeId(&node), 2000057U);
        void *address = nullptr;
        EXPECT_EQ(Map(&address), 0U);
        EXPECT_NE(address, nullptr);
        ASSERT_EQ(fake->Count("BM_Init"), 2U);
        EXPECT_EQ(fake->Calls().back().name, "BM_MapSec");
        for (const auto &call : fake->Calls()) {
            // Checks every BM_Init, including the on-demand one after uninitialising. Each must
            // carry the first start's "/home/a" and "0", never "/home/b".
            if (call.name == "BM_Init") {
                EXPECT_EQ(call.args, (std::vector<std::string>{"/home/a", "0"}));
            }
        }
    });
}

TEST(BmWrapper, ConcurrentFirstCallsShareOneStart)
{
    // initDelayMs holds the single BM_Init open for 100 ms, so all eight first Maps arrive while
    // the start is still running. They must all succeed while BM_Init runs exactly once.
    RYX_FRESH_CASE({
        BmStandIn standIn;
        BmStandIn::Control()->initDelayMs = 100;
        std::vector<void *> addresses(8, nullptr);
        std::vector<uint32_t> results(8, 1);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 8; ++t) {
            // t is captured by value and the vectors by reference. Each thread writes only its own
            // slot, so no lock is needed. results start at 1, so a thread that never wrote shows
            // as a failure.
            threads.emplace_back([&, t] { results[t] = Map(&addresses[t]); });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        for (size_t t = 0; t < 8; ++t) {
            // Streaming t names the failing thread in the message.
            EXPECT_EQ(results[t], 0U) << t;
            EXPECT_NE(addresses[t], nullptr) << t;
        }
        EXPECT_EQ(BmStandIn::Control()->Count("BM_Init"), 1U);
    });
}

TEST(BmWrapper, LoadingFailuresNameTheirCause)
{
    RYX_FRESH_CASE({
        BmStandIn standIn(RYX_FAKE_MEMCLIENT_NO_GATHER);
        testing::internal::CaptureStdout();
        EXPECT_EQ(BmInitialize(standIn.Home().c_str(), 0), 2080003U);
        std::string first = LastError();
        EXPECT_EQ(first.rfind("Failed to initialize mf bm client with error: Failed to load function <BM_GatherSec> "
                              "with error <",
                              0),
                  0U)
            << first;
        EXPECT_TRUE(EndsWith(first, ">"));
        // Tried again, not waited for: the same failure.
        EXPECT_EQ(BmInitialize(standIn.Home().c_str(), 0), 2080003U);
        EXPECT_EQ(LastError(), first);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Failed to load function"), std::string::npos);
        EXPECT_EQ(out.find("Failed to load function\n"), std::string::npos);
        EXPECT_EQ(BmStandIn::Control()->Count("BM_Init"), 0U);
    });
    // Overwriting the copied libmemclient.so with plain text makes opening it fail. The message
    // then names the library's full path.
    RYX_FRESH_CASE({
        BmStandIn standIn;
        std::ofstream(standIn.LibPath(), std::ios::trunc) << "not a library";
        EXPECT_EQ(BmInitialize(standIn.Home().c_str(), 0), 2080003U);
        EXPECT_EQ(LastError().rfind("Failed to initialize mf bm client with error: Failed to open library <" +
                                        standIn.LibPath() + "> with error <",
                                    0),
                  0U)
            << LastError();
    });
    // BmStandIn exported RYX_VERSION; once it is unset, the start fails with 2080003 and nothing
    // after the message's colon.
    RYX_FRESH_CASE({
        BmStandIn standIn;
        unsetenv("RYX_VERSION");
        EXPECT_EQ(BmInitialize(standIn.Home().c_str(), 0), 2080003U);
        EXPECT_EQ(LastError(), "Failed to initialize mf bm client with error: ");
    });
    // A failing BM_Init gives 2100021, a code distinct from the loading failures' 2080003.
    RYX_FRESH_CASE({
        BmStandIn standIn;
        BmStandIn::Control()->Fix("BM_Init", -1);
        EXPECT_EQ(BmInitialize(standIn.Home().c_str(), 0), 2100021U);
        EXPECT_EQ(LastError(), "Call BM_Init failed");
    });
}

// A failed start frees the way: waiters get its result, the next call tries
// again, and the bound library is kept for it.
TEST(BmWrapper, FailedStartReleasesWaitersAndIsRetried)
{
    // BM_Init fails after 200 ms while eight threads wait on it. Every one gets 2100021 and the
    // same text. After Unfix, a plain Map with no new BmInitialize starts the wrapper
    // successfully.
    RYX_FRESH_CASE({
        BmStandIn standIn;
        FakeMemclient *fake = BmStandIn::Control();
        fake->Fix("BM_Init", -1);
        fake->initDelayMs = 200;
        std::vector<uint32_t> results(8, 0);
        std::vector<std::string> texts(8);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 8; ++t) {
            // Each thread reads LastError right after its own Map, so texts record what each
            // caller saw.
            threads.emplace_back([&, t] {
                void *address = nullptr;
                results[t] = Map(&address);
                texts[t] = LastError();
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        for (size_t t = 0; t < 8; ++t) {
            // 2100021 is the same code a direct BmInitialize gets when BM_Init fails.
            EXPECT_EQ(results[t], 2100021U) << t;
            EXPECT_EQ(texts[t], "Call BM_Init failed") << t;
        }
        fake->Unfix("BM_Init");
        fake->initDelayMs = 0;
        void *address = nullptr;
        EXPECT_EQ(Map(&address), 0U);
        EXPECT_NE(address, nullptr);
    });
}

// Each image keeps its own state: starting libryx_shuffle's wrapper leaves a
// second image's unstarted, and that one then loads its own copy.
TEST(BmWrapper, EachLibraryImageKeepsItsOwnState)
{
    // Two images are loaded: RYX_SHUFFLE_LIB and a second copy of the wrapper. The pointer check
    // proves their BmInitialize symbols differ. Starting through the shuffle image leaves the
    // second answering 2000057. The second image's Map then starts it on demand, so BM_Init runs
    // twice, and its query succeeds afterwards.
    RYX_FRESH_CASE({
        BmStandIn standIn;
        void *shuffle = dlopen(RYX_SHUFFLE_LIB, RTLD_NOW | RTLD_GLOBAL);
        void *second = dlopen(RYX_BM_WRAPPER_IMAGE, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(shuffle, nullptr) << dlerror();
        ASSERT_NE(second, nullptr) << dlerror();
        auto init = reinterpret_cast<decltype(&BmInitialize)>(dlsym(shuffle, "BmInitialize"));
        auto query = reinterpret_cast<decltype(&BmQueryNodeId)>(dlsym(second, "BmQueryNodeId"));
        auto map = reinterpret_cast<decltype(&BmMmap)>(dlsym(second, "BmMmap"));
        ASSERT_TRUE(init != nullptr && query != nullptr && map != nullptr);
        ASSERT_NE(reinterpret_cast<void *>(init), dlsym(second, "BmInitialize"));
        EXPECT_EQ(init(standIn.Home().c_str(), 0), 0U);
        int32_t node = 0;
        EXPECT_EQ(query(&node), 2000057U);
        void *address = nullptr;
        EXPECT_EQ(map(ID.c_str(), 3, 1, &address, NS.c_str(), TOKEN.c_str()), 0U);
        EXPECT_NE(address, nullptr);
        EXPECT_EQ(BmStandIn::Control()->Count("BM_Init"), 2U);
        EXPECT_EQ(query(&node), 0U);
    });
}

TEST(BmWrapper, GatherContextIsTwoWordsAndTheBytes)
{
    // The expected bytes are the first argument 7, then the length 3, each as a low-byte-first
    // 8-byte word, then the three data bytes.
    auto *context = static_cast<uint8_t *>(GenerateBmGatherContext(7, "abc", 3));
    ASSERT_NE(context, nullptr);
    const uint8_t want[19] = {7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
    EXPECT_EQ(std::memcmp(context, want, sizeof(want)), 0);
    // The caller owns the returned block and releases it with free.
    std::free(context);
}

// One scripted fabric answer, the wrapper call that meets it, and the result word and last error
// it must produce.
struct ResultRow {
    // Shown by SCOPED_TRACE when the row fails.
    const char *name;
    const char *function;  // the entry point scripted to answer
    // The value the scripted entry point returns for this row.
    int32_t answer;
    std::function<uint32_t()> call;
    // The result word the wrapper must return.
    uint32_t result;
    std::string text;  // the whole last error, or its end after "..."
};

TEST(BmWrapper, FabricResultsBecomeResultWords)
{
    // The rows run in order against one started wrapper. A row whose call records no error expects
    // the text left by the row before: "namespace exists" returns 0 and keeps the
    // invalid-namespace text. Worked examples: BM_CopySec answering -194 gives 2080019, while -193
    // and -79989 both give 2080021, with local error 1 and 0 respectively.
    RYX_FRESH_CASE({
        BmStandIn standIn;
        ryx::test::LogCapture logs(0, false);
        ASSERT_EQ(BmInitialize(standIn.Home().c_str(), 0), 0U);
        FakeMemclient *fake = BmStandIn::Control();
        const char *ns = NS.c_str();
        const char *token = TOKEN.c_str();
        auto copy = [=] { return BmCopy(ID.c_str(), 1, ID2.c_str(), 2, 3, ns, token); };
        char dst[64];
        std::strcpy(dst, ID2.c_str());
        uint64_t out = 0;
        int request = 0;
        auto gather = [&] { return BmGather(&request, 1, 1, dst, ns, token, &out); };
        char fresh[64] = {};
        void *mapped = nullptr;
        DiskFileDesc file{};
        file.fileName = "swap0";
        file.fileMode = "r";
        BmInfo handle{const_cast<char *>(ID.c_str()), const_cast<char *>(ns), const_cast<char *>(token)};
        auto swapIn = [&] { return BmSpecificObjectSwapIn(&file, &handle, 0, 0, 4096); };
        char id[64];
        const std::vector<ResultRow> rows = {
            {"copy remote", "BM_CopySec", -194, copy, 2080019, "...mf ret is -194, remote error occurred"},
            {"copy node down", "BM_CopySec", -193, copy, 2080021, "... mf return local error: 1"},
            {"copy other", "BM_CopySec", -79989, copy, 2080021, "... mf return local error: 0"},
            {"gather remote", "BM_GatherSec", -79989, gather, 2080019,
             "Failed to gather bm as dst bmId: " + ID2 +
                 " ns: app_1 token: (not shown) isDstExist: 1, remote error "
                 "occurred"},
            // A gather into a new object has no id to print; a refused token says so.
            {"gather new refused", "BM_GatherSec", -2, [&] { return BmGather(&request, 0, 0, fresh, ns, token, &out); },
             2080021,
             "Failed to gather bm as dst bmId: (a new object) ns: app_1 token: (not shown) mf return local error: 0 "
             "ret is: -2 (the fabric refused the namespace or its token: the application is not registered on this "
             "node, or its namespace went with it)"},
            {"map of no object", "BM_MapSec", -79998, [&] { return BmMmap(ID.c_str(), 3, 1, &mapped, ns, token); },
             2080007,
             "...ret is: -79998 (the fabric holds no such object: it was freed, or went with its application)"},
            {"map refused", "BM_MapSec", -2, [&] { return BmMmap(ID.c_str(), 3, 1, &mapped, ns, token); }, 2080007,
             "...ret is: -2 (the fabric refused the namespace or its token: the application is not registered on this "
             "node, or its namespace went with it)"},
            {"swap-in remote", "BM_SpecificObjSwapInSec", -79988, swapIn, 2080019, "...remote error occurred"},
            {"namespace invalid", "BM_CreateNSSec", 22, [=] { return BmCreateNamespace(0, "", ns, 0, token); }, 2080007,
             "Failed to create namespace, the parameter namespace is invalid."},
            {"namespace exists", "BM_CreateNSSec", -79995, [=] { return BmCreateNamespace(0, "", ns, 0, token); }, 0,
             "Failed to create namespace, the parameter namespace is invalid."},
            // No capacity: nothing recorded, the text before stays.
            {"alloc full", "BM_AllocSec", -79999, [&] { return BmAlloc(ns, 100, 0, 0, id, token); }, 2100041,
             "Failed to create namespace, the parameter namespace is invalid."},
        };
        for (const auto &row : rows) {
            // Labels any failure below with the row's name.
            SCOPED_TRACE(row.name);
            // Each row scripts only its own entry point. Unfix at the end returns the fake to its
            // defaults, so no answer leaks into the next row.
            fake->Fix(row.function, row.answer);
            EXPECT_EQ(row.call(), row.result);
            std::string text = LastError();
            // A leading "..." marks an expected suffix; substr(3) drops the dots before the suffix
            // match.
            if (row.text.rfind("...", 0) == 0) {
                EXPECT_TRUE(EndsWith(text, row.text.substr(3))) << text;
            } else {
                EXPECT_EQ(text, row.text);
            }
            // No last error may contain the token, whatever the row.
            EXPECT_EQ(text.find(TOKEN), std::string::npos);
            fake->Unfix(row.function);
        }
        EXPECT_TRUE(logs.HasLineEndingWith("the namespace already exists."));
    });
}

TEST(BmWrapper, RefusedArgumentsNeverReachTheLibrary)
{
    // Every refused call below must leave the fake's call count unchanged. The refused inputs are:
    // a 59-character id in map, copy or free; the namespace "a.b"; a null token or address; a null
    // id buffer for alloc; a null gather context (2080007); and a swap-in with an empty file name
    // (2080005). Only BmCreateLink reaches the library, adding exactly one call.
    RYX_FRESH_CASE({
        BmStandIn standIn;
        ASSERT_EQ(BmInitialize(standIn.Home().c_str(), 0), 0U);
        FakeMemclient *fake = BmStandIn::Control();
        size_t calls = fake->Calls().size();
        const std::string shortId(59, 'B');
        const char *ns = NS.c_str();
        const char *token = TOKEN.c_str();
        void *address = nullptr;
        EXPECT_EQ(BmMmap(shortId.c_str(), 3, 1, &address, ns, token), 2080001U);
        EXPECT_EQ(BmCopy(ID.c_str(), 0, shortId.c_str(), 0, 1, ns, token), 2080001U);
        EXPECT_EQ(BmFree(shortId.c_str(), 0, ns, token), 2080001U);
        EXPECT_EQ(BmMmap(ID.c_str(), 3, 1, &address, "a.b", token), 2080001U);
        EXPECT_EQ(BmRead(ID.c_str(), 0, 1, &address, 0, ns, nullptr), 2080001U);
        EXPECT_EQ(BmUnmap(ID.c_str(), nullptr), 2080001U);
        EXPECT_EQ(LastError(), "Invalid address that is nullptr, bm_id is " + ID);
        EXPECT_EQ(BmAlloc(ns, 100, 0, 0, nullptr, token), 2080001U);
        EXPECT_EQ(LastError(), "Invalid parameter. bmId is null?1, token is null?0");
        EXPECT_EQ(BmGather(nullptr, 1, 1, nullptr, ns, token, nullptr), 2080007U);
        EXPECT_EQ(LastError(), "Invalid context as null");
        DiskFileDesc file{};
        file.fileName = "";
        BmInfo handle{};
        EXPECT_EQ(BmSpecificObjectSwapIn(&file, &handle, 0, 0, 1), 2080005U);
        EXPECT_EQ(LastError(), "Invalid Params for specific object swap in");
        EXPECT_EQ(fake->Calls().size(), calls);
        EXPECT_EQ(BmCreateLink(1, "node1", "127.0.0.1", 4000, 0), 0U);
        EXPECT_EQ(fake->Calls().size(), calls + 1);
    });
}

TEST(BmWrapper, UnconnectedFabricIsRetriedWithGrowingPauses)
{
    // With the pauses only counted, BM_CopySec answering -195 is called 4 times: once, then three
    // retries after pauses of 5, 10 and 15. It ends with 2080021. BM_SpecificObjSwapInSec
    // answering -79999 is also called 4 times, but its pauses are 0, 5 and 10.
    RYX_FRESH_CASE({
        BmStandIn standIn;
        ryx::test::LogCapture logs(0, false);
        ryx::common::SetBmRetrySleepForTest(CountSleep);
        ASSERT_EQ(BmInitialize(standIn.Home().c_str(), 0), 0U);
        FakeMemclient *fake = BmStandIn::Control();

        fake->Fix("BM_CopySec", -195);
        EXPECT_EQ(BmCopy(ID.c_str(), 0, ID2.c_str(), 0, 1, NS.c_str(), TOKEN.c_str()), 2080021U);
        EXPECT_EQ(fake->Count("BM_CopySec"), 4U);
        EXPECT_EQ(TakeSleeps(), (std::vector<uint32_t>{5, 10, 15}));
        for (int i = 1; i <= 3; ++i) {
            // Retries are numbered from 1 to 3 out of 3.
            EXPECT_TRUE(logs.HasLineEndingWith("Connection unconnected, retry Bm copy " + std::to_string(i) + "/3"));
        }
        EXPECT_TRUE(EndsWith(LastError(), "mf ret is -195 mf return local error: 0")) << LastError();

        fake->Fix("BM_SpecificObjSwapInSec", -79999);
        DiskFileDesc file{};
        file.fileName = "swap0";
        BmInfo handle{const_cast<char *>(ID.c_str()), const_cast<char *>(NS.c_str()),
                      const_cast<char *>(TOKEN.c_str())};
        EXPECT_EQ(BmSpecificObjectSwapIn(&file, &handle, 0, 0, 4096), 2080021U);
        EXPECT_EQ(fake->Count("BM_SpecificObjSwapInSec"), 4U);
        EXPECT_EQ(TakeSleeps(), (std::vector<uint32_t>{0, 5, 10}));
        for (int i = 0; i < 3; ++i) {
            // Swap-in attempts are numbered from 0, unlike the copy's retries from 1.
            EXPECT_TRUE(logs.HasLineEndingWith("retry to swap in from disk, attempt: " + std::to_string(i) +
                                               "/3 is not enough: 1 is connection unconnected: 0"));
        }
    });
}

}  // namespace
