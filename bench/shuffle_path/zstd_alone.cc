// zstd alone on the bytes the map tasks of a row compress, in the
// program's own process: the bound of both sides of the map and read rows.
#include <zstd.h>

#include <chrono>
#include <thread>

#include "shuffle_path/path_run.h"
#include "shuffle_path/records.h"

namespace ryx::bench::shuffle {

namespace {

// One thread's data: slots holds every partition's records back to back, lengths the byte count of
// each run, frames the compressed runs laid end to end, and frameLengths the size of each frame (0
// when its compression failed).
struct Share {
    std::vector<char> slots;  // every partition's records, one after the other
    std::vector<size_t> lengths;
    std::vector<char> frames;
    std::vector<size_t> frameLengths;

    void Append(const char *record)
    {
        slots.insert(slots.end(), record, record + RECORD);
        // Adds to the last run, so a caller must push a 0 into lengths before the first record of
        // each partition.
        lengths.back() += RECORD;
    }
};

// The partitions of a task as the writer lays them out: in its fill order,
// or in the sort writer's.
void AddTask(Share &share, const std::vector<char> &records, const Task &task, uint32_t partitions, bool sorted)
{
    if (sorted) {
        // Starting at partitions, a value no entry carries, forces a new run for the first entry;
        // later runs begin only when the partition changes, so a partition's entries must arrive
        // together.
        uint32_t partition = partitions;
        for (const auto &entry : SortedTask(records, task, partitions)) {
            if (entry.partition != partition) {
                share.lengths.push_back(0);
                partition = entry.partition;
            }
            share.Append(entry.bytes);
        }
        return;
    }
    for (const auto &indexes : task.byPartition) {
        // Empty partitions get no run, so no zero-length frame is compressed.
        if (indexes.empty()) {
            continue;
        }
        share.lengths.push_back(0);
        for (uint32_t index : indexes) {
            share.Append(&records[uint64_t{index} * RECORD]);
        }
    }
}

}  // namespace

std::pair<double, double> ZstdAlone(const RoleArgs &args, uint32_t threads, bool sorted)
{
    const BlobLayout layout{args.partitions, args.slot};
    std::vector<Share> shares(threads);
    for (uint32_t t = 0; t < threads; ++t) {
        uint64_t sum = 0;
        std::vector<char> records = MakeRecords(t, args.records, sum);
        for (const Task &task : CutTasks(records, args.records, layout)) {
            AddTask(shares[t], records, task, args.partitions, sorted);
        }
        // Room for every frame: the bound of all slots plus 64 bytes per run, because each run is
        // its own frame with its own overhead.
        shares[t].frames.resize(ZSTD_compressBound(shares[t].slots.size()) + shares[t].lengths.size() * 64);
    }
    // Runs body on each share in a thread of its own and returns the wall seconds from the first
    // launch to the last join.
    auto timed = [&](auto body) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (uint32_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] { body(shares[t]); });
        }
        for (auto &worker : workers) {
            worker.join();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double compress = timed([&](Share &share) {
        ZSTD_CCtx *cctx = ZSTD_createCCtx();
        size_t in = 0;
        size_t out = 0;
        for (size_t length : share.lengths) {
            size_t n =
                ZSTD_compressCCtx(cctx, &share.frames[out], share.frames.size() - out, &share.slots[in], length, 1);
            // A failed frame counts as 0 bytes, so out does not advance past it.
            share.frameLengths.push_back(ZSTD_isError(n) != 0 ? 0 : n);
            in += length;
            out += share.frameLengths.back();
        }
        ZSTD_freeCCtx(cctx);
    });
    double decompress = timed([&](Share &share) {
        ZSTD_DCtx *dctx = ZSTD_createDCtx();
        // Every frame decompresses into the same buffer of args.slot bytes, and the result is not
        // checked.
        std::vector<char> plain(args.slot);
        size_t at = 0;
        for (size_t length : share.frameLengths) {
            (void)ZSTD_decompressDCtx(dctx, plain.data(), plain.size(), &share.frames[at], length);
            at += length;
        }
        ZSTD_freeDCtx(dctx);
    });
    // Both rates use the plain bytes of all threads, args.records * RECORD each, so the pair is
    // MB/s of compression, then of decompression.
    const double mb = static_cast<double>(args.records * RECORD * threads) / MB;
    return {mb / compress, mb / decompress};
}

}  // namespace ryx::bench::shuffle
