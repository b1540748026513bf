// The demo's shuffle: one application with two shuffle stages of 4 map
// tasks each on one node, read back by 16 reduce tasks spread over reduce
// processes on any nodes, through libryx_shuffle. Each role is a process of
// its own in its node's namespace (scripts/lib/demo_shuffle.sh runs them):
//   driver DIR begin MIB   new application (name and token into DIR/job),
//                          one bag batch of 16 partitions per stage
//   map DIR NODE           the 8 map tasks; which node holds which task
//                          goes to DIR/maps for the reducers
//   driver DIR done        both stages' tasks done: reads take whole blobs
//   reduce DIR NODE FIRST COUNT
//                          reduce tasks of partitions FIRST.. FIRST+COUNT-1
//                          of both stages, one thread each, every record
//                          verified against the generator
//   driver DIR end         bags removed, application completed: each node's
//                          application check then frees its blobs. This
//                          one runs as an executor: removing a bag frees its
//                          blobs' objects through the node's memory fabric
// The "hash" stage hashes records into their partition slots as they come
// and is compressed at commit; the "sort" stage sorts its records by
// partition and key first and is committed plain. (The daemon grants
// hash-layout local blobs only, so both write that layout.)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/util/ref.h"
#include "tools/cluster/job_demo/job_demo.h"
#include "tools/cluster/job_demo/shuffle_client.h"
#include "tools/cluster/job_demo/shuffle_records.h"
#include "tools/cluster/job_demo/sort_writer.h"

namespace ryx::tools {

namespace {

// Task ids are shuffleId * MAP_TASKS + mapId, so the hash stage uses 0 to 3 and the sort stage 4
// to 7.
constexpr uint32_t MAP_TASKS = 4;
constexpr uint64_t MIB = 1024ULL * 1024ULL;
// Every local blob is requested at this size, and each task's HashLayout is built from it, so slot
// widths follow from 4 MiB.
constexpr uint64_t LOCAL_BLOB_SIZE = 4 * MIB;
// Reported in MapTaskStatusUpdate and written to DIR/maps as each task's executor; ReadMaps puts
// it into the task maps that the reducers pass to the library.
constexpr int32_t EXECUTOR_ID = 1;
// INT32_MAX, passed in FetchParameters beside the partition bounds.
constexpr uint32_t WHOLE_MAP_RANGE = 2147483647;
// Each role process gets this long before its watchdog ends it.
constexpr auto ROLE_DEADLINE = std::chrono::seconds(150);

struct Stage {
    const char *name;
    uint32_t shuffleId;
    uint32_t stageId;
    bool compressed;
};
// shuffleId indexes MapPlacement::info and appears in bag batch names, task ids and read
// sequences. stageId goes to SetStageShuffleId, MarkStageAllTaskDone and each commit. compressed
// selects zstd through setArg and the compressed HashLayout.
const Stage STAGES[] = {{"hash", 0, 1, true}, {"sort", 1, 2, false}};

// The application as the driver made it.
struct Job {
    std::string app;
    std::string token;
    uint64_t mib = 0;

