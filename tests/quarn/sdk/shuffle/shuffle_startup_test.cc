// The shuffle client library's exports and its start-up without peers
// (flag 2: no big-memory client, no leader discovery): the checks before the
// guard, the configuration and OpenSSL steps, and initialisations that run
// on several threads at once. One process per case: the library's state is
// process-wide.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn/sdk/shuffle/shuffle_lib.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "support/run_process.h"

namespace {

using ryx::test::ShuffleTree;
using ryx::test::ShuffleTreeOptions;

// Passed as the last argument of every ShuffleInitialize call below, so no case needs a leader or
// a big-memory client to be running.
constexpr uint32_t NO_PEERS = 2;

#if defined(__x86_64__)
// Chosen when this test is built for the processor; the version test expects the third line of the
// printed record to end with it.
const char *const PROCESSOR_SUFFIX = "_x86_64";
#elif defined(__aarch64__)
const char *const PROCESSOR_SUFFIX = "_aarch64";
#endif

// Gives "<unset>" for an absent variable, so checks can compare against a std::string without
// touching a null pointer. For example, after the refused start in
// RefusalsBeforeTheGuardLeaveTheWayOpen, RYX_VERSION still reads "23.0.0".
std::string Env(const char *name)
{
    const char *value = getenv(name);
    return value == nullptr ? "<unset>" : value;
}

// Counts the captured log texts whose last characters equal end. A text shorter than end counts as
// none.
int CountEndingWith(ryx::test::LogCapture &logs, const std::string &end)
{
    int n = 0;
    for (const auto &text : logs.Texts()) {
        // The length test must come first: for a 3-character text and a 37-character end,
        // text.size() - end.size() would wrap around as a size_t before compare saw it.
        n += text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0 ? 1 : 0;
    }
    return n;
}

TEST(ShuffleLibrary, ExportsOnlyItsInterface)
{
    // Lists only the dynamic symbols the library itself defines, one per line as address, type and
    // name. A line that does not split into three words adds nothing to got.
    auto run = ryx::test::RunProcess({"/usr/bin/nm", "-D", "--defined-only", RYX_SHUFFLE_LIB}, {});
    ASSERT_EQ(run.status, 0);
    std::set<std::string> got;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string address, type, name;
        if (words >> address >> type >> name) {
            got.insert(name);
        }
    }
    // The sets are compared whole, so an extra export fails the case as surely as a missing one.
    // The _Z names are C++-mangled, so changing one of those functions' parameter types changes
    // its name and breaks the match.
    const std::set<std::string> want = {"ShuffleInitialize",
                                        "ShuffleUninitialize",
                                        "ShuffleGetLastErrorMessage",
                                        "ShuffleSetArg",
                                        "RegisterShuffleApp",
                                        "UnRegisterShuffleApp",
                                        "ShuffleBagBatchCreate",
                                        "ShuffleBagBatchRemove",
                                        "SetStageShuffleId",
                                        "MarkStagesCompleted",
                                        "MarkStageHasFailedTask",
                                        "MarkStageAllTaskDone",
                                        "MarkApplicationCompleted",
                                        "MarkWorkerRemoved",
                                        "FindWorkerName",
                                        "GetUnavailableNodeList",
                                        "GetMfCapacityInfo",
                                        "HeartBeat",
                                        "ShuffleLocalBlobGet",
                                        "ShuffleBlobObtainRawAddress",
                                        "ShuffleBlobReleaseRawAddress",
                                        "ShuffleLocalBlobCommit",
                                        "MapTaskStatusUpdate",
                                        "ShuffleStreamReadSizesGet",
                                        "ShuffleStreamReadStart",
                                        "ShuffleStreamReadGatherOneBlob",
                                        "ShuffleStreamReadGatherFlush",
                                        "ShuffleStreamReadStop",
                                        "ShuffleStreamReadGatherError",
                                        "RyxShuffleVersion",
                                        "_Z24ShuffleMetaLeaderInfoGetv",
                                        "_Z15GetMetaLeaderIpj",
                                        "_Z20ShuffleUnregisterAppPKc",
                                        "_Z24CompressShuffleLocalBlobmjjRj",
                                        "BmInitialize",
                                        "BmUninitialize",
                                        "BmGetLastErrorMessage",
                                        "BmCreateLink",
                                        "BmCreateNamespace",
                                        "BmDestroyNamespace",
                                        "BmAlloc",
                                        "BmExpand",
                                        "BmFree",
                                        "BmBatchFree",
                                        "BmMmap",
                                        "BmUnmap",
                                        "BmCopy",
                                        "BmRead",
                                        "BmWrite",
                                        "GenerateBmGatherContext",
                                        "BmGather",
                                        "BmSpecificObjectSwapIn",
                                        "BmQueryNodeId"};
    EXPECT_EQ(got, want);
}

