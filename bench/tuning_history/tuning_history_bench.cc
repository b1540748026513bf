// The tuning history against minimal baselines measured in the same run:
// CSV saves against the same text written with one std::ofstream flushed
// after every line; CSV loads against std::getline plus SplitStr over the
// same files; key-value saves and loads against Put of the same entries and
// a plain prefix iteration; table widening with a new key every 100 records
// against fixed keys. Each pair is named X/ours and X/baseline; with
// --rounds=N (3) the set runs N times and the median of the per-round rate
// ratios is printed, then the peak RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/kv_store/kv_store.h"
#include "common/util/configuration.h"
#include "common/util/functions.h"
#include "support/gbench_rounds.h"
#include "tuning/meta/history/csv_persist_handler.h"
#include "tuning/meta/history/kv_persist_handler.h"

using namespace ryx::tuning;
using ryx::common::Ref;

namespace {

// Temporary directory made by mkdtemp in main; RYX_HOME points at it, and main removes it and
// everything under it at the end.
std::string gHome;
// The history root under gHome, the same place the configuration written in main names as the
// persist path, so every CSV and key-value file of the run lands here.
std::string gRoot;
constexpr int METRIC_COLUMNS = 20;

// Builds one record with METRIC_COLUMNS metrics named "m<k+keyOffset>" with values i*31+k; for
// example, i=2 with keyOffset 3 gives m3="62" through m22="81". One string field cycles through
// "s0" to "s49" by i%50.
Ref<TuningMetrics> Record(int i, const std::string &queryIdent, int keyOffset = 0)
{
    Ref<TuningMetrics> record(new TuningMetrics());
    auto &info = record->mMetricsInfo;
    info = TuningMetricsInfo{"bench", "app", queryIdent, "20261214120000", "shuffle", "s" + std::to_string(i % 50), {}};
    for (int k = 0; k < METRIC_COLUMNS; ++k) {
        info.metrics["m" + std::to_string(k + keyOffset)] = std::to_string(i * 31 + k);
    }
    return record;
}

// Puts rows records, numbered from 0, into the runtime list under info.BuildKey(), the same key
// the save benchmark reads them back from.
Ref<HistoryCache> CacheWith(const TuningCommonInfo &info, int rows)
{
    Ref<HistoryCache> cache(new HistoryCache());
    cache->Initialize();
    auto &list = cache->mRuntimeMetrics[info.BuildKey()];
    for (int i = 0; i < rows; ++i) {
        list.push_back(Record(i, info.queryIdent));
    }
    return cache;
}

// Everything before ResumeTiming runs untimed in each iteration: the directory is emptied, a fresh
// cache and handler are built, and the CSV lines are copied out. Only the handler's save or the
// stream loop is measured.
void CsvSave(benchmark::State &state, bool ours)
{
    int rows = static_cast<int>(state.range(0));
    TuningCommonInfo info{"bench", "app", "save" + std::to_string(rows)};
    std::string dir = gRoot + "/bench";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        auto cache = CacheWith(info, rows);
        // The same lines, made ready before the clock runs.
        cache->mTableCache->AddRecords(cache->mRuntimeMetrics[info.BuildKey()]);
        auto columns = cache->mTableCache->CopyColumns();
        auto lines = cache->mTableCache->CopyRows();
        cache->mTableCache->Clear();
        Ref<CsvPersistHandler> handler(new CsvPersistHandler());
        handler->Initialize();
        std::map<std::string, std::string> result;
        // SaveHistoryRecords below is given only info, so this call is where the handler receives
        // the cache it saves.
        handler->LoadHistoryRecords(info, cache, result);
        state.ResumeTiming();
        if (ours) {
            handler->SaveHistoryRecords(info);
        } else {
            std::ofstream out(dir + "/baseline.csv", std::ios::trunc);
            // The column row goes first, so the baseline writes rows+1 lines; this insert runs
            // inside the timed region and counts toward the baseline.
            lines.insert(lines.begin(), columns);
            for (const auto &values : lines) {
                for (size_t v = 0; v < values.size(); ++v) {
                    out << (v == 0 ? "" : ",") << values[v];
                }
                out << '\n';
                out.flush();
            }
        }
    }
    // Counts data rows only; the header line written by either side is not an item.
    state.SetItemsProcessed(state.iterations() * rows);
}