    // Half of the MiB goes to each stage, split over its map tasks. With mib = 64: 64 MiB / 8 = 8
    // MiB per map task, 32 MiB per stage. Number keeps mib below 2^20, so the product cannot
    // overflow.
    uint64_t BytesPerMap() const { return mib * MIB / (2 * MAP_TASKS); }
    // For shuffle 1 this gives "Spark_<app>_1"; MapTask appends "_" and the task id to form the
    // task's key.
    std::string BagBatch(const Stage &stage) const { return "Spark_" + app + "_" + std::to_string(stage.shuffleId); }
};

// A failed step: its result word and what it was.
struct Failure {
    // Word 0 means success, so a default Failure{} is a success.
    uint32_t word = 0;
    std::string why;
    bool Failed() const { return word != 0; }
};

std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The output is cut at 63 characters. Every call passes three doubles; printf ignores the ones its
// format does not use.
std::string Format(const char *format, double a, double b = 0, double c = 0)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

// "<MiB> MiB ... <s> s, <MB/s> MB/s" (MB = 10^6 bytes).
std::string Rate(uint64_t bytes, double seconds)
{
    // The 1e-6 floor keeps a near-zero time from dividing by zero.
    return Format("%.1f MiB in %.2f s, %.1f MB/s", static_cast<double>(bytes) / MIB, seconds,
                  static_cast<double>(bytes) / 1e6 / std::max(seconds, 1e-6));
}

// The role ends with a failure line rather than hang on a stuck read.
void StartWatchdog(const std::string &role)
{
    // The thread is detached: if the role finishes first, the process exit ends it. _Exit ends the
    // process at once, even while other threads are blocked in the library, and skips destructors
    // and atexit handlers.
    std::thread([role] {
        std::this_thread::sleep_for(ROLE_DEADLINE);
        DemoFailure("shuffle", 1, role + " did not finish within " + std::to_string(ROLE_DEADLINE.count()) + " s");
        std::_Exit(1);
    }).detach();
}

bool ReadJob(const std::string &dir, Job &job)
{
    // Reads the whitespace-separated key/value pairs that the begin phase wrote. A missing file or
    // any missing field, or an mib of 0, returns false.
    std::ifstream in(dir + "/job");
    std::string key;
    while (in >> key) {
        if (key == "app") {
            in >> job.app;
        } else if (key == "token") {
            in >> job.token;
        } else if (key == "mib") {
            in >> job.mib;
        }
    }
    return !job.app.empty() && !job.token.empty() && job.mib != 0;
}

// A name of letters, digits and two '_' as the daemon parses a map task's
// key ("Spark_" app "_" shuffle "_" task), and a random namespace token.
Job NewJob(uint64_t mib)
{
    std::random_device device;
    // Two 32-bit random_device draws form the 64-bit seed.
    std::mt19937_64 random((uint64_t{device()} << 32) ^ device());
    Job job;
    job.app = "app_" + std::to_string(std::time(nullptr)) + "_" + std::to_string(getpid());
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 32; ++i) {
        // sizeof - 1 leaves out the terminating NUL, so each token character is one of the 36
        // listed.
        job.token.push_back(letters[random() % (sizeof(letters) - 1)]);
    }
    job.mib = mib;
    return job;
}

// One per process. The map and reduce threads all call through this one client and read its
// mNodeId.
class Role {
public:
    // Opens the library and initialises it (executor: with the node's
    // shuffle server and memory fabric); for executors also registers.
    Failure Start(bool executor, const Job &job)
    {
        std::string why;
        if (!mClient.Open(&why)) {
            return {1, why};
        }
        // The last argument is 1 for executors and 0 for drivers; the other three come from the
        // node's environment.
        uint32_t word = mClient.initialize(Env("RYX_HOME").c_str(), Env("RYX_VERSION").c_str(),
                                           Env("RYX_BINARY_TYPE").c_str(), executor ? 1 : 0);
        if (word != 0) {
            return {word, "ShuffleInitialize: " + mClient.LastError()};
        }
        if (executor) {
            // Registration fills mNodeId. The map role writes it to DIR/maps, and the reduce role
            // compares its own with it.
            word = mClient.registerApp(job.app.c_str(), false, job.token.c_str(), &mNodeId);
            if (word != 0) {
                return {word, "RegisterShuffleApp " + job.app + ": " + mClient.LastError()};
            }
        }
        return {};
    }
    Failure Call(uint32_t word, const std::string &what)
    {
        // LastError is read at once, on the thread that made the call, because the library keeps
        // its last error per thread.
        return word == 0 ? Failure{} : Failure{word, what + ": " + mClient.LastError()};
    }

