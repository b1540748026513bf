// The shuffle client's codec and per-call costs, each against a baseline
// measured in the same run:
//  - CompressHashBlob and Decompress of whole local blobs against
//    `zstd -b1 -i3 -B<slot size>` on a file of the same bytes (MB/s);
//  - one commit's set-up (Compressor::Initialize + CompressHashBlob of
//    256 KiB) against ZSTD_compressCCtx with one kept context;
//  - a ready-path BmMmap over the stand-in libmemclient against a direct
//    BM_MapSec call; IndexCache::GetBlobInfo on 8 threads against 1.
// The data is a fixed corpus of text and ELF files of the system.
#include <dlfcn.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quarn/sdk/big_memory/base/base_api_bm.h"
#include "quarn/sdk/shuffle/base/blob_compressor.h"
#include "quarn/sdk/shuffle/base/hash_blob_fixture.h"
#include "shuffle_codec/codec_baseline.h"
#include "support/bench_common.h"
#include "support/fake_memclient.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_ryx_home.h"
#include "support/bench_args.h"

namespace {

using Clock = std::chrono::steady_clock;
using ryx::bench::Row;
using ryx::common::MakeRef;
using ryx::common::Ref;

// Elapsed time since a steady_clock point in seconds. A steady clock cannot jump, so wall-clock
// changes during a run cannot bend the rates.
double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Full slots of the corpus: every slot holds width bytes.
ryx::test::HashBlob FullBlob(uint32_t partitions, uint32_t width, const std::string &corpus)
{
    // Slot i holds corpus bytes [i·width, (i+1)·width). The largest shape, 200 × 1 MiB, ends at
    // 200 MiB, inside the 210 MiB corpus that main builds, so no slot comes up short.
    std::vector<std::string> slots(partitions);
    for (uint32_t i = 0; i < partitions; ++i) {
        slots[i] = corpus.substr(static_cast<size_t>(i) * width, width);
    }
    // The sum is taken in 64 bits before the cast. For example, 200 slots of 64 KiB give 131072 +
    // 13107200 + 1600 = 13239872 bytes, with the data starting at 2·width.
    uint64_t capacity = 2ULL * width + uint64_t{partitions} * width + 8ULL * partitions;
    return ryx::test::HashBlob(static_cast<uint32_t>(capacity), 2 * width, slots);
}

void CodecRows(uint32_t partitions, uint32_t width, const std::string &corpus)
{
    // Built once per shape and copied every round. CompressHashBlob works on the copy's bytes, and
    // Decompress later reads the same bytes, so every round must start from uncompressed data.
    ryx::test::HashBlob pristine = FullBlob(partitions, width, corpus);
    // Only the slot payload, partitions × width, counts toward both rates. The 2·width lead-in and
    // the 8 bytes per partition are left out, matching the bytes zstd gets.
    double mb = static_cast<double>(partitions) * width / ryx::bench::MB;
    std::string name = "P=" + std::to_string(partitions) + " slots " + std::to_string(width / 1024) + " KiB";
    // Measured once per shape on exactly the payload bytes, with zstd's block set to the slot
    // width. The same pair is then reused as the base in every round.
    auto base =
        ryx::bench::ZstdBaseline(RYX_ZSTD_PROGRAM, corpus.substr(0, static_cast<size_t>(partitions) * width), width);
    Row compress{name + ": compress", "MB/s", {}, {}, {}, "report"};
    Row decompress{name + ": decompress", "MB/s", {}, {}, {}, "report"};
    for (int round = 0; round < 3; ++round) {
        ryx::test::HashBlob blob = pristine;
        // The compressor is given an empty IndexCache reference. A new one is made each round, so
        // no context carries over between rounds.
        auto compressor = MakeRef<ryx::quarn::BlobCompressor>(Ref<ryx::quarn::IndexCache>());
        std::string codec = "zstd";
        (void)compressor->Initialize(codec);
        uint32_t total = 0;
        auto start = Clock::now();
        // Only CompressHashBlob is timed, not the blob copy or the compressor set-up. On failure
        // the shape returns without printing either row.
        if (compressor->CompressHashBlob(blob.bytes.data(), blob.capacity, partitions, blob.dataOffset, total) != 0) {
            std::printf("%s: compression refused\n", name.c_str());
            return;
        }
        compress.ours.push_back(mb / Seconds(start));
        compress.base.push_back(base.first);
        // A zstd output that could not be parsed leaves base.first at 0, and this division then
        // yields infinity.
        compress.ratio.push_back(compress.ours.back() / base.first);

        Ref<ryx::quarn::ShuffleBlob> src = MakeRef<ryx::quarn::ShuffleBlob>();
        src->mAddress = blob.bytes.data();
        // The source blob's size is the compressed total plus 8 bytes per partition, the same
        // per-partition amount FullBlob adds to the capacity.
        src->SetBlobSize(total + 8 * (partitions));
        src->SetTotalSize(blob.capacity);
        // Sized to the raw payload, since decompression should restore every slot's width bytes.
        std::vector<char> receive(static_cast<size_t>(partitions) * width);
        Ref<ryx::quarn::ShuffleBlob> dst = MakeRef<ryx::quarn::ShuffleBlob>();
        dst->mAddress = receive.data();
        dst->SetTotalSize(static_cast<uint32_t>(receive.size()));
        // The cursor starts at the blob's first byte. needed and consumed are outputs that
        // Decompress fills and that are not read here.
        char *cursor = blob.bytes.data();
        uint32_t needed = 0;
        uint32_t consumed = 0;
        start = Clock::now();
        if (compressor->Decompress(src, dst, cursor, needed, consumed) != 0) {
            std::printf("%s: decompression failed\n", name.c_str());
            return;
        }
        decompress.ours.push_back(mb / Seconds(start));
        decompress.base.push_back(base.second);
        decompress.ratio.push_back(decompress.ours.back() / base.second);
    }
    // Each row prints once, holding all three rounds.
    ryx::bench::PrintRow(compress);
    ryx::bench::PrintRow(decompress);
}

void CommitSetUpRow(const std::string &corpus)
{
    // 4 slots of 64 KiB give the 256 KiB in the row's name.
    constexpr uint32_t PARTITIONS = 4;
    constexpr uint32_t WIDTH = 64 * 1024;
    ryx::test::HashBlob pristine = FullBlob(PARTITIONS, WIDTH, corpus);
    Row row{"commit set-up + 256 KiB", "us", {}, {}, {}, "report"};
    // One libzstd context serves every baseline commit, so the baseline leaves out the per-commit
    // set-up that the first loop pays through a new BlobCompressor and Initialize.
    ZSTD_CCtx *kept = ZSTD_createCCtx();
    // Worst-case output for a single slot; each call overwrites it.
    std::vector<char> out(ZSTD_compressBound(WIDTH));
    for (int round = 0; round < 5; ++round) {
        constexpr int COMMITS = 50;
        auto start = Clock::now();
        for (int i = 0; i < COMMITS; ++i) {
            ryx::test::HashBlob blob = pristine;
            auto compressor = MakeRef<ryx::quarn::BlobCompressor>(Ref<ryx::quarn::IndexCache>());
            std::string codec = "zstd";
            (void)compressor->Initialize(codec);
            uint32_t total = 0;
            (void)compressor->CompressHashBlob(blob.bytes.data(), blob.capacity, PARTITIONS, blob.dataOffset, total);
        }
        // Mean microseconds per commit. For example, 0.01 s over 50 commits gives 200 us.
        double ours = Seconds(start) * 1e6 / COMMITS;
        start = Clock::now();
        for (int i = 0; i < COMMITS; ++i) {
            ryx::test::HashBlob blob = pristine;  // the same copy as above
            for (uint32_t p = 0; p < PARTITIONS; ++p) {
                (void)ZSTD_compressCCtx(kept, out.data(), out.size(), pristine.slots[p].data(), WIDTH, 1);
            }
        }
        double base = Seconds(start) * 1e6 / COMMITS;
        row.ours.push_back(ours);
        row.base.push_back(base);
        row.ratio.push_back(ours / base);
    }
    // Freed only after all five rounds have used it.
    ZSTD_freeCCtx(kept);
    ryx::bench::PrintRow(row);
}

void MmapRow()
{
    ryx::test::TestRyxHome home;
    home.Export();
    std::string dir = home.Path() + "/quarn/24.0.0/linux-x86_64/lib/mf";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(RYX_FAKE_MEMCLIENT_FULL, dir + "/libmemclient.so");
    FakeMemclientControl()->record = false;
    if (BmInitialize(home.Path().c_str(), 0) != 0) {
        std::printf("BmMmap: the stand-in did not load\n");
        return;
    }
    void *lib = dlopen((dir + "/libmemclient.so").c_str(), RTLD_NOW);
    auto direct = reinterpret_cast<decltype(&BM_MapSec)>(dlsym(lib, "BM_MapSec"));
    const std::string id(60, 'B');
    const std::string ns = "app_1";
    const std::string token(32, 't');
    Row row{"BmMmap ready path", "ns/call", {}, {}, {}, "report"};
    // Rates are ns/call = seconds × 1e9 / 200000. For example, 0.02 s gives 100 ns.
    constexpr int CALLS = 200000;
    for (int round = 0; round < 5; ++round) {
        void *address = nullptr;
        auto start = Clock::now();
        for (int i = 0; i < CALLS; ++i) {
            (void)BmMmap(id.c_str(), 3, 1, &address, ns.c_str(), token.c_str());
        }
        double ours = Seconds(start) * 1e9 / CALLS;
        // The same id, namespace and token strings are packed into one BmInfo, so the direct call
        // gets what BmMmap receives as separate strings.
        BmInfo handle{const_cast<char *>(id.c_str()), const_cast<char *>(ns.c_str()),
                      const_cast<char *>(token.c_str())};
        start = Clock::now();
        for (int i = 0; i < CALLS; ++i) {
            (void)direct(&handle, 3, 1, &address);
        }
        double base = Seconds(start) * 1e9 / CALLS;
        row.ours.push_back(ours);
        row.base.push_back(base);
        row.ratio.push_back(ours / base);
    }
    ryx::bench::PrintRow(row);
    dlclose(lib);
    (void)BmUninitialize();
}

void IndexCacheRow()
{
    // Ids 0 to 4095 are inserted with the same 60-byte id, size and HASH kind.
    ryx::quarn::IndexCache cache;
    for (uint64_t id = 0; id < 4096; ++id) {
        (void)cache.InsertBlobRecord(id, std::string(60, 'B'), 4096, ryx::quarn::HASH);
    }
    constexpr int LOOKUPS = 200000;
    // Each worker does LOOKUPS look-ups. Thread start and join fall inside the timed span.
    auto rate = [&](int threads) {
        std::vector<std::thread> workers;
        std::atomic<uint64_t> found{0};
        auto start = Clock::now();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                uint64_t hits = 0;
                for (int i = 0; i < LOOKUPS; ++i) {
                    // The key (i·7 + t) mod 4096 starts each thread at its own offset. For
                    // example, t = 1 and i = 600 give 4201 mod 4096 = 105. i·7 peaks near 1.4
                    // million, well inside int.
                    hits += cache.GetBlobInfo(static_cast<uint64_t>(i * 7 + t) % 4096) != nullptr ? 1 : 0;
                }
                // Hits are counted locally and added once, so the atomic is not touched on every
                // look-up.
                found += hits;
            });
        }
        for (auto &worker : workers) {
            worker.join();
        }
        // Each thread does all LOOKUPS at once, so this is the per-thread rate. For example,
        // 200000 look-ups in 0.02 s give 10 M/s.
        return LOOKUPS / Seconds(start) / 1e6;  // million look-ups per second per thread
    };
    Row row{"GetBlobInfo per thread, 8 threads vs 1", "M/s", {}, {}, {}, "report"};
    for (int round = 0; round < 5; ++round) {
        double eight = rate(8);
        double one = rate(1);
        row.ours.push_back(eight);
        row.base.push_back(one);
        // Contention shows as a ratio below 1, meaning eight threads each look up slower than one
        // alone.
        row.ratio.push_back(eight / one);
    }
    ryx::bench::PrintRow(row);
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("shuffle_codec",
                                  "The shuffle client's codec path against the zstd program and libzstd, and "
                                  "the\nwrapper's ready path over the stand-in libmemclient.");
    usage.NoArguments(argc, argv);
    // 210 MiB covers the largest shape, 200 × 1 MiB = 200 MiB. The 2000 × 4 KiB shape uses only
    // about 7.8 MiB.
    std::string corpus = ryx::bench::Corpus(210U << 20);
    ryx::bench::PrintHeader("shuffle codec: ours against zstd -b1 -i3 and direct calls, same run");
    CodecRows(200, 64 * 1024, corpus);
    CodecRows(200, 1024 * 1024, corpus);
    CodecRows(2000, 4 * 1024, corpus);
    CommitSetUpRow(corpus);
    // These last two rows do not use the corpus.
    MmapRow();
    IndexCacheRow();
    return 0;
}
