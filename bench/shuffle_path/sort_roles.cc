// The map tasks of the sort rows. Each map task sorts its records by
// partition and key (the engine's sort writer) and lays them out in the
// plain hash layout, partition p's run in slot p: ours in a local blob
// committed without compression (the daemon grants hash-layout local blobs
// only, and a sort-mode blob is never compressed), the file writer in a
// buffer whose partitions it compresses into its data file.
#include "shuffle_path/client_lib.h"
#include "shuffle_path/file_writer.h"
#include "shuffle_path/records.h"
#include "shuffle_path/roles.h"
#include "tools/cluster/job_demo/sort_writer.h"

namespace ryx::bench::shuffle {

namespace {

// The plain layout of P slots of the hash rows' slot size.
tools::HashLayout PlainLayout(const RoleArgs &args)
{
    return tools::HashLayout(uint64_t{args.partitions} * (args.slot + 8ULL), args.partitions, false);
}

// A task's sorted records and their runs; false when they do not fit one
// local blob (a task ends when a partition's slot is full, so they do).
bool SortTask(const std::vector<char> &records, const Task &task, const tools::HashLayout &layout,
              std::vector<tools::SortEntry> &sorted, std::vector<tools::SortRun> &runs)
{
    sorted = SortedTask(records, task, layout.mPartitions);
    tools::SortedBlobCutter cutter(sorted, layout.mPartitions, layout.mSlotWidth);
    return cutter.Next(runs) && cutter.Left() == 0;
}

// The same records and tasks as the hash rows; their sum.
struct MapInput {
    RoleResult result;
    std::vector<char> records;
    std::vector<Task> tasks;

    explicit MapInput(const RoleArgs &args)
    {
        records = MakeRecords(args.index, args.records, result.sum);
        tasks = CutTasks(records, args.records, BlobLayout{args.partitions, args.slot});
        result.records = args.records;
        result.bytes = args.records * RECORD;
    }
};

// Per map task: sort, get, obtain, write the runs, commit plain (waiting
// until the worker has aggregated the blob and told the leader), release.
int SortMapOurs(const RoleArgs &args, const std::string &name)
{
    ClientLib lib;
    int32_t node = 0;
    std::string why = lib.Start(APP_NS, APP_TOKEN, node);
    if (!why.empty()) {
        return Fail(name, why);
    }
    lib.SetArg(0, "disable");
    if (args.index == 0 && lib.BagBatchCreate(APP_NS, BagPart(args.shuffle).c_str(), args.partitions, 0, 0) != 0) {
        return Fail(name, "bag batch: " + lib.LastError());
    }
    const tools::HashLayout layout = PlainLayout(args);
    MapInput in(args);
    std::vector<tools::SortEntry> sorted;
    std::vector<tools::SortRun> runs;
    ReadyAndWait(args, name);
    in.result.startNs = NowNs();
    for (size_t t = 0; t < in.tasks.size(); ++t) {
        if (!SortTask(in.records, in.tasks[t], layout, sorted, runs)) {
            return Fail(name, "task " + std::to_string(t) + " does not fit one local blob");
        }
        uint64_t blob = 0;
        void *address = nullptr;
        uint32_t total = 0;
        uint32_t mapId = MapIdOf(args, t);
        if (lib.LocalBlobGet(APP_NS, TaskKey(args, t).c_str(), layout.mCapacity, args.partitions, 0, &blob) != 0) {
            return Fail(name, "get: " + lib.LastError());
        }
        if (lib.ObtainRawAddress(blob, &address, APP_NS) != 0) {
            return Fail(name, "obtain: " + lib.LastError());
        }
        tools::WriteSortedRuns(layout, static_cast<char *>(address), sorted, runs);
        if (lib.LocalBlobCommit(APP_NS, blob, 1, mapId, mapId, args.partitions, args.shuffle, 0, layout.mDataOffset,
                                &total) != 0) {
            return Fail(name, "commit: " + lib.LastError());
        }
        if (lib.ReleaseRawAddress(blob, address) != 0) {
            return Fail(name, "release: " + lib.LastError());
        }
    }
    in.result.endNs = NowNs();
    return Leave(args, name, in.result);
}

// Per map task: sort, write the runs into a buffer of the same layout, each
// partition one zstd level 1 frame into the task's data file.
int SortMapFile(const RoleArgs &args, const std::string &name)
{
    const tools::HashLayout layout = PlainLayout(args);
    MapInput in(args);
    std::vector<tools::SortEntry> sorted;
    std::vector<tools::SortRun> runs;
    std::vector<char> staged(layout.mCapacity);
    std::vector<FileWriter::Part> parts(args.partitions);
    FileWriter writer(args.partitions, args.slot);
    ReadyAndWait(args, name);
    in.result.startNs = NowNs();
    for (size_t t = 0; t < in.tasks.size(); ++t) {
        if (!SortTask(in.records, in.tasks[t], layout, sorted, runs)) {
            return Fail(name, "task " + std::to_string(t) + " does not fit one local blob");
        }
        tools::WriteSortedRuns(layout, staged.data(), sorted, runs);
        for (uint32_t p = 0; p < args.partitions; ++p) {
            size_t length = (runs[p].end - runs[p].begin) * RECORD;
            parts[p] = {&staged[layout.SlotStart(p, length)], length};
        }
        std::string why = writer.Write(args.files + "/" + TaskKey(args, t), parts);
        if (!why.empty()) {
            return Fail(name, why);
        }
    }
    in.result.endNs = NowNs();
    return Leave(args, name, in.result);
}

}  // namespace

RoleBody FindSortRole(const std::string &name)
{
    if (name == "sort-map-ours") {
        return SortMapOurs;
    }
    return name == "sort-map-file" ? SortMapFile : nullptr;
}

}  // namespace ryx::bench::shuffle