    ShuffleClient mClient;
    int32_t mNodeId = -1;
};

int Fail(const Failure &failure)
{
    return DemoFailure("shuffle", failure.word, failure.why);
}

// ---------------------------------------------------------------- driver

int RunDriver(const std::string &dir, const std::string &what, uint64_t mib)
{
    // Each driver phase is a separate process with its own watchdog and its own copy of the job
    // from DIR/job.
    StartWatchdog("the driver (" + what + ")");
    Job job;
    if (what == "begin") {
        job = NewJob(mib);
        std::ofstream out(dir + "/job");
        out << "app " << job.app << "\ntoken " << job.token << "\nmib " << job.mib << "\n";
        if (!out.flush()) {
            return DemoFailure("shuffle", 1, "cannot write " + dir + "/job");
        }
    } else if (!ReadJob(dir, job)) {
        return DemoFailure("shuffle", 1, "no application in " + dir + "/job");
    }
    Role role;
    // Only "end" starts as an executor and registers, so only that phase unregisters before
    // uninitialising.
    Failure failure = role.Start(what == "end", job);
    if (failure.Failed()) {
        return Fail(failure);
    }
    ShuffleClient &c = role.mClient;
    // The metadata service names a stage's application "Spark_" + application.
    const std::string stageApp = "Spark_" + job.app;
    for (const Stage &stage : STAGES) {
        const std::string batch = job.BagBatch(stage);
        if (what == "begin") {
            // The bag batch must exist before its stage id is bound to its shuffle id; a creation
            // failure skips the binding.
            failure = role.Call(c.bagBatchCreate(job.app.c_str(), batch.c_str(), SHUFFLE_PARTITIONS, 1, 0),
                                "ShuffleBagBatchCreate " + batch);
            if (!failure.Failed()) {
                failure = role.Call(c.setStageShuffleId(stageApp.c_str(), stage.stageId, stage.shuffleId),
                                    "SetStageShuffleId " + std::to_string(stage.stageId));
            }
        } else if (what == "done") {
            failure = role.Call(c.markStageAllTaskDone(stageApp.c_str(), stage.stageId),
                                "MarkStageAllTaskDone " + std::to_string(stage.stageId));
        } else {
            failure = role.Call(c.bagBatchRemove(job.app.c_str(), batch.c_str(), SHUFFLE_PARTITIONS),
                                "ShuffleBagBatchRemove");
        }
        // The first failing stage ends the driver before ShuffleUninitialize.
        if (failure.Failed()) {
            return Fail(failure);
        }
    }
    if (what == "begin") {
        std::printf("shuffle: application %s, a bag batch of %u partitions per stage at the metadata leader\n",
                    job.app.c_str(), SHUFFLE_PARTITIONS);
    } else if (what == "end") {
        // The application is marked completed before its registration is dropped.
        failure = role.Call(c.markApplicationCompleted(job.app.c_str()), "MarkApplicationCompleted");
        if (failure.Failed()) {
            return Fail(failure);
        }
        std::printf("shuffle: application %s completed, its bags removed\n", job.app.c_str());
        failure = role.Call(c.unregisterApp(job.app.c_str()), "UnRegisterShuffleApp");
        if (failure.Failed()) {
            return Fail(failure);
        }
    }
    // The summary goes out before ShuffleUninitialize, whose failure would print a FAILED line and
    // the logs.
    std::fflush(stdout);
    failure = role.Call(c.uninitialize(), "ShuffleUninitialize");
    return failure.Failed() ? Fail(failure) : 0;
}

// ---------------------------------------------------------------- map tasks

struct MapTally {
    // These are the bytes and records written, the local blobs committed, and the sum of the
    // totals the commits returned.
    uint64_t bytes = 0;
    uint64_t records = 0;
    uint64_t blobs = 0;
    uint64_t compressed = 0;
    Failure failure;
};

class MapTask {
public:
    // For shuffle 1 and map 2, mTaskId is 6 and mTaskKey is "Spark_<app>_1_6". mSlots holds one
    // string per partition for the hash path.
    MapTask(Role &role, const Job &job, const Stage &stage, uint32_t mapId)
        : mRole(role),
          mJob(job),
          mStage(stage),
          mMapId(mapId),
          mTaskId(stage.shuffleId * MAP_TASKS + mapId),
          mTaskKey(job.BagBatch(stage) + "_" + std::to_string(mTaskId)),
          mLayout(LOCAL_BLOB_SIZE, SHUFFLE_PARTITIONS, stage.compressed),
          mSlots(SHUFFLE_PARTITIONS)
    {}

