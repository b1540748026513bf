// Start-up and stop of the fabric through the module tables, with recording
// fakes in the rows. Each case runs in a fresh process: the started state and
// the settings are process-wide.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "memfabric/common/mf_threadpool.h"
#include "memfabric/gtm/spa/lva/lva_media.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "support/free_port.h"
#include "tests/memfabric/common/mf_config_test_util.h"

namespace {

using ryx::test::BaseMfConf;
using ryx::test::DropKey;
using ryx::test::FreePortPair;
using ryx::test::LogCapture;
using ryx::test::MfHome;
using ryx::test::Want;
using ryx::test::WantLines;

const char *const CORE_NAMES[MF_CORE_MODULE_NUM] = {"pthreadpool", "lva",     "trans_rpc", "trans_ipc",
                                                    "gva",         "cluster", "vexl_bmobj"};
// Every fake init and exit appends here, so the order of calls can be compared as one string.
std::vector<std::string> gEvents;
// Rows named here return -1 from their fake init after recording it.
std::set<std::string> gFailing;

// One instantiation per row index, because table rows hold plain function pointers with no
// argument.
template <int I>
int FakeInit()
{
    gEvents.push_back(std::string("init ") + CORE_NAMES[I]);
    return gFailing.count(CORE_NAMES[I]) != 0 ? -1 : 0;
}

template <int I>
void FakeExit()
{
    gEvents.push_back(std::string("exit ") + CORE_NAMES[I]);
}

// Puts recording fakes into every row of both tables.
template <int... I>
void InstallFakes(std::integer_sequence<int, I...>)
{
    // Pack expansion builds one fake pair per index 0 to MF_CORE_MODULE_NUM - 1, so fakes[row]
    // belongs to core row `row`.
    const std::pair<int (*)(), void (*)()> fakes[] = {{FakeInit<I>, FakeExit<I>}...};
    for (int row = 0; row < MF_CORE_MODULE_NUM; ++row) {
        g_mfCoreModule[row].init = fakes[row].first;
        g_mfCoreModule[row].exit = fakes[row].second;
    }
    const int localRows[MF_LOCAL_MODULE_NUM] = {0, 1, 3, 6};
    for (int row = 0; row < MF_LOCAL_MODULE_NUM; ++row) {
        g_localMode[row].init = fakes[localRows[row]].first;
        g_localMode[row].exit = fakes[localRows[row]].second;
    }
}

void InstallFakes()
{
    InstallFakes(std::make_integer_sequence<int, MF_CORE_MODULE_NUM>());
    MfSetInitExitDelayForTest(0);
}

// Each event is followed by "; ", so an empty list gives "" and Events builds the expected text
// the same way.
std::string Joined(const std::vector<std::string> &events)
{
    std::string out;
    for (const auto &e : events) {
        out += e + "; ";
    }
    return out;
}

std::string Events(std::initializer_list<std::string> events)
{
    return Joined(std::vector<std::string>(events));
}

TEST(MfModuleTest, TablesNameTheModulesInStartOrder)
{
    std::vector<std::string> core;
    for (const auto &row : g_mfCoreModule) {
        core.push_back(row.name);
    }
    EXPECT_EQ(core, std::vector<std::string>(std::begin(CORE_NAMES), std::end(CORE_NAMES)));
    std::vector<std::string> local;
    for (const auto &row : g_localMode) {
        local.push_back(row.name);
    }
    EXPECT_EQ(local, (std::vector<std::string>{"pthreadpool", "lva", "trans_ipc", "vexl_bmobj"}));
}

TEST(MfModuleTest, StartsEveryRowInOrderOnce)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        InstallFakes();
        MfHome home(BaseMfConf());
        std::string why;
        Want(why, "init", MF_Init(home.Path().c_str(), 1), 0);
        Want(why, "started", Joined(gEvents),
             Events({"init pthreadpool", "init lva", "init trans_rpc", "init trans_ipc", "init gva", "init cluster",
                     "init vexl_bmobj"}));
        gEvents.clear();
        // With the file gone, the second start still returns 0 and runs nothing. It also keeps
        // flags 1, not 2, because an already started fabric is left as it is.
        std::remove(home.ConfPath().c_str());
        Want(why, "second init", MF_Init(home.Path().c_str(), 2), 0);
        Want(why, "nothing again", Joined(gEvents), "");
        Want(why, "flags kept", MF_GetInitFlags(), 1U);
        Want(why, "exit", MF_Exit(), 0);
        // Stop runs the rows last to first.
        Want(why, "stopped", Joined(gEvents),
             Events({"exit vexl_bmobj", "exit cluster", "exit gva", "exit trans_ipc", "exit trans_rpc", "exit lva",
                     "exit pthreadpool"}));
        return why;
    });
}

TEST(MfModuleTest, LocalModeStartsOnlyTheLocalModules)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        InstallFakes();
        MfHome home(BaseMfConf());
        std::string why;
        Want(why, "init", MF_Init(home.Path().c_str(), MF_INIT_FLAG_LOCAL_MODE), 0);
        Want(why, "exit", MF_Exit(), 0);
        Want(why, "events", Joined(gEvents),
             Events({"init pthreadpool", "init lva", "init trans_ipc", "init vexl_bmobj", "exit vexl_bmobj",
                     "exit trans_ipc", "exit lva", "exit pthreadpool"}));
        return why;
    });
}