// In a field of their own: the save benchmark empties its directory.
void WriteLoadFiles()
{
    TuningCommonInfo info{"benchload", "app", "load"};
    for (int file = 0; file < 2; ++file) {
        auto cache = CacheWith(info, 100000);
        Ref<CsvPersistHandler> handler(new CsvPersistHandler());
        handler->Initialize();
        std::map<std::string, std::string> result;
        // The load uses query ident "none" while the save uses "load", so the cache's 100000 rows
        // are the ones saved.
        handler->LoadHistoryRecords(TuningCommonInfo{"benchload", "app", "none"}, cache, result);
        handler->SaveHistoryRecords(info);
        std::filesystem::rename(gRoot + "/benchload/load_1.csv",
                                gRoot + "/benchload/load_" + std::to_string(file + 1) + ".tmp");
    }
    for (int file = 1; file <= 2; ++file) {
        std::filesystem::rename(gRoot + "/benchload/load_" + std::to_string(file) + ".tmp",
                                gRoot + "/benchload/load_" + std::to_string(file) + ".csv");
    }
}

// Each iteration of ours builds a new cache and handler, loads the "load" history from both files,
// and counts the records of every list. The baseline only splits the same two files line by line.
void CsvLoad(benchmark::State &state, bool ours)
{
    TuningCommonInfo info{"benchload", "app", "load"};
    size_t records = 0;
    for (auto _ : state) {
        if (ours) {
            Ref<HistoryCache> cache(new HistoryCache());
            cache->Initialize();
            Ref<CsvPersistHandler> handler(new CsvPersistHandler());
            handler->Initialize();
            std::map<std::string, std::string> result;
            handler->LoadHistoryRecords(info, cache, result);
            records = 0;
            for (const auto &[ident, list] : cache->GetQueryHistory("load")->mMetrics) {
                records += list.size();
            }
        } else {
            records = 0;
            for (int file = 1; file <= 2; ++file) {
                std::ifstream in(gRoot + "/benchload/load_" + std::to_string(file) + ".csv");
                std::string line;
                std::vector<std::string> row;
                while (std::getline(in, line)) {
                    row.clear();
                    ryx::common::SplitStr(line, ",", row);
                    // Header lines also count here, so the baseline reaches 200002 while items
                    // processed stays at 200000.
                    records += row.empty() ? 0 : 1;
                }
            }
        }
        benchmark::DoNotOptimize(records);
    }
    // 200000 is the two files of 100000 records written by WriteLoadFiles.
    state.SetItemsProcessed(state.iterations() * 200000);
}

