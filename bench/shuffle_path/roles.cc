/*
 * Runs inside each process that RunRow spawns: RunRole parses the role arguments, points output at
 * the process's log and dispatches to a map, read or driver body by name. Each body does its
 * untimed preparation, then ReadyAndWait writes its ready file and blocks until the row's go file
 * appears, so all processes start their timed part together. Results leave through a result file
 * whose field order ReadResult repeats. The map bodies write the same generated records through
 * the client library's local blobs or as compressed files. The read bodies sum each record back so
 * the row's checksum can be compared.
 */
#include "shuffle_path/roles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shuffle_path/client_lib.h"
#include "shuffle_path/file_writer.h"
#include "shuffle_path/records.h"

namespace ryx::bench::shuffle {

namespace {

bool Exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The file appears with the pid in it (written aside, then renamed).
void SayWithPid(const std::string &file)
{
    // Written aside and renamed, so a watcher that sees the file also finds the whole pid in it,
    // never an empty or partial line.
    std::ofstream(file + ".tmp") << getpid() << "\n";
    std::filesystem::rename(file + ".tmp", file);
}

void WaitFor(const std::string &file)
{
    // No timeout: this relies on RunRow writing the go and letgo files even after another process
    // of the row has failed.
    while (!Exists(file)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The reducer's share [first, last) of the partitions.
void ShareOf(const RoleArgs &args, uint32_t &first, uint32_t &last)
{
    // Shares are contiguous and cover every partition: 200 partitions over 3 reducers give [0,66),
    // [66,133) and [133,200). With more reducers than partitions some shares are empty. The 64-bit
    // product keeps partitions × index from overflowing.
    first = static_cast<uint32_t>(uint64_t{args.partitions} * args.index / args.count);
    last = static_cast<uint32_t>(uint64_t{args.partitions} * (args.index + 1) / args.count);
}

// Map tasks through libryx_shuffle: get, obtain, fill, commit (waiting
// until the worker has aggregated the blob and told the leader), release.
int MapOurs(const RoleArgs &args, const std::string & /*name*/)
{
    ClientLib lib;
    int32_t node = 0;
    std::string why = lib.Start(APP_NS, APP_TOKEN, node);
    if (!why.empty()) {
        return Fail("map-ours", why);
    }
    // Only process 0 creates the shuffle's bag batch, and it does so before its ready file. Since
    // no process passes ReadyAndWait until all are ready, the batch exists before any commit.
    if (args.index == 0 && lib.BagBatchCreate(APP_NS, BagPart(args.shuffle).c_str(), args.partitions, 0, 0) != 0) {
        return Fail("map-ours", "bag batch: " + lib.LastError());
    }
    const BlobLayout layout{args.partitions, args.slot};
    RoleResult result;
    // Generating and cutting the records happens before ready, outside the timed span.
    std::vector<char> records = MakeRecords(args.index, args.records, result.sum);
    std::vector<Task> tasks = CutTasks(records, args.records, layout);
    ReadyAndWait(args, "map-ours");
    result.startNs = NowNs();
    for (size_t t = 0; t < tasks.size(); ++t) {
        uint64_t blob = 0;
        void *address = nullptr;
        uint32_t total = 0;
        uint32_t mapId = MapIdOf(args, t);
        // Each task gets its own blob of the full layout capacity, keyed by task, and is committed
        // under its own map id.
        if (lib.LocalBlobGet(APP_NS, TaskKey(args, t).c_str(), layout.Capacity(), layout.partitions, 0, &blob) != 0) {
            return Fail("map-ours", "get: " + lib.LastError());
        }
        if (lib.ObtainRawAddress(blob, &address, APP_NS) != 0) {
            return Fail("map-ours", "obtain: " + lib.LastError());
        }
        FillBlob(static_cast<char *>(address), layout, tasks[t], records);
        if (lib.LocalBlobCommit(APP_NS, blob, 1, mapId, mapId, layout.partitions, args.shuffle, 0, layout.DataOffset(),
                                &total) != 0) {
            return Fail("map-ours", "commit: " + lib.LastError());
        }
        if (lib.ReleaseRawAddress(blob, address) != 0) {
            return Fail("map-ours", "release: " + lib.LastError());
        }
    }
    result.endNs = NowNs();
    result.records = args.records;
    // bytes counts uncompressed records, the same figure on both map sides.
    result.bytes = args.records * RECORD;
    return Leave(args, "map-ours", result);
}

// The engine's file shuffle writer: per map task the same partitioned
// records, each partition one zstd level 1 frame, one data file and one
// index file of partition offsets; no fsync.
int MapFile(const RoleArgs &args, const std::string & /*name*/)
{
    const BlobLayout layout{args.partitions, args.slot};
    RoleResult result;
    std::vector<char> records = MakeRecords(args.index, args.records, result.sum);
    std::vector<Task> tasks = CutTasks(records, args.records, layout);
    // One staging buffer of the blob layout serves every task. FillBlob also writes the trailer
    // there, but the parts handed to the writer never include it.
    std::vector<char> staged(layout.Capacity());
    std::vector<FileWriter::Part> parts(layout.partitions);
    FileWriter writer(layout.partitions, layout.slot);
    ReadyAndWait(args, "map-file");
    result.startNs = NowNs();
    for (size_t t = 0; t < tasks.size(); ++t) {
        FillBlob(staged.data(), layout, tasks[t], records);
        for (uint32_t p = 0; p < layout.partitions; ++p) {
            size_t length = tasks[t].byPartition[p].size() * RECORD;
            // Each part points where FillBlob put the partition: at the start of an even slot,
            // ending at the end of an odd one. For example, 3 records in odd slot 1 with
            // 65536-byte slots start at SlotStart(1) + 65236.
            parts[p] = {&staged[layout.SlotStart(p) + (p % 2 == 0 ? 0 : layout.slot - length)], length};
        }
        std::string why = writer.Write(args.files + "/" + TaskKey(args, t), parts);
        if (!why.empty()) {
            return Fail("map-file", why);
        }
    }
    result.endNs = NowNs();
    result.records = args.records;
    result.bytes = args.records * RECORD;
    return Leave(args, "map-file", result);
}

// A reduce task through the stream reader: its share of the partitions,
// every blob decompressed by the library, every record summed.
int ReadOurs(const RoleArgs &args, const std::string &name)
{
    ClientLib lib;
    int32_t node = 0;
    std::string why = lib.Start(APP_NS, APP_TOKEN, node);
    if (!why.empty()) {
        return Fail(name, why);
    }
    // The PLAIN extra argument sets the library's argument 0 to disable; any other value leaves
    // it.
    if (args.extra == PLAIN) {
        lib.SetArg(0, "disable");
    }
    uint32_t first = 0;
    uint32_t last = 0;
    ShareOf(args, first, last);
    // Unique per shuffle and reducer index.
    std::string sequence = "seq-" + std::to_string(args.shuffle) + "-" + std::to_string(args.index);
    auto info = common::MakeRef<quarn::ShuffleMapTaskInfo>();
    RoleResult result;
    ReadyAndWait(args, name);
    result.startNs = NowNs();
    // An empty share reads nothing but still leaves a result with its timing.
    if (first < last) {
        FetchParameters parameters{args.shuffle, 0, false, 0, 2147483647, first, last};
        uint64_t blobs = 0;
        if (lib.ReadSizesGet(sequence.c_str(), &blobs, &parameters, info.Get()) != 0) {
            return Fail(name, "sizes: " + lib.LastError());
        }
        if (lib.ReadStart(sequence.c_str(), last - first) != 0) {
            return Fail(name, "start: " + lib.LastError());
        }
        // Until the last piece (status 0): a blob whose records do not fit one
        // receive blob comes in several pieces, so the count bounds nothing.
        StreamReadResult read{};
        // No blobs means nothing to read. Otherwise the loop runs while the last piece's status is
        // 1, and a negative status fails the role.
        read.status = blobs == 0 ? 0 : 1;
        for (uint64_t i = 0; read.status == 1; ++i) {
            read = StreamReadResult{};
            if (lib.ReadOneBlob(sequence.c_str(), &read) != 0 || read.status < 0) {
                return Fail(name, "piece " + std::to_string(i) + ": " + lib.LastError());
            }
            SumRecords(static_cast<const char *>(read.address), read.size, result.sum, result.records);
            result.bytes += read.size;
            // Each piece is handed back by its blob id once summed.
            if (lib.ReadFlush(sequence.c_str(), read.blobId) != 0) {
                return Fail(name, "flush: " + lib.LastError());
            }
            // Counts pieces, which can exceed the blob count from ReadSizesGet.
            ++result.blobs;
        }
        uint32_t compressed = 0;
        if (lib.ReadStop(sequence.c_str(), &compressed) != 0) {
            return Fail(name, "stop: " + lib.LastError());
        }
        result.compressed = compressed;
    }
    result.endNs = NowNs();
    return Leave(args, name, result);
}

// The engine's file reader: its segment of every map task's data file
// through the index file, each partition's frame decompressed.
int ReadFile(const RoleArgs &args, const std::string &name)
{
    uint32_t first = 0;
    uint32_t last = 0;
    ShareOf(args, first, last);
    std::vector<std::string> bases;
    // Task files are found by their .index suffix before the timed span; without an error code,
    // directory_iterator throws if the directory is missing.
    for (const auto &entry : std::filesystem::directory_iterator(args.files)) {
        std::string path = entry.path().string();
        if (path.size() > 6 && path.compare(path.size() - 6, 6, ".index") == 0) {
            bases.push_back(path.substr(0, path.size() - 6));
        }
    }
    std::vector<uint64_t> offsets(args.partitions + 1);
    std::vector<char> segment;
    // One task's records of a partition fit a slot, since CutTasks ends a task before a slot
    // overflows: 65536-byte slots hold at most 655 records, 65500 bytes.
    std::vector<char> plain(args.slot);
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    RoleResult result;
    ReadyAndWait(args, name);
    result.startNs = NowNs();
    for (const auto &base : bases) {
        // An empty share opens no file.
        if (first >= last) {
            break;
        }
        int index = open((base + ".index").c_str(), O_RDONLY);
        int data = open((base + ".data").c_str(), O_RDONLY);
        // The index file begins with partitions + 1 offsets as raw 64-bit words; partition p
        // occupies [offsets[p], offsets[p+1]) of the data file.
        size_t indexBytes = offsets.size() * sizeof(uint64_t);
        bool ok =
            index >= 0 && data >= 0 && pread(index, offsets.data(), indexBytes, 0) == static_cast<ssize_t>(indexBytes);
        uint64_t from = offsets[first];
        // One pread fetches the share's whole segment, from offsets[first] to offsets[last].
        uint64_t length = ok ? offsets[last] - from : 0;
        segment.resize(length);
        ok = ok && pread(data, segment.data(), length, static_cast<off_t>(from)) == static_cast<ssize_t>(length);
        close(index);
        close(data);
        if (!ok) {
            return Fail(name, "cannot read " + base);
        }
        for (uint32_t p = first; p < last; ++p) {
            uint64_t frame = offsets[p + 1] - offsets[p];
            if (frame == 0) {
                continue;
            }
            // Frame positions are taken relative to the segment's start, offsets[first].
            size_t n = ZSTD_decompressDCtx(dctx, plain.data(), plain.size(), &segment[offsets[p] - from], frame);
            if (ZSTD_isError(n) != 0) {
                return Fail(name, ZSTD_getErrorName(n));
            }
            SumRecords(plain.data(), n, result.sum, result.records);
            result.bytes += n;
        }
    }
    result.endNs = NowNs();
    ZSTD_freeDCtx(dctx);
    return Leave(args, name, result);
}

// What the engine's driver says between the stages: the map stage (the
// shuffle's number) done, which lets the leader list its blobs; or, once
// read, the shuffle's bags removed from the worker and the leader.
int Driver(const RoleArgs &args, const std::string &name)
{
    ClientLib lib;
    int32_t node = 0;
    std::string why = lib.Start(APP_NS, APP_TOKEN, node);
    if (!why.empty()) {
        return Fail(name, why);
    }
    // The leader's stage calls name the application as the engine's driver does.
    const std::string appText = std::string("Spark_") + APP_NS;
    // Both calls come before ready, so a failing call ends the process without a ready file and
    // RunRow sees the row fail before go.
    if (name == "stage-done" && lib.StageAllTaskDone(appText.c_str(), args.shuffle) != 0) {
        return Fail(name, "all tasks done: " + lib.LastError());
    }
    if (name == "clean" && lib.BagBatchRemove(APP_NS, BagPart(args.shuffle).c_str(), args.partitions) != 0) {
        return Fail(name, "bag batch remove: " + lib.LastError());
    }
    ReadyAndWait(args, name);
    return Leave(args, name, RoleResult());
}

// Pairs a role name with its body; RunRole consults this after FindGroupRole.
struct Role {
    const char *name;
    RoleBody body;
};
// The sort rows read back through the same readers.
const Role ROLES[] = {
    {"map-ours", MapOurs},        {"map-file", MapFile},        {"read-ours", ReadOurs}, {"read-file", ReadFile},
    {"sort-read-ours", ReadOurs}, {"sort-read-file", ReadFile}, {"stage-done", Driver},  {"clean", Driver}};

}  // namespace

int64_t NowNs()
{
    // Seconds compares these values across the processes of one row, so the steady clock is used
    // instead of wall time.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ReadyAndWait(const RoleArgs &args, const std::string &name)
{
    // The go file is one per role name, written by RunRow once every process of the row is ready.
    SayWithPid(ReadyFile(args.scratch, name, args.index));
    WaitFor(GoFile(args.scratch, name));
}

void HoldAndWait(const RoleArgs &args, const std::string &name)
{
    // RunRow writes letgo whether or not it waited for held files.
    SayWithPid(HeldFile(args.scratch, name, args.index));
    WaitFor(LetGoFile(args.scratch, name));
}

pid_t PidIn(const std::string &file)
{
    long pid = -1;
    std::ifstream in(file);
    // -1 when the file is missing or holds no number.
    return in >> pid ? static_cast<pid_t>(pid) : -1;
}

int Leave(const RoleArgs &args, const std::string &name, const RoleResult &result)
{
    // One line of seven space-separated fields in ReadResult's order, renamed into place so the
    // parent never reads half of it.
    std::string path = args.scratch + "/result." + name + "." + std::to_string(args.index);
    std::ofstream(path + ".tmp") << result.startNs << " " << result.endNs << " " << result.bytes << " "
                                 << result.records << " " << result.sum << " " << result.compressed << " "
                                 << result.blobs << "\n";
    std::filesystem::rename(path + ".tmp", path);
    // 0 becomes the process's exit status through RunRole.
    return 0;
}

int Fail(const std::string &name, const std::string &why)
{
    // Standard error is the process's log once RunRole has redirected it; the 1 returned becomes
    // an exit status that fails the row.
    std::fprintf(stderr, "shuffle_path %s: %s\n", name.c_str(), why.c_str());
    return 1;
}

std::string ReadyFile(const std::string &scratch, const std::string &name, uint32_t index)
{
    // Ready, log and held files are per process; go and letgo are one per role name, shared by the
    // row.
    return scratch + "/ready." + name + "." + std::to_string(index);
}

std::string LogFile(const std::string &scratch, const std::string &name, uint32_t index)
{
    return scratch + "/log." + name + "." + std::to_string(index);
}

std::string HeldFile(const std::string &scratch, const std::string &name, uint32_t index)
{
    return scratch + "/held." + name + "." + std::to_string(index);
}

std::string GoFile(const std::string &scratch, const std::string &name)
{
    return scratch + "/go." + name;
}

std::string LetGoFile(const std::string &scratch, const std::string &name)
{
    return scratch + "/letgo." + name;
}

bool ReadResult(const std::string &scratch, const std::string &name, uint32_t index, RoleResult &result)
{
    std::ifstream in(scratch + "/result." + name + "." + std::to_string(index));
    // False when the file is missing or has fewer than seven numbers, which RunRow counts as a
    // failed row.
    return static_cast<bool>(in >> result.startNs >> result.endNs >> result.bytes >> result.records >> result.sum >>
                             result.compressed >> result.blobs);
}

std::vector<std::string> RoleArgv(const std::string &name, const RoleArgs &args)
{
    // Name first, extra last: the positions RunRole reads them from.
    return {name,
            args.scratch,
            args.files,
            std::to_string(args.shuffle),
            std::to_string(args.index),
            std::to_string(args.count),
            std::to_string(args.records),
            std::to_string(args.partitions),
            std::to_string(args.slot),
            args.extra};
}

int RunRole(int argc, char **argv)
{
    // Exactly the ten entries RoleArgv produces, with the role name at argv[0].
    if (argc != 10) {
        return Fail("role", "wrong number of arguments");
    }
    RoleArgs args;
    args.scratch = argv[1];
    args.files = argv[2];
    args.shuffle = static_cast<uint32_t>(std::stoul(argv[3]));
    args.index = static_cast<uint32_t>(std::stoul(argv[4]));
    args.count = static_cast<uint32_t>(std::stoul(argv[5]));
    args.records = std::stoull(argv[6]);
    args.partitions = static_cast<uint32_t>(std::stoul(argv[7]));
    args.slot = static_cast<uint32_t>(std::stoul(argv[8]));
    args.extra = argv[9];
    std::string name = argv[0];
    // The client library logs to standard error: each process into a file of its own.
    int log = open(LogFile(args.scratch, name, args.index).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Opened for appending, so lines a wrapper shell appends to the same log are kept; if it
    // cannot be opened, output stays where it was.
    if (log >= 0) {
        (void)dup2(log, 1);
        (void)dup2(log, 2);
        close(log);
    }
    RoleBody body = FindGroupRole(name);
    // A name in ROLES overrides a group role of the same name.
    for (const auto &role : ROLES) {
        if (name == role.name) {
            body = role.body;
        }
    }
    int status = body != nullptr ? body(args, name) : Fail(name, "no such role");
    // The stream reader's copy thread is detached and may still be giving its
    // blobs back after Stop: the process ends without running the static
    // destructors under it, as a killed executor would.
    std::fflush(nullptr);
    // _exit skips stdio's own flushing, which is why fflush runs first to keep buffered output in
    // the log.
    _exit(status);
}

}  // namespace ryx::bench::shuffle
