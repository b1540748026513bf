// The shuffle rows: map write in hash mode and reduce read on the same node
// (and, with a second worker, from the other node), each against the
// engine's file shuffle on the same records and against zstd alone.
#include <zstd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "shuffle_path/path_run.h"
#include "shuffle_path/records.h"

namespace ryx::bench::shuffle {

namespace {

// The copies a reducer of another node has in flight (its receive blobs).
constexpr uint32_t COPIES_IN_FLIGHT = 3;

// zstd alone on the same bytes and threads: each thread compresses the
// partition slots of its map process's tasks at level 1, one frame each,
// then decompresses the frames. MB/s of records, compress and decompress.
std::pair<double, double> ZstdAlone(const RoleArgs &args, uint32_t threads)
{
    const BlobLayout layout{args.partitions, args.slot};
    struct Share {
        std::vector<char> slots;  // every slot's records, one after the other
        std::vector<size_t> lengths;
        std::vector<char> frames;
        std::vector<size_t> frameLengths;
    };
    std::vector<Share> shares(threads);
    for (uint32_t t = 0; t < threads; ++t) {
        uint64_t sum = 0;
        std::vector<char> records = MakeRecords(t, args.records, sum);
        for (const Task &task : CutTasks(records, args.records, layout)) {
            for (const auto &indexes : task.byPartition) {
                for (uint32_t index : indexes) {
                    shares[t].slots.insert(shares[t].slots.end(), &records[uint64_t{index} * RECORD],
                                           &records[uint64_t{index} * RECORD] + RECORD);
                }
                if (!indexes.empty()) {
                    shares[t].lengths.push_back(indexes.size() * RECORD);
                }
            }
        }
        shares[t].frames.resize(ZSTD_compressBound(shares[t].slots.size()) + shares[t].lengths.size() * 64);
    }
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
            share.frameLengths.push_back(ZSTD_isError(n) != 0 ? 0 : n);
            in += length;
            out += share.frameLengths.back();
        }
        ZSTD_freeCCtx(cctx);
    });
    double decompress = timed([&](Share &share) {
        ZSTD_DCtx *dctx = ZSTD_createDCtx();
        std::vector<char> plain(args.slot);
        size_t at = 0;
        for (size_t length : share.frameLengths) {
            (void)ZSTD_decompressDCtx(dctx, plain.data(), plain.size(), &share.frames[at], length);
            at += length;
        }
        ZSTD_freeDCtx(dctx);
    });
    const double mb = static_cast<double>(args.records * RECORD * threads) / MB;
    return {mb / compress, mb / decompress};
}

}  // namespace