void KvSaveLoad(benchmark::State &state, bool ours)
{
    const int rows = 10000;
    // A new query ident per iteration (kv0, kv1, ...) keeps one iteration's entries apart from
    // those left in the store by earlier ones.
    int round = 0;
    for (auto _ : state) {
        TuningCommonInfo info{"bench", "app", "kv" + std::to_string(round++)};
        auto cache = CacheWith(info, rows);
        if (ours) {
            Ref<KvPersistHandler> handler(new KvPersistHandler());
            handler->Initialize();
            std::map<std::string, std::string> result;
            handler->LoadHistoryRecords(TuningCommonInfo{"bench", "app", "nothing"}, cache, result);
            handler->SaveHistoryRecords(info);
            Ref<HistoryCache> back(new HistoryCache());
            back->Initialize();
            handler->LoadHistoryRecords(info, back, result);
        } else {
            Ref<ryx::common::KvStore> store;
            // The store is created on the same path every iteration and keeps earlier rounds'
            // keys. The trailing underscore of the prefix below keeps "kv1" from also matching
            // "kv10".
            ryx::common::KvStore::Create(store, gRoot + "/kv_baseline");
            auto &list = cache->mRuntimeMetrics[info.BuildKey()];
            for (size_t n = 0; n < list.size(); ++n) {
                list[n]->Serialize();
                std::string value(reinterpret_cast<const char *>(list[n]->SerializedData()),
                                  list[n]->SerializedDataSize());
                store->Put(
                    "Record_" + info.queryIdent + "_" + list[n]->mMetricsInfo.metricsIdent + "_" + std::to_string(n),
                    value + "_" + std::to_string(value.size()));
            }
            std::vector<std::string> keys;
            std::vector<std::string> values;
            store->GetByPrefix("Record_" + info.queryIdent + "_", keys, values);
            benchmark::DoNotOptimize(values.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

// The records are built once, outside the timed loop. With ours, keyOffset i/100 shifts a block's
// keys by one, so records 0..99 use m0..m19 and record 9999 uses m99..m118: one new key per 100
// records, 119 in all. The baseline keeps m0..m19.
void TableWidening(benchmark::State &state, bool ours)
{
    const int rows = 10000;
    std::vector<Ref<TuningMetrics>> records;
    for (int i = 0; i < rows; ++i) {
        records.push_back(Record(i, "w", ours ? i / 100 : 0));
    }
    for (auto _ : state) {
        Ref<MetricsTable> table(new MetricsTable());
        for (const auto &record : records) {
            // Records go in one at a time, so the table can widen at each block boundary rather
            // than once.
            table->AddRecords({record});
        }
        benchmark::DoNotOptimize(table->RecordCount());
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

void Register()
{
    // Both sides of CsvSave run at 10000 and at 100000 rows; the arg becomes part of the benchmark
    // name.
    for (int rows : {10000, 100000}) {
        benchmark::RegisterBenchmark("CsvSave/ours", CsvSave, true)->Arg(rows)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("CsvSave/baseline", CsvSave, false)->Arg(rows)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("CsvLoad/ours", CsvLoad, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CsvLoad/baseline", CsvLoad, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("KvSaveLoad/ours", KvSaveLoad, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("KvSaveLoad/baseline", KvSaveLoad, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TableWidening/ours", TableWidening, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TableWidening/baseline", TableWidening, false)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("tuning_history [--rounds=N] [Google Benchmark options]",
                                  "CSV and key-value saves and loads of the tuning history against plain streams\nand "
                                  "store calls; N rounds (default 3).");
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    ryx::bench::InitGbench(argc, argv, usage);
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then holds the created directory's
    // name.
    char tmpl[] = "/tmp/tuning_history_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    gHome = tmpl;
    gRoot = gHome + "/history";
    std::filesystem::create_directories(gRoot);
    // Set before the configuration is loaded, so the ${RYX_HOME} in the persist path can name the
    // temporary directory.
    setenv("RYX_HOME", gHome.c_str(), 1);
    setenv("RYX_VERSION", "24.0.0", 1);
    setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before GetInstance reads it.
    std::ofstream(gHome + "/ryx.conf") << "ryx.tuning.history.persist.path = ${RYX_HOME}/history\n";
    if (ryx::common::Configuration::GetInstance(gHome + "/ryx.conf") == nullptr) {
        fprintf(stderr, "cannot load the configuration\n");
        return 1;
    }
    // The load files are written once, before any benchmark runs; CsvSave only empties
    // gRoot/bench, so they stay in place.
    WriteLoadFiles();
    Register();
    ryx::bench::RoundRatios reporter(
        [](const std::string &name) {
            // Pairs a name with its baseline by swapping "/ours" while keeping the suffix:
            // "CsvSave/ours/10000" becomes "CsvSave/baseline/10000". A name without "/ours" maps
            // to an empty string.
            size_t at = name.find("/ours");
            return at == std::string::npos ? std::string() : name.substr(0, at) + "/baseline" + name.substr(at + 5);
        },
        false);
    ryx::bench::RunRounds(reporter, rounds);
    struct rusage resources {};
    getrusage(RUSAGE_SELF, &resources);
    // On Linux, ru_maxrss is the peak resident size in kilobytes over all rounds.
    printf("peak RSS: %ld KiB\n", resources.ru_maxrss);
    std::filesystem::remove_all(gHome);
    return 0;
}
