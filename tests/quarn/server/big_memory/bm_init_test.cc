// Loading and starting the binding. The environment record and the binding
// are process-wide, so each case runs in a process of its own.
#include <gtest/gtest.h>

#include <string>

#include "support/fresh_process.h"
#include "support/fake_bm_tree.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace ryx::quarn;
using ryx::test::Want;

// A failed load reports exactly this text when there is no further cause, and this text followed
// by the cause when there is one.
const std::string LOAD_FAILED = "Failed to initialize mf bm server with error: ";

std::string LastError()
{
    const char *text = BmServerGetLastErrorMessage();
    return text == nullptr ? "<none>" : text;
}

// The three variables the binding reads to find its library; without RYX_HOME, initialize returns
// BM_ERR_LOAD.
void UseHome(const std::string &home)
{
    setenv("RYX_HOME", home.c_str(), 1);
    setenv("RYX_VERSION", "24.0.0", 1);
    setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
}

// The first initialize calls BM_Init once, with the home directory and "1". The second returns 0
// without any library call and logs a warning.
TEST(BmInit, FirstCallStartsTheFabricSecondOnlyWarns)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        ryx::test::TempDir home;
        UseHome(home.Path());
        FakeBm *fake = ryx::test::OpenFakeBm(ryx::test::InstallFakeBm(home.Path(), RYX_FAKE_MEMOBJ));
        if (fake == nullptr) {
            return std::string("fake not loaded");
        }
        Want(why, "first", BmServerInitialize(home.Path().c_str()), 0u);
        auto calls = fake->Calls();
        Want(why, "calls", calls.size(), 1u);
        if (calls.size() == 1) {
            Want(why, "BM_Init", calls[0].name, std::string("BM_Init"));
            Want(why, "dir", calls[0].args[0], home.Path());
            Want(why, "flags", calls[0].args[1], std::string("1"));
        }
        // The recorded calls are cleared, so a zero count proves the second initialize made no
        // call.
        fake->Reset();
        ryx::test::LogCapture capture;
        Want(why, "second", BmServerInitialize(home.Path().c_str()), 0u);
        Want(why, "second calls", fake->Calls().size(), 0u);
        Want(why, "warn", capture.HasLineEndingWith("] Big memory module already initialized."), true);
        return why;
    });
}

// Two separate processes: one with no RYX_HOME, one with a home but no library installed. Both
// give the bare load-failure text.
TEST(BmInit, NoEnvironmentOrNoLibraryGivesTheBareLoadFailure)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        unsetenv("RYX_HOME");
        Want(why, "no home", BmServerInitialize("/nowhere"), BM_ERR_LOAD);
        Want(why, "no home text", LastError(), LOAD_FAILED);
        return why;
    });
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        ryx::test::TempDir home;
        UseHome(home.Path());
        Want(why, "no file", BmServerInitialize(home.Path().c_str()), BM_ERR_LOAD);
        Want(why, "no file text", LastError(), LOAD_FAILED);
        // Still unbound: object calls refuse instead of jumping through null.
        char id[64];
        Want(why, "alloc before init", BmServerAlloc("ns", 1, 0, 0, id), BM_ERR_LOAD);
        return why;
    });
}

// The library lacks BM_SwapInFromFile. The message names that function, and BM_Init is never
// reached because loading stops first.
TEST(BmInit, MissingEntryPointIsNamed)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        ryx::test::TempDir home;
        UseHome(home.Path());
        FakeBm *fake = ryx::test::OpenFakeBm(ryx::test::InstallFakeBm(home.Path(), RYX_FAKE_MEMOBJ_NO_SWAP_IN));
        if (fake == nullptr) {
            return std::string("fake not loaded");
        }
        Want(why, "result", BmServerInitialize(home.Path().c_str()), BM_ERR_LOAD);
        std::string want = LOAD_FAILED + "Failed to load function <BM_SwapInFromFile> with error <";
        // rfind at position 0 is a prefix check; the loader's own error follows the '<'.
        Want(why, "text", LastError().rfind(want, 0), 0u);
        Want(why, "no BM_Init", fake->Calls().size(), 0u);
        return why;
    });
}

TEST(BmInit, FailedStartCanBeRepeated)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        ryx::test::TempDir home;
        UseHome(home.Path());
        FakeBm *fake = ryx::test::OpenFakeBm(ryx::test::InstallFakeBm(home.Path(), RYX_FAKE_MEMOBJ));
        if (fake == nullptr) {
            return std::string("fake not loaded");
        }
        // Only the first call is answered -1, so the first start fails with "Call BM_Init failed"
        // and the repeated one succeeds. The three calls counted are BM_Init twice, then the
        // alloc.
        fake->Reset({-1});
        Want(why, "first", BmServerInitialize(home.Path().c_str()), BM_ERR_LOAD);
        Want(why, "first text", LastError(), std::string("Call BM_Init failed"));
        Want(why, "second", BmServerInitialize(home.Path().c_str()), 0u);
        char id[64];
        Want(why, "alloc", BmServerAlloc("ns", 1, 0, 0, id), 0u);
        Want(why, "BM_Init twice", fake->Calls().size(), 3u);
        return why;
    });
}

}  // namespace