TEST(ShuffleLibrary, VersionRecordNamesTheBuild)
{
    // RyxShuffleVersion prints the record to stdout, which is captured here; the record must be
    // exactly five lines. The build id is checked only for shape: 40 characters, all lowercase
    // hexadecimal digits.
    RYX_FRESH_CASE({
        ShuffleTree tree;
        ASSERT_TRUE(tree.Open()) << dlerror();
        testing::internal::CaptureStdout();
        EXPECT_GT(tree.Api().RyxShuffleVersion(), 0);
        std::string out = testing::internal::GetCapturedStdout();
        std::istringstream lines(out);
        std::vector<std::string> got;
        for (std::string line; std::getline(lines, line);) {
            got.push_back(line);
        }
        ASSERT_EQ(got.size(), 5U) << out;
        EXPECT_EQ(got[0], "Component Name: Pellmar-ryx-bigdata-spark");
        EXPECT_EQ(got[1], "Component version: 2.0.0");
        EXPECT_EQ(got[2], std::string("Component AppendInfo: ") + PROCESSOR_SUFFIX);
        EXPECT_EQ(got[3], "SoftWare Name: ryx_shuffle");
        const std::string prefix = "SoftWare Build Id: ";
        ASSERT_EQ(got[4].rfind(prefix, 0), 0U);
        std::string id = got[4].substr(prefix.size());
        EXPECT_EQ(id.size(), 40U);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    });
}

TEST(ShuffleInitialize, RefusalsBeforeTheGuardLeaveTheWayOpen)
{
    // The first call is refused for its null version, and RYX_VERSION keeps the value set just
    // before it. A home without the tree gives 1. Only the third call succeeds, and it sets
    // RYX_VERSION to the version it was passed. Removing the configuration afterwards shows that a
    // started library still answers 0 without reading the file again.
    RYX_FRESH_CASE({
        ShuffleTree tree;
        ASSERT_TRUE(tree.Open());
        auto &api = tree.Api();
        setenv("RYX_VERSION", "23.0.0", 1);
        EXPECT_EQ(api.ShuffleInitialize(tree.Home().c_str(), nullptr, "linux-x86_64", NO_PEERS), 2000057U);
        EXPECT_EQ(Env("RYX_VERSION"), "23.0.0");
        EXPECT_EQ(api.ShuffleInitialize((tree.Home() + "/missing").c_str(), "24.0.0", "linux-x86_64", NO_PEERS), 1U);
        EXPECT_EQ(api.ShuffleInitialize(tree.Home().c_str(), "24.0.0", "linux-x86_64", NO_PEERS), 0U)
            << api.LastError();
        EXPECT_EQ(Env("RYX_VERSION"), "24.0.0");
        // Ready: a later call reads no configuration.
        std::filesystem::remove(tree.ConfPath());
        EXPECT_EQ(api.ShuffleInitialize(tree.Home().c_str(), "24.0.0", "linux-x86_64", NO_PEERS), 0U);
    });
}

// The library's own tree wins over the home the caller names.
TEST(ShuffleInitialize, LibraryInATreeWorksWithThatTree)
{
    // The caller's home holds a valid configuration of its own, yet RYX_HOME ends up naming the
    // tree. It is compared in canonical form, so the check holds however the tree's path was
    // written.
    RYX_FRESH_CASE({
        ShuffleTree tree;
        ASSERT_TRUE(tree.Open());
        ryx::test::TempDir other;
        std::filesystem::create_directories(other.Path() + "/conf");
        std::ofstream(other.Path() + "/conf/ryx.conf") << "ryx.log.level = INFO\n";
        EXPECT_EQ(tree.Api().ShuffleInitialize(other.Path().c_str(), "24.0.0", "linux-x86_64", NO_PEERS), 0U)
            << tree.Api().LastError();
        EXPECT_EQ(Env("RYX_HOME"), std::filesystem::canonical(tree.Home()).string());
    });
}

