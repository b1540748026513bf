// The main road on production daemons: a meta-node ryxd and a worker ryxd
// (the real fabric libraries) on one ZooKeeper chroot, in a network
// namespace of the case's own with a ZooKeeper server there; a driver and
// an executor, each a process of its own (this binary again, in a role),
// run an application through the library copied into the worker's tree:
// its map side, and its reduce side over the worker's fabric and gather
// operator.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/sdk/shuffle/base/hash_blob_fixture.h"
#include "quarn/sdk/shuffle/daemon_road.h"
#include "quarn/sdk/shuffle/read_api.h"
#include "support/scoped_env.h"
#include "support/two_node.h"

extern char **environ;

namespace {

using namespace ryx::test;

const std::string NS = "app_7_1";
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";

constexpr uint32_t PARTITIONS = 4;
constexpr uint32_t MAP_TASKS = 4;
constexpr uint32_t FIRST_TASK = 20;
// The unnamed attempt of map 0 and the map index its records name.
constexpr uint32_t EXTRA_TASK = 99;
constexpr uint32_t EXTRA_RECORDS = 9;
constexpr uint32_t RECORD = 24;

// Map task m's records for partition p: fixed-length texts naming both, a
// different number per pair (none for task 1's partition 2).
std::vector<std::string> TaskRecords(uint32_t m, uint32_t p)
{
    std::vector<std::string> records;
    uint32_t count = m == 1 && p == 2 ? 0 : 40 + 17 * m + 5 * p;
    for (uint32_t r = 0; r < count; ++r) {
        std::ostringstream text;
        text << "map" << m << " part" << p << " rec" << r;
        std::string record = text.str();
        record.resize(RECORD, '.');
        records.push_back(record);
    }
    return records;
}

// The records handed out, cut at their fixed length and sorted; "" as the
// last element when the bytes were not whole records.
std::vector<std::string> Cut(const std::string &bytes)
{
    std::vector<std::string> records;
    for (size_t at = 0; at + RECORD <= bytes.size(); at += RECORD) {
        records.push_back(bytes.substr(at, RECORD));
    }
    std::sort(records.begin(), records.end());
    if (bytes.size() % RECORD != 0) {
        records.emplace_back();
    }
    return records;
}

// The most fabric-object bytes mapped while a blob was out.
uint64_t gPeakMapped = 0;

// One read sequence from SizesGet to Stop; what was handed out, or "" with
// why set.
std::string ReadSequence(ReadApi &read, const std::string &id, FetchParameters parameters,
                         ryx::quarn::ShuffleMapTaskInfo &info, std::string &why)
{
    uint64_t count = 0;
    if (read.SizesGet(id.c_str(), &count, &parameters, &info) != 0 || read.Start(id.c_str(), PARTITIONS) != 0) {
        why = id + ": prepare or start failed";
        return "";
    }
    std::string bytes;
    int32_t status = count == 0 ? 0 : 1;
    for (uint32_t i = 0; status == 1 && i < 1000; ++i) {
        StreamReadResult result{};
        if (read.OneBlob(id.c_str(), &result) != 0 || result.status < 0) {
            why = id + ": a blob failed";
            break;
        }
        bytes.append(static_cast<const char *>(result.address), result.size);
        gPeakMapped = std::max(gPeakMapped, MappedObjectBytes());
        status = result.status;
        if (read.Flush(id.c_str(), result.blobId) != 0) {
            why = id + ": flush failed";
            break;
        }
    }
    uint32_t compressed = 0;
    if (read.Stop(id.c_str(), &compressed) != 0 || compressed == 0) {
        why += id + ": stop failed or counted no frames";
    }
    return bytes;
}

// An executor of the node: four map tasks commit compressed hash-mode output
// for the four partitions of shuffle 3, the stage is marked done, then each
// partition is read whole (the leader's lists, each blob as the node's
// gather operator finds its writers) and the first three tasks' output is
// read by task (gather mode, through the node's gather operator). With
// extraAttempt a further attempt of map 0, never named to the reducer (as
// one killed after its commit), first commits output of its own into the
// same partitions. With wrongNode the reducer's record names the tasks under
// a node id other than this node's, and only the whole reads are made (a
// read by task asks the named nodes alone).
template <typename Fail>
[[noreturn]] void RunMapReduce(ShuffleApi &api, const std::string &home, const Fail &fail, bool extraAttempt,
                               bool wrongNode)
{
    const char *ns = NS.c_str();
    auto step = [&](const std::string &name, uint32_t result) {
        if (result != 0) {
            fail(name);
        }
    };
    int32_t node = -1;
    step("initialize", api.ShuffleInitialize(home.c_str(), "24.0.0", "linux-x86_64", 1));
    step("register", api.RegisterShuffleApp(ns, false, TOKEN.c_str(), &node));
    // Map index m's output under task id task, with the records of recordsOf.
    auto commit = [&](uint32_t m, uint32_t task, uint32_t recordsOf) {
        std::vector<std::string> slots;
        for (uint32_t p = 0; p < PARTITIONS; ++p) {
            std::string slot;
            for (const auto &record : TaskRecords(recordsOf, p)) {
                slot += record;
            }
            slots.push_back(slot);
        }
        HashBlob layout(1048576, 131072, slots);
        for (uint32_t p = 0; p < PARTITIONS; ++p) {
            PutBe(&layout.bytes[layout.capacity - 8 * PARTITIONS + 4 * p], p);
        }
        uint64_t blob = 0;
        void *address = nullptr;
        uint32_t total = 0;
        std::string key = "Spark_app_7_1_3_" + std::to_string(task);
        step("get " + key, api.ShuffleLocalBlobGet(ns, key.c_str(), 1048576, PARTITIONS, 0, &blob));
        step("obtain " + key, api.ShuffleBlobObtainRawAddress(blob, &address, ns));
        std::memcpy(address, layout.bytes.data(), layout.bytes.size());
        // Flag bit 0: the reply waits until the worker has aggregated the blob and
        // told the leader, so the reads below cannot list blobs before they exist.
        step("commit " + key, api.ShuffleLocalBlobCommit(ns, blob, 1, m, task, PARTITIONS, 2, 0, 131072, &total));
        step("release " + key, api.ShuffleBlobReleaseRawAddress(blob, address));
        if (total == 0) {
            fail("compressed total of " + key);
        }
    };
    if (extraAttempt) {
        commit(0, EXTRA_TASK, EXTRA_RECORDS);
    }
    for (uint32_t m = 0; m < MAP_TASKS; ++m) {
        const uint32_t task = FIRST_TASK + m;
        commit(m, task, m);
        step("map status " + std::to_string(task), api.MapTaskStatusUpdate(ns, 1, 3, 2, m, task, 1));
    }
    auto allDone = reinterpret_cast<uint32_t (*)(const char *, uint32_t)>(dlsym(api.handle, "MarkStageAllTaskDone"));
    step("stage shuffle id", api.SetStageShuffleId("Spark_app_7_1", 2, 3));
    step("stage done", allDone == nullptr ? 1U : allDone("Spark_app_7_1", 2));

    ReadApi read(api.handle);
    if (!read.Bound()) {
        fail("read functions");
    }
    const int32_t named = wrongNode ? node + 1 : node;
    auto byTask = [&](uint32_t tasks) {
        auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
        for (uint32_t m = 0; m < tasks; ++m) {
            info->mNodeTaskMap[named][static_cast<int32_t>(FIRST_TASK + m)] = 1;
            info->mTaskMap[static_cast<int32_t>(FIRST_TASK + m)] = 1;
        }
        return info;
    };
    // Reads: each partition whole, all four whole in one sequence (listed
    // bag by bag), and all four by the first three tasks (gather).
    struct Read {
        std::string id;
        uint32_t endMap;
        uint32_t tasks;
        uint32_t start;
        uint32_t end;
    };
    std::vector<Read> reads;
    for (uint32_t p = 0; p < PARTITIONS; ++p) {
        reads.push_back({"whole-" + std::to_string(p), 2147483647, MAP_TASKS, p, p + 1});
    }
    reads.push_back({"whole-all", 2147483647, MAP_TASKS, 0, PARTITIONS});
    if (!wrongNode) {
        reads.push_back({"by-task", 2147483646, 3, 0, PARTITIONS});
    }
    const uint64_t mapped = MappedObjectBytes();
    bool same = true;
    for (const Read &r : reads) {
        auto info = byTask(r.tasks);
        std::string why;
        std::string bytes =
            ReadSequence(read, r.id, FetchParameters{3, 0, false, 0, r.endMap, r.start, r.end}, *info, why);
        std::vector<std::string> expected;
        for (uint32_t m = 0; m < r.tasks; ++m) {
            for (uint32_t p = r.start; p < r.end; ++p) {
                auto records = TaskRecords(m, p);
                expected.insert(expected.end(), records.begin(), records.end());
            }
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> got = Cut(bytes);
        if (!why.empty() || got != expected) {
            std::cerr << "READ " << r.id << ": " << why << " got " << got.size() << " records, expected "
                      << expected.size() << std::endl;
            same = false;
        }
    }
    // One id prepared, started and stopped back to back, again and again:
    // the stops mostly come before the copy threads have run.
    for (int round = 0; round < 6; ++round) {
        auto info = byTask(MAP_TASKS);
        FetchParameters parameters{3, 0, false, 0, 2147483647, 0, 1};
        uint64_t count = 0;
        uint32_t compressed = 0;
        if (read.SizesGet("quick", &count, &parameters, info.Get()) != 0 || read.Start("quick", PARTITIONS) != 0 ||
            read.Stop("quick", &compressed) != 0) {
            std::cerr << "READ quick round " << round << " failed" << std::endl;
            same = false;
        }
    }
    // Nothing of the reads stays mapped once their copy threads have ended
    // (a thread not yet named counts as none, hence the mappings in the wait).
    if (!WaitFor([&] { return CopyThreads() == 0 && MappedObjectBytes() == mapped; }, std::chrono::seconds(60)) ||
        gPeakMapped <= mapped) {
        std::cerr << "READ left " << CopyThreads() << " copy threads and " << MappedObjectBytes() << " mapped bytes ("
                  << mapped << " before, at most " << gPeakMapped << " while reading)" << std::endl;
        same = false;
    }
    std::exit(same ? 0 : 3);
}

// Refusals of the real daemons, each with the word and a part of the last
// error that names its cause. Shuffle 8 has no bag batch (the driver made
// shuffle 3's alone).
template <typename Fail>
[[noreturn]] void RunRefusals(ShuffleApi &api, const std::string &home, const Fail &fail)
{
    const char *ns = NS.c_str();
    auto expect = [&](const std::string &name, uint32_t got, uint32_t word, const std::string &part) {
        if (got != word || api.LastError().find(part) == std::string::npos) {
            fail(name + " gave " + std::to_string(got) + ", not " + std::to_string(word) + " with \"" + part + "\"");
        }
    };
    int32_t node = -1;
    expect("initialize", api.ShuffleInitialize(home.c_str(), "24.0.0", "linux-x86_64", 1), 0, "");
    expect("token of 3 characters", api.RegisterShuffleApp(ns, false, "abc", &node), 1,
           "Using AppName app_7_1 to register Application error!; with the node's data isolation on "
           "(ryx.quarn.server.data.isolation), the token must be 32 letters or digits, and it has 3 characters");
    const std::string longName = "app_7_" + std::string(58, 'x');
    expect("name of 64 characters", api.RegisterShuffleApp(longName.c_str(), false, TOKEN.c_str(), &node), 2080001,
           "has 64 characters: it names the application's memory-fabric namespace, which takes at most 63");
    expect("register", api.RegisterShuffleApp(ns, false, TOKEN.c_str(), &node), 0, "");
    uint64_t blob = 0;
    void *address = nullptr;
    uint32_t total = 0;
    HashBlob layout(1048576, 131072, {std::string(400, 'a'), "", "", ""});
    expect("get", api.ShuffleLocalBlobGet(ns, "Spark_app_7_1_8_12", 1048576, 4, 0, &blob), 0, "");
    expect("obtain", api.ShuffleBlobObtainRawAddress(blob, &address, ns), 0, "");
    std::memcpy(address, layout.bytes.data(), layout.bytes.size());
    expect(
        "commit without a bag batch", api.ShuffleLocalBlobCommit(ns, blob, 1, 12, 12, 4, 5, 0, 131072, &total), 1,
        "stage id: 5; the worker answered 2040009: its aggregation could not place a partition of the blob in a bag");
    expect("release", api.ShuffleBlobReleaseRawAddress(blob, address), 0, "");
    ReadApi read(api.handle);
    StreamReadResult result{};
    expect("read of no open sequence", read.OneBlob("seq-9", &result), 1,
           "Failed to find task seq-9: no read sequence of that id is open");
    expect("application completed", api.MarkApplicationCompleted(ns), 0, "");
    expect("removal after completion", api.ShuffleBagBatchRemove(ns, "Spark_app_7_1_3", 1), 2080001,
           "as the metadata leader does not know application app_7_1: this process marked it completed");
    std::exit(0);
}

// The client roles; the process's exit code tells how they went.
[[noreturn]] void RunRole(const std::string &role, const std::string &lib, const std::string &home)
{
    ShuffleApi api;
    auto fail = [&](const std::string &step) {
        std::cerr << "ROLE " << role << " failed at " << step << ": "
                  << (api.ShuffleGetLastErrorMessage != nullptr ? api.LastError() : dlerror()) << std::endl;
        std::exit(2);
    };
    if (!api.Open(lib)) {
        fail("open");
    }
    const char *ns = NS.c_str();
    if (role == "driver") {
        if (api.ShuffleInitialize(home.c_str(), "24.0.0", "linux-x86_64", 0) != 0) {
            fail("initialize");
        }
        if (api.ShuffleBagBatchCreate(ns, "Spark_app_7_1_3", 4, 1, 0) != 0) {
            fail("bag batch create");
        }
        std::exit(0);
    }
    if (role == "mapreduce" || role == "extra-attempt" || role == "wrong-node") {
        RunMapReduce(api, home, fail, role != "mapreduce", role == "wrong-node");
    }
    if (role == "refusals") {
        RunRefusals(api, home, fail);
    }
    int32_t node = -1;
    uint64_t blob = 0;
    void *address = nullptr;
    uint32_t total = 0;
    HashBlob layout(1048576, 131072, {std::string(40000, 'a'), std::string(3000, 'b'), "", std::string(9, 'c')});
    auto step = [&](const char *name, uint32_t result) {
        if (result != 0) {
            fail(name);
        }
    };
    step("initialize", api.ShuffleInitialize(home.c_str(), "24.0.0", "linux-x86_64", 1));
    step("register", api.RegisterShuffleApp(ns, false, TOKEN.c_str(), &node));
    step("heartbeat start", api.HeartBeat(ns, 0, "exec1", "content1", 1));
    step("get", api.ShuffleLocalBlobGet(ns, "Spark_app_7_1_3_12", 1048576, 4, 0, &blob));
    step("obtain", api.ShuffleBlobObtainRawAddress(blob, &address, ns));
    std::memcpy(address, layout.bytes.data(), layout.bytes.size());
    step("commit", api.ShuffleLocalBlobCommit(ns, blob, 0, 12, 12, 4, 3, 0, 131072, &total));
    if (total == 0) {
        fail("commit total");
    }
    step("release", api.ShuffleBlobReleaseRawAddress(blob, address));
    step("map status", api.MapTaskStatusUpdate(ns, 1, 3, 2, 12, 12, 1));
    step("heartbeat stop", api.HeartBeat(ns, 0, "exec1", "content1", 0));
    // The metadata service names a stage's application "Spark_" + application.
    step("stage shuffle id", api.SetStageShuffleId("Spark_app_7_1", 2, 3));
    step("bag batch remove", api.ShuffleBagBatchRemove(ns, "Spark_app_7_1_3", 4));
    step("application completed", api.MarkApplicationCompleted(ns));
    step("unregister", api.UnRegisterShuffleApp(ns));
    step("uninitialize", api.ShuffleUninitialize());
    std::exit(0);
}

int RunClient(const std::string &role, const std::string &lib, const std::string &home)
{
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return -1;
    }
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> env{"RYX_ROAD_ROLE=" + role, "RYX_ROAD_LIB=" + lib, "RYX_ROAD_HOME=" + home};
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    auto run = RunProcess({self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, env);
    if (run.status != 0) {
        std::cerr << run.out << std::endl;
    }
    return run.status;
}

// Both daemons up in the case's namespace, the driver role, then role; the
// meta node's run log once both daemons have stopped.
std::string RunOnRoad(const std::string &role)
{
    NetnsZooKeeper zk;
    EXPECT_FALSE(zk.Hosts().empty());
    ScopedEnv zkHosts(kZkHostsVar, zk.Hosts());
    DaemonRoad road;
    std::string why = road.Start();
    EXPECT_EQ(why, "");
    if (!why.empty()) {
        return "";
    }
    const std::string &home = road.mWorker->Path();
    EXPECT_EQ(RunClient("driver", road.mLib, home), 0);
    EXPECT_EQ(RunClient(role, road.mLib, home), 0) << DaemonLog(home, false);
    EXPECT_EQ(road.mWorkerDaemon->Stop(), 0);
    EXPECT_EQ(road.mMetaDaemon->Stop(), 0);
    return DaemonLog(road.mMeta->Path(), false);
}

TEST(ShuffleRoad, ApplicationRunsOnProductionDaemons)
{
    if (const char *role = getenv("RYX_ROAD_ROLE")) {
        RunRole(role, getenv("RYX_ROAD_LIB"), getenv("RYX_ROAD_HOME"));
    }
    RYX_TWO_NODE_CASE();
    (void)RunOnRoad("executor");
}

// Map output committed compressed through the library on production
// daemons reads back whole per partition and, by map task, through the
// worker's gather operator.
TEST(ShuffleRoad, CompressedMapOutputReadsBackWholeAndByTask)
{
    if (const char *role = getenv("RYX_ROAD_ROLE")) {
        RunRole(role, getenv("RYX_ROAD_LIB"), getenv("RYX_ROAD_HOME"));
    }
    RYX_TWO_NODE_CASE();
    std::string metaLog = RunOnRoad("mapreduce");
    // The leader answered the whole reads' lists: the stage was complete.
    EXPECT_NE(metaLog, "");
    EXPECT_EQ(metaLog.find("Request to list blobs is arrived before the event of stage completion"), std::string::npos);
}

// An attempt of map 0 that the reducer's record does not name committed
// into every partition before the named tasks, and the driver marked the
// stage done without a failed task: every read, whole or by task, hands out
// exactly the named tasks' records.
TEST(ShuffleRoad, UnnamedAttemptInThePartitionsIsNotRead)
{
    if (const char *role = getenv("RYX_ROAD_ROLE")) {
        RunRole(role, getenv("RYX_ROAD_LIB"), getenv("RYX_ROAD_HOME"));
    }
    RYX_TWO_NODE_CASE();
    (void)RunOnRoad("extra-attempt");
}

// The daemons' refusals reach the caller with their cause: a token that
// breaks the rule, a name too long for a namespace, a commit for a stage
// without a bag batch, a read of no sequence, a removal after completion.
TEST(ShuffleRoad, RefusalsNameTheirCause)
{
    if (const char *role = getenv("RYX_ROAD_ROLE")) {
        RunRole(role, getenv("RYX_ROAD_LIB"), getenv("RYX_ROAD_HOME"));
    }
    RYX_TWO_NODE_CASE();
    (void)RunOnRoad("refusals");
}

// The same job, read whole with a record that names another node for every
// task: this node's blobs are still asked for the listed tasks, and the reads
// hand out exactly the named tasks' records.
TEST(ShuffleRoad, RecordNamingTheWrongNodeStillReadsEveryListedTask)
{
    if (const char *role = getenv("RYX_ROAD_ROLE")) {
        RunRole(role, getenv("RYX_ROAD_LIB"), getenv("RYX_ROAD_HOME"));
    }
    RYX_TWO_NODE_CASE();
    (void)RunOnRoad("wrong-node");
}

}  // namespace
