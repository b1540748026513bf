// The metadata manager's hot paths against minimal baselines measured in the
// same run: blob registration against one LevelDB batch of the same pairs on
// a database opened with the store's options, a marking listing against a raw
// iterator copying the same values, and claiming against the same bit tests
// over a plain vector. Each pair is named X/ours and X/baseline and runs back
// to back; with --rounds=N (3) the set runs N times and the median of the
// per-round rate ratios is printed at the end.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/util/configuration.h"
#include "quarn/meta/shuffle_meta_manager_factory.h"
#include "support/gbench_rounds.h"

using namespace ryx::common;
using namespace ryx::quarn;

namespace {

// Pairs written per timed iteration of the update pair.
constexpr uint32_t BATCH = 1000;
// Blobs written into one bag and then listed by every iteration of the listing pair.
constexpr uint32_t LISTED = 10000;
// Indexes claimed per call in the claiming pair.
constexpr uint32_t CLAIMED = 10000;
// Name of the bag batch the listing pair creates; its partition 0 is PREFIX plus "_0".
const std::string PREFIX = "Spark_app_17_1_1";

// Temporary directory made in main. It holds the configuration, every manager's store and every
// raw database, and is removed at exit.
std::string gDir;
// Counter that gives each manager and raw database a new name, so no run reopens a store that an
// earlier run filled.
int gRun = 0;

// Builds a 12-byte key: the bag word, then the blob id, both big-endian, so LevelDB's bytewise
// order sorts by bag and then by id. Key(65568, 1) is 00 01 00 20 followed by seven zero bytes and
// 01.
std::string Key(uint32_t bagWord, uint64_t blobId)
{
    std::string key;
    for (int shift = 24; shift >= 0; shift -= 8) {
        key.push_back(static_cast<char>(bagWord >> shift));
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        key.push_back(static_cast<char>(blobId >> shift));
    }
    return key;
}

// Builds a zeroed record of ShuffleBlob::SERIALIZED_SIZE bytes. It holds the offset 8 in its first
// four bytes (host order), the blob id at bytes 8 to 15, and "bm-" with 16 hex digits of the id
// from byte 35.
std::string Record(uint64_t blobId)
{
    std::string value(ShuffleBlob::SERIALIZED_SIZE, '\0');
    uint32_t offset = 8;
    std::memcpy(&value[0], &offset, sizeof(offset));
    std::memcpy(&value[offset], &blobId, sizeof(blobId));
    std::snprintf(&value[offset + 27], 64, "bm-%016llx", static_cast<unsigned long long>(blobId));
    return value;
}

// The factory is shared by all benchmarks. Each manager gets a new app id and is dropped from the
// factory at once, so only the returned reference keeps it. Any failure ends the process.
Ref<ShuffleMetadataManager> NewManager()
{
    static Ref<ShuffleMetaManagerFactory> factory(new ShuffleMetaManagerFactory());
    Ref<ShuffleMetadataManager> manager;
    std::string appId = "app" + std::to_string(++gRun);
    if (factory->GetOrCreateManager(appId, gDir, "127.0.0.1:3892", {}, manager) != 0) {
        std::fprintf(stderr, "cannot create a manager\n");
        std::exit(1);
    }
    factory->EraseManager(appId);
    return manager;
}

// Opens a raw database whose write buffer and file size come from the same configuration keys,
// each 0 when the key is absent.
leveldb::DB *OpenRaw(const std::string &path)
{
    auto conf = Configuration::GetInstance();
    leveldb::Options options;
    options.create_if_missing = true;
    options.paranoid_checks = true;
    options.write_buffer_size = static_cast<size_t>(conf->GetInt("ryx.kv.levelDB.write_buffer_size", 0));
    options.max_file_size = static_cast<size_t>(conf->GetInt("ryx.kv.levelDB.max_file_size", 0));
    leveldb::DB *db = nullptr;
    leveldb::DB::Open(options, path, &db);
    return db;
}

// Only the write is timed: the 1000 keys and records are built with timing paused.
void BatchUpdate(benchmark::State &state, bool ours)
{
    Ref<ShuffleMetadataManager> manager;
    std::unique_ptr<leveldb::DB> raw;
    if (ours) {
        manager = NewManager();
    } else {
        std::string path = gDir + "/raw-put-" + std::to_string(++gRun);
        raw.reset(OpenRaw(path));
    }
    std::vector<std::string> keys;
    std::vector<std::string> records;
    uint64_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        keys.clear();
        records.clear();
        for (uint32_t i = 0; i < BATCH; ++i, ++next) {
            // Keys go to bag word 65536 + 32 with ever-rising ids, so every iteration adds keys
            // not yet in the store.
            keys.push_back(Key(65536 + 32, next));
            records.push_back(Record(next));
        }
        state.ResumeTiming();
        if (ours) {
            Ref<ShuffleBlobStateIndexList> reply(new ShuffleBlobStateIndexList());
            // A failing update resets the blob-state counters through the test hook to 0, 0 and
            // TOTAL_SLOTS before the loop goes on; that reset falls inside the timed region.
            if (manager->BlobBatchUpdate(8, keys, records, reply) != 0) {
                manager->mBlobStates->SetCountersForTest(0, 0, ShuffleBlobStates::TOTAL_SLOTS);
            }
        } else {
            leveldb::WriteBatch batch;
            for (uint32_t i = 0; i < BATCH; ++i) {
                batch.Put(keys[i], records[i]);
            }
            benchmark::DoNotOptimize(raw->Write(leveldb::WriteOptions(), &batch));
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

// Setup is untimed. It creates a two-partition bag batch and lists it for stage 2, then writes
// 10,000 blobs into partition 0 in one update. The baseline gets the same pairs in a database of
// its own.
void ListMarking(benchmark::State &state, bool ours)
{
    auto manager = NewManager();
    Ref<ShuffleBagBatch> request(new ShuffleBagBatch());
    request->mPartName = PREFIX;
    request->mPartitionNum = 2;
    Ref<ShuffleBagIdEntry> entry(new ShuffleBagIdEntry());
    manager->NewBagBatch(request, entry);
    Ref<ShuffleBagInfoGetRequest> writer(new ShuffleBagInfoGetRequest());
    writer->mName = PREFIX;
    writer->mStageId = 2;
    Ref<ShuffleBagIdList> bagList(new ShuffleBagIdList());
    std::vector<std::string> cleaned;
    manager->GetBagList(writer, bagList, cleaned);
    // The bag word in the form Key expects: the start bag id times 65536 plus 2 * 16, so 327712
    // for a start id of 5; BatchUpdate's 65536 + 32 has the same form for start id 1.
    uint32_t bagWord = entry->mStartBagId * 65536u + 2 * 16u;
    std::vector<std::string> keys;
    std::vector<std::string> records;
    for (uint32_t i = 0; i < LISTED; ++i) {
        keys.push_back(Key(bagWord, i));
        records.push_back(Record(i));
    }
    Ref<ShuffleBlobStateIndexList> reply(new ShuffleBlobStateIndexList());
    manager->BlobBatchUpdate(8, keys, records, reply);
    // The four bytes of the bag word, which the raw iterator uses as its prefix.
    std::string prefix = keys[0].substr(0, 4);
    leveldb::DB *raw = nullptr;
    std::string path = gDir + "/raw-list-" + std::to_string(++gRun);
    if (!ours) {
        raw = OpenRaw(path);
        leveldb::WriteBatch batch;
        for (uint32_t i = 0; i < LISTED; ++i) {
            batch.Put(keys[i], records[i]);
        }
        raw->Write(leveldb::WriteOptions(), &batch);
    }
    for (auto _ : state) {
        if (ours) {
            Ref<ShuffleBlobListAndTaskInfo> response(new ShuffleBlobListAndTaskInfo());
            // Lists partition 0 with marking set on every iteration, over the same blobs each
            // time.
            manager->ListBlobsUnderBag(PREFIX + "_0", true, response, 1);
            benchmark::DoNotOptimize(response->mValueList.size());
        } else {
            leveldb::ReadOptions options;
            options.verify_checksums = true;
            options.fill_cache = false;
            std::vector<std::string> values;
            std::unique_ptr<leveldb::Iterator> it(raw->NewIterator(options));
            // Copies every value whose key starts with the bag word, reading with checksums on and
            // without filling the cache.
            for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
                values.push_back(it->value().ToString());
            }
            benchmark::DoNotOptimize(values.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * LISTED);
    // raw stays null on the ours side, where delete does nothing.
    delete raw;
}

void MarkAndFetch(benchmark::State &state, bool ours)
{
    auto manager = NewManager();
    std::vector<uint32_t> indexes;
    // Ten thousand indexes from MakeIndex(0, i * 7). The same indexes are claimed on every
    // iteration, and neither the manager's states nor the baseline bits are cleared between
    // iterations.
    for (uint32_t i = 0; i < CLAIMED; ++i) {
        indexes.push_back(ShuffleBlobStates::MakeIndex(0, i * 7));
    }
    std::vector<uint64_t> bits(ShuffleBlobStates::SEGMENT_BYTES / 8, 0);
    std::vector<uint8_t> answers;
    answers.reserve(CLAIMED);
    for (auto _ : state) {
        answers.clear();
        if (ours) {
            manager->MarkAndFetchBlobStates(indexes, answers);
        } else {
            for (uint32_t index : indexes) {
                // The baseline tests the bit at index >> 4 and, when it is clear, sets the bit
                // after it. It answers 1 for a claim and 0 otherwise.
                uint32_t bit = index >> 4;
                bool reading = (bits[bit >> 6] >> (bit & 63) & 1) != 0;
                if (!reading) {
                    bits[(bit + 1) >> 6] |= uint64_t{1} << ((bit + 1) & 63);
                }
                answers.push_back(reading ? 0 : 1);
            }
        }
        benchmark::DoNotOptimize(answers.data());
    }
    state.SetItemsProcessed(state.iterations() * CLAIMED);
}

void Register()
{
    // Registers ours and then baseline as X/ours and X/baseline, so each pair runs back to back
    // and the reporter can match the names.
    auto both = [](const std::string &name, auto fn) {
        for (bool ours : {true, false}) {
            benchmark::RegisterBenchmark((name + (ours ? "/ours" : "/baseline")).c_str(), fn, ours);
        }
    };
    both("BlobBatchUpdate1000", BatchUpdate);
    both("ListBlobsUnderBagMarking10000", ListMarking);
    both("MarkAndFetchBlobStates10000", MarkAndFetch);
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("metadata_store [--rounds=N] [Google Benchmark options]",
                                  "The per-application metadata manager over its LevelDB store against "
                                  "LevelDB\nbatches, iterators and bit tests; N rounds (default 3).");
    // --rounds is taken before Google Benchmark is initialised on the remaining arguments.
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    ryx::bench::InitGbench(argc, argv, usage);
    char tmpl[] = "/tmp/metadata_store_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    gDir = tmpl;
    // An empty ryx.conf is written and loaded before anything opens a store, since OpenRaw reads
    // its options from this instance.
    std::ofstream(gDir + "/ryx.conf") << "";
    if (Configuration::GetInstance(gDir + "/ryx.conf") == nullptr) {
        std::fprintf(stderr, "cannot load the default configuration\n");
        return 1;
    }
    Register();
    ryx::bench::RoundRatios reporter(
        [](const std::string &name) {
            // Maps an ours name to its baseline and keeps any suffix:
            // "MarkAndFetchBlobStates10000/ours/threads:1" becomes
            // "MarkAndFetchBlobStates10000/baseline/threads:1". Names without /ours map to an
            // empty string; 5 is the length of "/ours".
            size_t at = name.find("/ours");
            return at == std::string::npos ? std::string() : name.substr(0, at) + "/baseline" + name.substr(at + 5);
        },
        false);
    ryx::bench::RunRounds(reporter, rounds);
    std::filesystem::remove_all(gDir);
    return 0;
}