    MapTally Run()
    {
        // This is the same seed ExpectedTallies uses, so the reducers can predict every record.
        RecordGenerator generator(mStage.shuffleId, mMapId, mJob.BytesPerMap());
        // The sort stage writes through WriteSorted; the hash stage fills slots as records arrive.
        if (!mStage.compressed) {
            WriteSorted(generator);
            return mTally;
        }
        // Each record into its partition's slot as it comes.
        std::string record;
        uint32_t partition = 0;
        while (!mTally.failure.Failed() && generator.Next(record, partition)) {
            Add(record, partition);
        }
        // A final commit with last = 1 always follows, even when every slot is empty.
        if (!mTally.failure.Failed()) {
            WriteBlob(true);
        }
        return mTally;
    }

private:
    void Add(const std::string &record, uint32_t partition)
    {
        // When a record would overflow its slot, every slot is first committed as a non-last blob
        // and emptied; the record then starts its slot afresh.
        if (mSlots[partition].size() + record.size() > mLayout.mSlotWidth) {
            WriteBlob(false);
        }
        mSlots[partition] += record;
        mTally.bytes += record.size();
        ++mTally.records;
    }

    // The engine's sort writer: all records sorted by partition and key,
    // then blob after blob of the next runs that fit.
    void WriteSorted(RecordGenerator &generator)
    {
        std::vector<std::string> records;
        std::vector<uint32_t> partitions;
        std::string record;
        uint32_t partition = 0;
        while (generator.Next(record, partition)) {
            records.push_back(record);
            partitions.push_back(partition);
        }
        std::vector<SortEntry> entries(records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            // Bytes 4 to 11 of a record are its little-endian key.
            std::memcpy(&entries[i].key, records[i].data() + 4, sizeof(entries[i].key));
            entries[i].partition = partitions[i];
            entries[i].size = static_cast<uint32_t>(records[i].size());
            // Entries point into the strings in records, so records must stay unchanged until the
            // last blob is written.
            entries[i].bytes = records[i].data();
        }
        SortEntries(entries);
        SortedBlobCutter cutter(entries, SHUFFLE_PARTITIONS, mLayout.mSlotWidth);
        std::vector<SortRun> runs;
        while (!mTally.failure.Failed()) {
            bool any = cutter.Next(runs);
            bool last = cutter.Left() == 0;
            // No runs while records remain ends the task with a failure instead of looping
            // forever.
            if (!any && !last) {
                mTally.failure = {1, mTaskKey + ": a record is larger than a partition's slot"};
                break;
            }
            // The blob that empties the cutter is committed as last. If there are no records at
            // all, one empty last blob is still committed.
            WriteBlob(last, [&](char *blob) { WriteSortedRuns(mLayout, blob, entries, runs); });
            // Records are counted after the write even when it failed; the failure then stops the
            // loop.
            for (const SortRun &run : runs) {
                for (size_t i = run.begin; i < run.end; ++i) {
                    mTally.bytes += entries[i].size;
                    ++mTally.records;
                }
            }
            if (last) {
                break;
            }
        }
    }

    void WriteBlob(bool last)
    {
        // Hash mode: the layout copies every slot and writes the index. The slots are then emptied
        // for the next blob.
        WriteBlob(last, [&](char *blob) { mLayout.Write(blob, mSlots); });
        for (auto &slot : mSlots) {
            slot.clear();
        }
    }

