// The sort rows: map write in sort mode (each map task sorts its records
// by partition and key) against the engine's file shuffle writer in sort
// mode and against zstd alone on the same sorted bytes, then the read back
// on the same node against the file reader.
#include "shuffle_path/path_run.h"
#include "shuffle_path/records.h"

namespace ryx::bench::shuffle {

void SortRows(PathRun &run)
{
    const Options &options = run.options;
    const Worker &worker = run.workers.front();
    const size_t base = run.rows.size();
    constexpr size_t PER_COUNT = 3;
    for (uint32_t procs : options.procs) {
        std::string n = std::to_string(procs);
        const std::string ours = "ours: RPC " + worker.transports + ", data in the pool; file: local disk";
        run.rows.push_back({{"map write, " + n + " map proc(s), sort", "MB/s", {}, {}, {}, ">= 1.0"}, ours});
        run.rows.push_back({{"map write, sort, " + n + " proc(s) vs zstd -1", "MB/s", {}, {}, {}, ">= 0.85"},
                            "zstd: in process, " + n + " thread(s)"});
        run.rows.push_back({{"reduce read, sort, same node, " + n + " proc(s)", "MB/s", {}, {}, {}, ">= 2.0"}, ours});
    }
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("sort round %d of %d\n", round + 1, options.rounds);
        std::fflush(stdout);
        for (size_t k = 0; k < options.procs.size(); ++k) {
            uint32_t procs = options.procs[k];
            RoleArgs args = NextShuffle(run, procs);
            // The blobs hold plain records: the readers take them as they are.
            args.extra = PLAIN;
            StageResults r = RunStages(run, worker, args, procs, round % 2 == 0, "sort-");
            CheckStages(run, r, args, procs, "sort ");
            auto zstd = ZstdAlone(args, procs, true);
            Add(run.rows[base + PER_COUNT * k].row, RecordRate(args, procs, r.mapOurs),
                RecordRate(args, procs, r.mapFile));
            Add(run.rows[base + PER_COUNT * k + 1].row, RecordRate(args, procs, r.mapOurs), zstd.first);
            Add(run.rows[base + PER_COUNT * k + 2].row, RecordRate(args, procs, r.readOurs),
                RecordRate(args, procs, r.readFile));
            EndShuffle(run, worker, args);
        }
    }
}

}  // namespace ryx::bench::shuffle