TEST(ShuffleInitialize, ConfigurationAndOpenSslFailuresGiveOne)
{
    // rfind at position 0 checks for a prefix: the message about the missing file must open
    // stdout, and further text may follow.
    RYX_FRESH_CASE({
        ShuffleTree tree;
        ASSERT_TRUE(tree.Open());
        std::filesystem::remove(tree.ConfPath());
        testing::internal::CaptureStdout();
        EXPECT_EQ(tree.Api().ShuffleInitialize(tree.Home().c_str(), "24.0.0", "linux-x86_64", NO_PEERS), 1U);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("Configuration file doesn't exist\nerror to configInit ", 0), 0U) << out;
    });
    // One OpenSSL configuration that must fail: the keys the tree's configuration gets, and the
    // exact last error expected afterwards.
    struct Row {
        const char *name;
        std::vector<std::pair<std::string, std::string>> conf;
        std::string lastError;
    };
    // The first row empties both path keys. The second points only the crypto library at a path
    // that does not exist.
    const std::vector<Row> rows = {
        {"keys unset",
         {{"ryx.quarn.rpc.openssl.path", ""}, {"ryx.quarn.rpc.crypto.path", ""}},
         "Failed to Get OpenSsl Lib path."},
        {"crypto missing",
         {{"ryx.quarn.rpc.crypto.path", "/nonexistent/libcrypto.so.3"}},
         "Failed to set openssl path. return:0"},
    };
    for (const auto &row : rows) {
        // Names the row in every failure reported from inside the case below.
        SCOPED_TRACE(row.name);
        RYX_FRESH_CASE({
            ShuffleTree tree(ShuffleTreeOptions(row.conf));
            ASSERT_TRUE(tree.Open());
            EXPECT_EQ(tree.Api().ShuffleInitialize(tree.Home().c_str(), "24.0.0", "linux-x86_64", NO_PEERS), 1U);
            EXPECT_EQ(tree.Api().LastError(), row.lastError);
        });
    }
}

// Eight threads at once: one initialises, the others take its outcome,
// a failure included (none waits for ever).
TEST(ShuffleInitialize, ConcurrentCallersShareOneOutcome)
{
    // The failing tree empties the OpenSSL path, the same cause as the "keys unset" row, so the
    // expected outcome is 1 with that row's message.
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing" : "succeeding");
        RYX_FRESH_CASE({
            ShuffleTree tree(fail ? ShuffleTreeOptions({{"ryx.quarn.rpc.openssl.path", ""}}) : ShuffleTreeOptions());
            ASSERT_TRUE(tree.Open());
            ryx::test::LogCapture logs(2, false);
            auto &api = tree.Api();
            std::vector<uint32_t> results(8, 99);
            std::vector<std::string> texts(8);
            std::vector<std::thread> threads;
            for (size_t t = 0; t < 8; ++t) {
                // Each thread writes only its own slot of results and texts, so the vectors need
                // no lock. t is captured by value because the loop variable moves on. The 99
                // placed in every slot beforehand makes a thread that never stored a result fail
                // the check.
                threads.emplace_back([&, t] {
                    results[t] = api.ShuffleInitialize(tree.Home().c_str(), "24.0.0", "linux-x86_64", NO_PEERS);
                    // The last error is read on the same thread, straight after that thread's own
                    // call.
                    texts[t] = api.LastError();
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            for (size_t t = 0; t < 8; ++t) {
                // Every thread must report the same code, whether it ran the start itself or took
                // another thread's outcome. The log check just below requires that the signal
                // handler was registered once on success and never on failure.
                EXPECT_EQ(results[t], fail ? 1U : 0U) << t;
                if (fail) {
                    EXPECT_EQ(texts[t], "Failed to Get OpenSsl Lib path.") << t;
                }
            }
            EXPECT_EQ(CountEndingWith(logs, "Register signal handle to shuffle sdk"), fail ? 0 : 1);
        });
    }
}

TEST(ShuffleInitialize, NothingToReportBeforeAnyStart)
{
    // Before any start, a thread that never called anything gets a null last error; text starts
    // non-null so that an unchanged value fails the check. The three map-side calls are each
    // refused with the same code, and each logs the index-cache message once, hence the count of
    // 3. ShuffleUninitialize with nothing started gives 0, and so does a second call after it.
    RYX_FRESH_CASE({
        ShuffleTree tree;
        ASSERT_TRUE(tree.Open());
        const char *text = "unset";
        std::thread([&] { text = tree.Api().ShuffleGetLastErrorMessage(); }).join();
        EXPECT_EQ(text, nullptr);
        // The map side refuses before anything is sent.
        ryx::test::LogCapture logs(0, false);
        auto &api = tree.Api();
        uint64_t blob = 0;
        void *address = &blob;
        EXPECT_EQ(api.ShuffleLocalBlobGet("app_7_1", "task_1", 4096, 4, 0, &blob), 2000057U);
        EXPECT_EQ(api.ShuffleBlobObtainRawAddress(77, &address, "app_7_1"), 2000057U);
        EXPECT_EQ(api.ShuffleBlobReleaseRawAddress(77, address), 2000057U);
        EXPECT_EQ(CountEndingWith(logs, "Unexpected nullptr value g_indexCache"), 3);
        EXPECT_EQ(api.ShuffleUninitialize(), 0U);
        EXPECT_EQ(api.ShuffleUninitialize(), 0U);
    });
}

}  // namespace