void ShuffleRows(PathRun &run)
{
    const Options &options = run.options;
    const std::vector<Worker> &workers = run.workers;
    const Worker &worker = workers.front();
    const Worker *other = workers.size() > 1 ? &workers[1] : nullptr;
    std::vector<PathRow> &rows = run.rows;
    const size_t base = rows.size();
    for (uint32_t procs : options.procs) {
        std::string n = std::to_string(procs);
        const std::string ours = "ours: RPC " + worker.transports + ", data in the pool; file: local disk";
        rows.push_back({{"map write, " + n + " map proc(s), hash", "MB/s", {}, {}, {}, ">= 1.0"}, ours});
        rows.push_back({{"reduce read, same node, " + n + " proc(s)", "MB/s", {}, {}, {}, ">= 2.0"}, ours});
        rows.push_back({{"map write, " + n + " proc(s) vs zstd -1 alone", "MB/s", {}, {}, {}, ">= 0.85"},
                        "zstd: in process, " + n + " thread(s)"});
        rows.push_back({{"reduce read, " + n + " proc(s) vs zstd -d alone", "MB/s", {}, {}, {}, ">= 0.8"},
                        "zstd: in process, " + n + " thread(s)"});
        if (other != nullptr) {
            rows.push_back({{"reduce read, other node, " + n + " proc(s), stored MB", "MB/s", {}, {}, {}, ">= 0.8"},
                            "ours: " + other->transports + " <- " + worker.transports + "; perftest: ?"});
        }
    }
    const size_t perCount = other != nullptr ? 5 : 4;
    const uint64_t total = options.mib << 20;
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("round %d of %d\n", round + 1, options.rounds);
        std::fflush(stdout);
        bool oursFirst = round % 2 == 0;
        for (size_t k = 0; k < options.procs.size(); ++k) {
            uint32_t procs = options.procs[k];
            RoleArgs args;
            args.shuffle = ++run.shuffle;
            args.scratch = options.dir + "/bench/scratch";
            args.files = options.dir + "/bench/files/" + std::to_string(args.shuffle);
            args.records = total / RECORD / procs;
            args.partitions = options.partitions;
            args.slot = options.slotKib << 10;
            std::error_code ec;
            std::filesystem::create_directories(args.files, ec);
            const double mb = static_cast<double>(args.records * RECORD * procs) / MB;
            std::vector<RoleResult> mapOurs;
            std::vector<RoleResult> mapFile;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == oursFirst) {
                    mapOurs = RunRow(run, worker, "map-ours", args, procs);
                } else {
                    mapFile = RunRow(run, worker, "map-file", args, procs);
                }
            }
            DropPages(args.files);
            if (!mapOurs.empty() && RunRow(run, worker, "stage-done", args, 1).empty()) {
                mapOurs.clear();
            }
            std::vector<RoleResult> readOurs;
            std::vector<RoleResult> readFile;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == oursFirst) {
                    readOurs = mapOurs.empty() ? readOurs : RunRow(run, worker, "read-ours", args, procs);
                } else {
                    readFile = mapFile.empty() ? readFile : RunRow(run, worker, "read-file", args, procs);
                }
            }
            auto rate = [&](const std::vector<RoleResult> &r) { return r.empty() ? 0.0 : mb / Seconds(r); };
            auto zstd = ZstdAlone(args, procs);
            Add(rows[base + perCount * k].row, rate(mapOurs), rate(mapFile));
            Add(rows[base + perCount * k + 1].row, rate(readOurs), rate(readFile));
            Add(rows[base + perCount * k + 2].row, rate(mapOurs), zstd.first);
            Add(rows[base + perCount * k + 3].row, rate(readOurs), zstd.second);
            // Every record back once, on both sides.
            const uint64_t written = Sum(mapFile.empty() ? mapOurs : mapFile, &RoleResult::sum);
            const uint64_t count = args.records * procs;
            run.lost += CheckRead("ours", readOurs, written, count) ? 0 : 1;
            run.lost += CheckRead("file", readFile, written, count) ? 0 : 1;
            if (other != nullptr) {
                // A reducer on the other worker fetches the blobs over the veths, against
                // perftest moving as many bytes between the same namespaces.
                std::vector<RoleResult> remote;
                if (!mapOurs.empty()) {
                    remote = RunRow(run, *other, "read-ours", args, procs);
                }
                run.lost += CheckRead("ours on the other node", remote, written, count) ? 0 : 1;
                double oursRate = 0;
                double perftestRate = 0;
                uint64_t blobs = Sum(remote, &RoleResult::blobs);
                if (!remote.empty() && blobs != 0) {
                    uint64_t stored = Sum(remote, &RoleResult::compressed);
                    oursRate = static_cast<double>(stored) / MB / Seconds(remote);
                    PerftestSide server{worker.prefix, worker.address};
                    PerftestSide client{other->prefix, ""};
                    // As many in flight as a reducer's copies: one per receive blob.
                    auto perftest = RunPerftestBetween(server, client, "tag_bw", stored / blobs, blobs,
                                                       {"-O", std::to_string(procs * COPIES_IN_FLIGHT)});
                    perftestRate = perftest.MBps();
                    rows[base + perCount * k + 4].transports =
                        "ours: " + other->transports + " <- " + worker.transports +
                        "; perftest: " + perftest.clientTransport + " <- " + perftest.serverTransport;
                }
                Add(rows[base + perCount * k + 4].row, oursRate, perftestRate);
            }
            RunRow(run, worker, "clean", args, 1);
            std::filesystem::remove_all(args.files, ec);
        }
    }
}

}  // namespace ryx::bench::shuffle