    // Get, map, write, commit (the last one waits for the task's
    // aggregations) and release one local blob that fill writes.
    void WriteBlob(bool last, const std::function<void(char *)> &fill)
    {
        ShuffleClient &c = mRole.mClient;
        const char *ns = mJob.app.c_str();
        uint64_t blobId = 0;
        void *address = nullptr;
        uint32_t total = 0;
        const std::string what = mTaskKey + " local blob " + std::to_string(mTally.blobs);
        // Each step's result lands straight in the task's tally; an early return skips the count
        // and the commit.
        Failure &failure = mTally.failure;
        failure = mRole.Call(c.localBlobGet(ns, mTaskKey.c_str(), LOCAL_BLOB_SIZE, SHUFFLE_PARTITIONS, 0, &blobId),
                             "ShuffleLocalBlobGet " + what);
        if (failure.Failed()) {
            return;
        }
        failure = mRole.Call(c.obtainAddress(blobId, &address, ns), "ShuffleBlobObtainRawAddress " + what);
        if (failure.Failed()) {
            return;
        }
        // fill must write the whole layout, slots and index, into the LOCAL_BLOB_SIZE bytes at the
        // address.
        fill(static_cast<char *>(address));
        // mDataOffset is the compressed layout's offset, or 0 for plain; total receives the size
        // the commit reports, which is summed into compressed.
        failure = mRole.Call(c.localBlobCommit(ns, blobId, last ? 1 : 0, mMapId, mTaskId, SHUFFLE_PARTITIONS,
                                               mStage.stageId, 0, mLayout.mDataOffset, &total),
                             "ShuffleLocalBlobCommit " + what);
        // The release runs even after a failed commit, so the address is always handed back. The
        // commit's failure takes precedence over the release's.
        Failure released = mRole.Call(c.releaseAddress(blobId, address), "ShuffleBlobReleaseRawAddress " + what);
        if (!failure.Failed()) {
            failure = released;
        }
        // The blob is counted once its address was obtained, whether or not commit and release
        // succeeded.
        ++mTally.blobs;
        mTally.compressed += total;
    }

