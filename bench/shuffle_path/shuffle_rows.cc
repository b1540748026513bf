// The shuffle rows: map write in hash mode and reduce read on the same node
// (and, with a second worker, from the other node), each against the
// engine's file shuffle on the same records and against zstd alone.
#include "shuffle_path/path_run.h"
#include "shuffle_path/records.h"

namespace ryx::bench::shuffle {

namespace {

// The copies a reducer of another node has in flight (its receive blobs).
constexpr uint32_t COPIES_IN_FLIGHT = 3;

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
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("round %d of %d\n", round + 1, options.rounds);
        std::fflush(stdout);
        bool oursFirst = round % 2 == 0;
        for (size_t k = 0; k < options.procs.size(); ++k) {
            uint32_t procs = options.procs[k];
            RoleArgs args = NextShuffle(run, procs);
            StageResults stages = RunStages(run, worker, args, procs, oursFirst, "");
            auto rate = [&](const std::vector<RoleResult> &r) { return RecordRate(args, procs, r); };
            auto zstd = ZstdAlone(args, procs, false);
            Add(rows[base + perCount * k].row, rate(stages.mapOurs), rate(stages.mapFile));
            Add(rows[base + perCount * k + 1].row, rate(stages.readOurs), rate(stages.readFile));
            Add(rows[base + perCount * k + 2].row, rate(stages.mapOurs), zstd.first);
            Add(rows[base + perCount * k + 3].row, rate(stages.readOurs), zstd.second);
            const uint64_t written = CheckStages(run, stages, args, procs, "");
            const uint64_t count = args.records * procs;
            if (other != nullptr) {
                // A reducer on the other worker fetches the blobs over the veths, against
                // perftest moving as many bytes between the same namespaces.
                std::vector<RoleResult> remote;
                if (!stages.mapOurs.empty()) {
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
            EndShuffle(run, worker, args);
        }
    }
}

}  // namespace ryx::bench::shuffle