TEST(MfModuleTest, AFailedRowStopsTheStartedOnesLastToFirst)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        InstallFakes();
        g_mfCoreModule[2].exit = nullptr;  // even a row with an exit is not undone when it failed itself
        MfHome home(BaseMfConf());
        LogCapture log;
        gFailing = {"trans_rpc"};
        std::string why;
        // The failed row's own exit is not called. Only pthreadpool and lva, started before it,
        // are undone, newest first.
        Want(why, "init", MF_Init(home.Path().c_str(), 0), -1);
        Want(why, "undo", Joined(gEvents),
             Events({"init pthreadpool", "init lva", "init trans_rpc", "exit lva", "exit pthreadpool"}));
        why += WantLines(log, {"MF modules initialize item(trans_rpc) failed.", "MF Init modules failed, ret(-1)."});
        // Nothing stays started: the next start runs every row.
        gFailing.clear();
        gEvents.clear();
        // The failure left nothing marked started, so the retry runs all seven rows.
        Want(why, "retry", MF_Init(home.Path().c_str(), 0), 0);
        Want(why, "all again", gEvents.size(), 7U);
        return why;
    });
    // When the last row fails, all six rows before it are undone. A later MF_Exit then has nothing
    // left to stop.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        InstallFakes();
        MfHome home(BaseMfConf());
        gFailing = {"vexl_bmobj"};
        std::string why;
        Want(why, "init", MF_Init(home.Path().c_str(), 0), -1);
        Want(why, "undo", Joined(gEvents),
             Events({"init pthreadpool", "init lva", "init trans_rpc", "init trans_ipc", "init gva", "init cluster",
                     "init vexl_bmobj", "exit cluster", "exit gva", "exit trans_ipc", "exit trans_rpc", "exit lva",
                     "exit pthreadpool"}));
        gEvents.clear();
        Want(why, "exit", MF_Exit(), 0);
        Want(why, "nothing left to stop", Joined(gEvents), "");
        return why;
    });
}

TEST(MfModuleTest, MissingConfigurationStartsNothingAfterTheDelay)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        InstallFakes();
        MfSetInitExitDelayForTest(10);
        ryx::test::TempDir empty;
        LogCapture log;
        std::string why;
        // Exit before any start returns 0 without calling a row.
        Want(why, "exit first", MF_Exit(), 0);
        auto start = std::chrono::steady_clock::now();
        // The empty directory has no configuration, so init fails after the delay and no row runs.
        Want(why, "init", MF_Init(empty.Path().c_str(), 0), -1);
        auto waited = std::chrono::steady_clock::now() - start;
        Want(why, "waited 10 s", waited >= std::chrono::seconds(10), true);
        Want(why, "no module", Joined(gEvents), "");
        return why + WantLines(log, {"MF init config failed, ret(-1)."});
    });
}

// Threads of this process by name.
std::map<std::string, int> ThreadNames()
{
    // Counts this process's threads by the name in each task's comm file. It skips the "." and
    // ".." entries and returns an empty map if the directory cannot be opened.
    std::map<std::string, int> names;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names[name]++;
    }
    closedir(dir);
    return names;
}

TEST(MfModuleTest, ThreadPoolRowStartsTheFourPools)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        InstallFakes();
        // Only the thread-pool row is real. The other rows keep their fakes, so init succeeds and
        // the pools can be counted.
        g_mfCoreModule[0].init = PthreadPoolInit;
        g_mfCoreModule[0].exit = PthreadPoolExit;
        MfHome home(BaseMfConf() + "ryx.mf.ipc.thread.num = 2\nryx.mf.rpc.thread.num = 3\n");
        std::string why;
        Want(why, "init", MF_Init(home.Path().c_str(), 0), 0);
        auto names = ThreadNames();
        // The IPC and RPC counts follow the settings in the configuration. The swap-out and
        // swap-in counts are not set there.
        Want(why, "MfIpc", names["MfIpc"], 2);
        Want(why, "MfRpc", names["MfRpc"], 3);
        Want(why, "MfSwapOut", names["MfSwapOut"], 8);
        Want(why, "MfSwapIn", names["MfSwapIn"], 1);
        // Pools are numbered 0 to 3, so 4 finds none.
        Want(why, "pool 4", GetMfThreadPool(4) == nullptr, true);
        Want(why, "pool 3", GetMfThreadPool(3) != nullptr, true);
        Want(why, "exit", MF_Exit(), 0);
        names = ThreadNames();
        // After exit, no thread with any of the four names remains and the pools are gone.
        Want(why, "left", names["MfIpc"] + names["MfRpc"] + names["MfSwapOut"] + names["MfSwapIn"], 0);
        Want(why, "pool 0 after exit", GetMfThreadPool(0) == nullptr, true);
        return why;
    });
}

TEST(MfModuleTest, AFailingRowStopsTheStartedOnes)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        MfSetInitExitDelayForTest(0);
        // Each key is dropped before a new value is appended, so it appears only once. The port
        // comes from FreePortPair.
        MfHome home(DropKey(DropKey(BaseMfConf(), "ryx.mf.protocol"), "ryx.mf.port") +
                    "ryx.mf.protocol = rc\nryx.mf.ipc.thread.num = 1\nryx.mf.rpc.thread.num = 1\n" +
                    "ryx.mf.port = " + std::to_string(FreePortPair()) + "\n");
        LogCapture log;
        std::string why;
        Want(why, "init", MF_Init(home.Path().c_str(), 0), -1);
        Want(why, "pools stopped", GetMfThreadPool(0) == nullptr, true);
        LvaMediaFdTable table;
        (void)LvaMemMediaFdQuery(&table);
        Want(why, "descriptors left", table.count, 0U);
        // Without a ZooKeeper session the "cluster" row is the first to fail;
        // the transports and "gva" started before it are stopped again.
        return why +
               WantLines(log, {"MF modules initialize item(cluster) failed.", "MF Init modules failed, ret(-1)."});
    });
}

}  // namespace