    Role &mRole;
    const Job &mJob;
    const Stage &mStage;
    uint32_t mMapId;
    uint32_t mTaskId;
    std::string mTaskKey;
    HashLayout mLayout;
    std::vector<std::string> mSlots;
    MapTally mTally;
};

int RunMap(const std::string &dir, const std::string &node)
{
    // The watchdog covers both stages, their map threads and the write of DIR/maps.
    StartWatchdog("the map tasks on " + node);
    Job job;
    if (!ReadJob(dir, job)) {
        return DemoFailure("shuffle", 1, "no application in " + dir + "/job");
    }
    Role role;
    Failure failure = role.Start(true, job);
    if (failure.Failed()) {
        return Fail(failure);
    }
    ShuffleClient &c = role.mClient;
    std::ostringstream maps;
    // The node line comes first: ReadMaps files each task line under the node id read before it.
    maps << "node " << role.mNodeId << " " << node << "\n";
    for (const Stage &stage : STAGES) {
        // Set on the shared client before the stage's threads start. The next stage's setArg runs
        // only after every thread has joined.
        c.setArg(0, stage.compressed ? "zstd" : "disable");
        std::vector<MapTally> tallies(MAP_TASKS);
        auto begin = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (uint32_t m = 0; m < MAP_TASKS; ++m) {
            // The four threads share role and its client. The stage reference and tallies stay
            // alive until the joins below.
            threads.emplace_back([&, m] { tallies[m] = MapTask(role, job, stage, m).Run(); });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        double seconds = Seconds(begin);
        MapTally all;
        for (uint32_t m = 0; m < MAP_TASKS; ++m) {
            // Failures are checked only after every thread has joined; the first failed task in
            // map order is the one reported.
            if (tallies[m].failure.Failed()) {
                return Fail(tallies[m].failure);
            }
            uint32_t taskId = stage.shuffleId * MAP_TASKS + m;
            failure = role.Call(
                c.mapTaskStatusUpdate(job.app.c_str(), EXECUTOR_ID, stage.shuffleId, stage.stageId, m, taskId, 1),
                "MapTaskStatusUpdate of task " + std::to_string(taskId));
            if (failure.Failed()) {
                return Fail(failure);
            }
            // Each task line holds the shuffle id, the task id and the executor id.
            maps << "task " << stage.shuffleId << " " << taskId << " " << EXECUTOR_ID << "\n";
            all.bytes += tallies[m].bytes;
            all.records += tallies[m].records;
            all.blobs += tallies[m].blobs;
            all.compressed += tallies[m].compressed;
        }
        std::string packed =
            stage.compressed ? Format(", zstd frames %.1f MiB", static_cast<double>(all.compressed) / MIB) : ", plain";
        std::printf(
            "shuffle: %s stage: %u map tasks on %s (node %d) wrote %llu records to %u partitions in %llu "
            "local blobs%s: %s\n",
            stage.name, MAP_TASKS, node.c_str(), role.mNodeId, static_cast<unsigned long long>(all.records),
            SHUFFLE_PARTITIONS, static_cast<unsigned long long>(all.blobs), packed.c_str(),
            Rate(all.bytes, seconds).c_str());
        std::fflush(stdout);
    }
    // DIR/maps is written only after both stages succeeded, so reducers that read it see all eight
    // tasks.
    std::ofstream out(dir + "/maps");
    out << maps.str();
    if (!out.flush()) {
        return DemoFailure("shuffle", 1, "cannot write " + dir + "/maps");
    }
    // ShuffleUninitialize is skipped when unregistering fails.
    failure = role.Call(c.unregisterApp(job.app.c_str()), "UnRegisterShuffleApp");
    if (!failure.Failed()) {
        failure = role.Call(c.uninitialize(), "ShuffleUninitialize");
    }
    return failure.Failed() ? Fail(failure) : 0;
}

// ---------------------------------------------------------------- reduce tasks

// Which node ran which map task, as the map role wrote it.
struct MapPlacement {
    int32_t nodeId = -1;
    std::string node;
    // There is one entry per shuffle id, 0 for the hash stage and 1 for the sort stage.
    common::Ref<quarn::ShuffleMapTaskInfo> info[2];
};

bool ReadMaps(const std::string &dir, MapPlacement &placement)
{
    std::ifstream in(dir + "/maps");
    std::string key;
    for (auto &info : placement.info) {
        // Both infos are created even when DIR/maps is missing; ReadMaps still returns false then,
        // through nodeId.
        info = common::MakeRef<quarn::ShuffleMapTaskInfo>();
        if (info == nullptr) {
            return false;
        }
    }
    while (in >> key) {
        if (key == "node") {
            in >> placement.nodeId >> placement.node;
        } else if (key == "task") {
            uint32_t shuffle = 0;
            int32_t task = 0;
            int32_t executor = 0;
            in >> shuffle >> task >> executor;
            // Task lines with a shuffle id beyond the two infos are ignored.
            if (shuffle < 2) {
                // Every task is filed under the last node line read before it.
                placement.info[shuffle]->mNodeTaskMap[placement.nodeId][task] = executor;
                placement.info[shuffle]->mTaskMap[task] = executor;
            }
        }
    }
    // Without a node line, nodeId stays -1 and the reducers give up.
    return placement.nodeId >= 0;
}

struct ReduceTally {
    RecordTally records;
    uint64_t blobs = 0;
    // Filled by ShuffleStreamReadStop and summed over partitions for the zstd figure.
    uint32_t compressed = 0;
    Failure failure;
};

// One reduce task: the read sequence of one partition, every blob's records
// checked and counted.
ReduceTally ReadPartition(Role &role, const Job &job, const Stage &stage, quarn::ShuffleMapTaskInfo *info,
                          uint32_t partition)
{
    ShuffleClient &c = role.mClient;
    ReduceTally tally;
    // The name is distinct per application, shuffle and partition, so each reduce thread reads its
    // own sequence concurrently.
    const std::string sequence =
        "reduce_" + job.app + "_" + std::to_string(stage.shuffleId) + "_" + std::to_string(partition);
    const char *seq = sequence.c_str();
    const std::string what = "partition " + std::to_string(partition) + " of the " + stage.name + " stage";
    // When readError returns 0, its node and map status are added to the message; otherwise only
    // the library's last error is.
    auto remote = [&](uint32_t word, const std::string &step) {
        int16_t node = 0;
        int32_t mapStatus = 0;
        int32_t second = 0;
        std::string where;
        if (c.readError(seq, &node, &mapStatus, &second) == 0) {
            where = " (failed node " + std::to_string(node) + ", map status " + std::to_string(mapStatus) + ")";
        }
        return Failure{word, step + " of " + what + where + ": " + c.LastError()};
    };
    FetchParameters parameters{stage.shuffleId, 0, false, 0, WHOLE_MAP_RANGE, partition, partition + 1};
    uint64_t count = 0;
    // The sequence is stopped even when listing fails or lists nothing, so it is not left open.
    uint32_t word = c.readSizesGet(seq, &count, &parameters, info);
    if (word != 0) {
        tally.failure = remote(word, "ShuffleStreamReadSizesGet");
        uint32_t ignored = 0;
        (void)c.readStop(seq, &ignored);
        return tally;
    }
    // An empty listing fails the partition rather than count zero records as read.
    if (count == 0) {
        tally.failure = {1, "no blob listed for " + what};
        uint32_t ignored = 0;
        (void)c.readStop(seq, &ignored);
        return tally;
    }
    word = c.readStart(seq, SHUFFLE_PARTITIONS);
    // The loop runs only if readStart succeeded. Each blob is tallied, then flushed by its id. A
    // status of 1 with no error reads on; anything else ends the loop.
    for (bool more = word == 0; more;) {
        StreamReadResult result{};
        word = c.readOneBlob(seq, &result);
        if (word != 0) {
            tally.failure = remote(word, "ShuffleStreamReadGatherOneBlob");
            break;
        }
        ++tally.blobs;
        std::string why =
            TallyRecords(static_cast<const char *>(result.address), result.size, partition, tally.records);
        if (!why.empty()) {
            // A bad record still lets this blob be flushed; the loop then stops.
            tally.failure = {1, "blob " + std::to_string(result.blobId) + " of " + what + ": " + why};
        }
        word = c.readFlush(seq, result.blobId);
        more = result.status == 1 && word == 0 && !tally.failure.Failed();
    }
    // An error from readStart or readFlush is recorded only if nothing failed before it.
    if (word != 0 && !tally.failure.Failed()) {
        tally.failure = {word, "reading " + what + ": " + c.LastError()};
    }
    // readStop always runs, and also reports the compressed size into the tally.
    word = c.readStop(seq, &tally.compressed);
    if (word != 0 && !tally.failure.Failed()) {
        tally.failure = {word, "ShuffleStreamReadStop of " + what + ": " + c.LastError()};
    }
    return tally;
}

int RunReduce(const std::string &dir, const std::string &node, uint32_t first, uint32_t count)
{
    StartWatchdog("the reduce tasks on " + node);
    Job job;
    MapPlacement placement;
    if (!ReadJob(dir, job) || !ReadMaps(dir, placement)) {
        return DemoFailure("shuffle", 1, "no application or map tasks in " + dir);
    }
    // Comparing count with 16 - first avoids overflowing first + count: first 12 with count 4 is
    // accepted, count 5 is rejected.
    if (first >= SHUFFLE_PARTITIONS || count == 0 || count > SHUFFLE_PARTITIONS - first) {
        return DemoFailure("shuffle", 1,
                           "partitions " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
                               " are not all of the 16");
    }
    Role role;
    Failure failure = role.Start(true, job);
    if (failure.Failed()) {
        return Fail(failure);
    }
    ShuffleClient &c = role.mClient;
    // A matching node id means this role runs on the node that holds the map tasks' blobs.
    const char *how = role.mNodeId == placement.nodeId ? "mapped in place" : "copied through the memory fabric";
    for (const Stage &stage : STAGES) {
        c.setArg(0, stage.compressed ? "zstd" : "disable");
        // Recomputed here by rerunning all four generators of the stage, giving one tally per
        // partition.
        std::vector<RecordTally> expected = ExpectedTallies(stage.shuffleId, MAP_TASKS, job.BytesPerMap());
        std::vector<ReduceTally> tallies(count);
        auto begin = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (uint32_t i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                // Each thread reads one partition through the info of its stage's shuffle id.
                tallies[i] = ReadPartition(role, job, stage, placement.info[stage.shuffleId].Get(), first + i);
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        double seconds = Seconds(begin);
        ReduceTally all;
        for (uint32_t i = 0; i < count; ++i) {
            const ReduceTally &t = tallies[i];
            if (t.failure.Failed()) {
                return Fail(t.failure);
            }
            const RecordTally &want = expected[first + i];
            // The comparison covers count, bytes and checksum. The first mismatch in partition
            // order ends the role with both sets of numbers.
            if (!(t.records == want)) {
                return DemoFailure("shuffle", 1,
                                   "partition " + std::to_string(first + i) + " of the " + stage.name +
                                       " stage: read " + std::to_string(t.records.count) + " records, " +
                                       std::to_string(t.records.bytes) + " bytes, checksum " +
                                       std::to_string(t.records.checksum) + "; the map tasks wrote " +
                                       std::to_string(want.count) + ", " + std::to_string(want.bytes) + ", " +
                                       std::to_string(want.checksum));
            }
            // Checksums are compared per partition above but not summed here; only count and bytes
            // feed the summary line.
            all.records.count += t.records.count;
            all.records.bytes += t.records.bytes;
            all.blobs += t.blobs;
            all.compressed += t.compressed;
        }
        std::string packed =
            stage.compressed ? Format(" (zstd frames %.1f MiB)", static_cast<double>(all.compressed) / MIB) : "";
        std::printf(
            "shuffle: %s stage: %u reduce tasks on %s (node %d) read partitions %u-%u from %s (node %d), "
            "%llu blobs %s%s: %llu records, count and checksum verified per partition, %s\n",
            stage.name, count, node.c_str(), role.mNodeId, first, first + count - 1, placement.node.c_str(),
            placement.nodeId, static_cast<unsigned long long>(all.blobs), how, packed.c_str(),
            static_cast<unsigned long long>(all.records.count), Rate(all.records.bytes, seconds).c_str());
        std::fflush(stdout);
    }
    failure = role.Call(c.unregisterApp(job.app.c_str()), "UnRegisterShuffleApp");
    if (!failure.Failed()) {
        failure = role.Call(c.uninitialize(), "ShuffleUninitialize");
    }
    return failure.Failed() ? Fail(failure) : 0;
}

int Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: ryx_job_demo shuffle driver DIR begin MIB|done|end\n"
                 "       ryx_job_demo shuffle map DIR NODE\n"
                 "       ryx_job_demo shuffle reduce DIR NODE FIRST COUNT\n"
                 "  the roles of the demo's shuffle, each in its node's namespace with its environment;\n"
                 "  DIR (private to the demo) carries the application and the map tasks' places between them\n");
    return out == stdout ? 0 : 2;
}

bool Number(const char *text, uint64_t &value)
{
    char *end = nullptr;
    value = std::strtoull(text, &end, 10);
    // A leading digit is required, which rejects "", "-1", "+3" and leading spaces. The whole
    // string must be consumed and the value must be below 2^20. strtoull's ULLONG_MAX on overflow
    // fails that bound.
    return *text >= '0' && *text <= '9' && *end == '\0' && value < (1ULL << 20);
}

}  // namespace

int RunShuffleStep(int argc, char **argv)
{
    if (argc >= 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        return Usage(stdout);
    }
    if (argc < 3) {
        return Usage(stderr);
    }
    const std::string role = argv[0];
    const std::string dir = argv[1];
    uint64_t a = 0;
    uint64_t b = 0;
    // Begin needs at least 1 MiB; done and end take no size and pass 0.
    if (role == "driver" && argc == 4 && std::strcmp(argv[2], "begin") == 0 && Number(argv[3], a) && a >= 1) {
        return RunDriver(dir, "begin", a);
    }
    if (role == "driver" && argc == 3 && (std::strcmp(argv[2], "done") == 0 || std::strcmp(argv[2], "end") == 0)) {
        return RunDriver(dir, argv[2], 0);
    }
    if (role == "map" && argc == 3) {
        return RunMap(dir, argv[2]);
    }
    // FIRST and COUNT are range-checked against the 16 partitions in RunReduce.
    if (role == "reduce" && argc == 5 && Number(argv[3], a) && Number(argv[4], b)) {
        return RunReduce(dir, argv[2], static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    }
    return Usage(stderr);
}

}  // namespace ryx::tools
