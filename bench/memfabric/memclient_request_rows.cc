// Request rows of bin/memclient: attribute round trips against tag_lat, and
// reads and writes against memcpy through a mapping of the same object and
// against tag_bw, on a local-mode fabric of libmemweave.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "memclient_rows.h"
#include "memfabric/include/bm_api.h"
#include "support/temp_dir.h"

namespace ryx::bench {

namespace {

// Fixed port: the run has a network namespace of its own.
constexpr uint16_t FABRIC_PORT = 4000;
// Equal to the largest transfer size, so every size reads and writes at offset 0 within the
// object.
constexpr uint64_t OBJECT_BYTES = 64ULL << 20;
// Target bytes per throughput measurement, which Throughput turns into a call count.
constexpr uint64_t BYTES_PER_ROUND = 256ULL << 20;
const char *const TOKEN = "abcdefghijklmnopqrstuvwxyz012345";

// Pointer types come from the bm_api.h declarations through decltype, so a signature change there
// fails to compile. The dlopen handle is not kept and never closed.
struct Library {
    decltype(&BM_Init) init = nullptr;
    decltype(&BM_Exit) exit = nullptr;
    decltype(&BM_CreateNSSec) createNs = nullptr;
    decltype(&BM_AllocSec) alloc = nullptr;
    decltype(&BM_ReadSec) read = nullptr;
    decltype(&BM_WriteSec) write = nullptr;
    decltype(&BM_MapSec) map = nullptr;
    decltype(&BM_Unmap) unmap = nullptr;
    decltype(&BM_QueryResAttri) attribute = nullptr;

    bool Load(const std::string &path)
    {
        void *h = dlopen(path.c_str(), RTLD_NOW);
        if (h == nullptr) {
            return false;
        }
        init = reinterpret_cast<decltype(init)>(dlsym(h, "BM_Init"));
        exit = reinterpret_cast<decltype(exit)>(dlsym(h, "BM_Exit"));
        createNs = reinterpret_cast<decltype(createNs)>(dlsym(h, "BM_CreateNSSec"));
        alloc = reinterpret_cast<decltype(alloc)>(dlsym(h, "BM_AllocSec"));
        read = reinterpret_cast<decltype(read)>(dlsym(h, "BM_ReadSec"));
        write = reinterpret_cast<decltype(write)>(dlsym(h, "BM_WriteSec"));
        map = reinterpret_cast<decltype(map)>(dlsym(h, "BM_MapSec"));
        unmap = reinterpret_cast<decltype(unmap)>(dlsym(h, "BM_Unmap"));
        attribute = reinterpret_cast<decltype(attribute)>(dlsym(h, "BM_QueryResAttri"));
        // True only when all nine symbols resolved.
        return init && exit && createNs && alloc && read && write && map && unmap && attribute;
    }
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// MB/s of count transfers of size bytes by op (0 when one fails).
template <typename Op>
double Throughput(uint64_t size, Op op)
{
    // Call count is 256 MiB / size, clamped to 3..2000. 4 KiB gives 65536, clamped to 2000; 1 MiB
    // gives 256; 64 MiB gives 4.
    uint64_t count = std::max<uint64_t>(3, std::min<uint64_t>(2000, BYTES_PER_ROUND / size));
    auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        if (!op()) {
            return 0;
        }
    }
    // A failed op returns 0 early, which AddRound's ratio then carries as 0.
    return static_cast<double>(size * count) / MB / Seconds(start);
}

void RequestRows(const MemclientBenchEnv &env, std::vector<Row> &rows)
{
    ryx::test::TempDir home;
    mkdir((home.Path() + "/conf").c_str(), 0700);
    // Written before the fabric starts, since the host reads home/conf/mf.conf at BM_ServerInit.
    std::ofstream(home.Path() + "/conf/mf.conf") << MemclientFabricConf(FABRIC_PORT);
    ryx::test::ChildProcess host;
    Library lib;
    if (!StartMemclientFabric(env, home.Path(), host)) {
        std::printf("requests: the fabric did not start\n");
        return;
    }
    // ret is -1 when loading failed; otherwise it holds BM_Init's result.
    int ret = lib.Load(env.libTree + "/libmemclient.so") ? lib.init(home.Path().c_str(), 0) : -1;
    // ret ends up holding whichever call failed, so the message shows that call's code.
    if (ret != 0 || (ret = lib.createNs(0, "", "bench", 0, TOKEN)) != 0) {
        std::printf("requests: the client did not start (%d)\n", ret);
        return;
    }
    char id[BM_ID_BUFFER_LEN] = {0};
    BmInfo object{id, const_cast<char *>("bench"), const_cast<char *>(TOKEN)};
    if (lib.alloc(&object, OBJECT_BYTES, 0, nullptr) != 0) {
        std::printf("requests: allocation failed\n");
        return;
    }
    void *mapped = nullptr;
    // A failed map leaves haveMap false. The memcpy baselines then read 0, and those rows' ratios
    // are 0.
    bool haveMap = lib.map(&object, 0, 0, &mapped) == 0;
    // One 64 MiB buffer filled with 0x5a. It is the source of writes and the sink of reads.
    std::vector<char> buffer(OBJECT_BYTES, 0x5a);

    // Baseline is twice the p50 of a 180-byte tag_lat run.
    Row attr1{"attribute round trip, 1 thread vs 2 x tag_lat", "us", {}, {}, {}, "-"};
    // Medians beside the throughput rows' means: one slow call in a hundred
    // moves a mean far more than a median.
    Row read4k{"read 4 KiB round trip p50 vs tag_lat 336 B + tag_lat 4268 B", "us", {}, {}, {}, "-"};
    Row read4k99{"read 4 KiB round trip p99 vs the same", "us", {}, {}, {}, "-"};
    Row attr8{"attribute requests, 8 threads vs 8 / (2 x tag_lat)", "req/s", {}, {}, {}, "-"};
    // sizes and names share order. sized holds four rows per size, in the order read/memcpy,
    // read/tag_bw, write/memcpy, write/tag_bw, which the s * 4 + k indexing relies on.
    const uint64_t sizes[] = {4096, 65536, 1 << 20, 64 << 20};
    const char *names[] = {"4 KiB", "64 KiB", "1 MiB", "64 MiB"};
    std::vector<Row> sized;
    for (const char *name : names) {
        for (const char *op : {"read", "write"}) {
            sized.push_back({std::string(op) + " " + name + " vs memcpy of a mapping", "MB/s", {}, {}, {}, "-"});
            sized.push_back({std::string(op) + " " + name + " vs tag_bw", "MB/s", {}, {}, {}, "-"});
        }
    }
    for (int round = 0; round < env.rounds; ++round) {
        std::printf("requests: round %d of %d\n", round + 1, env.rounds);
        std::fflush(stdout);
        // The perftest baselines are run again each round, beside the calls they are compared
        // with.
        auto lat = RunPerftest("tag_lat", 180, 20000);
        auto one = Measure(1, 2000, [&](int) {
            uint64_t v = 0;
            (void)lib.attribute(0, &v);
        });
        AddRound(attr1, Percentile(one.us, 0.5), 2 * lat.P50Us());
        auto reqLat = RunPerftest("tag_lat", 336, 20000);
        auto bodyLat = RunPerftest("tag_lat", 4268, 20000);
        auto reads = Measure(1, 2000, [&](int) { (void)lib.read(&object, 0, 4096, buffer.data(), 0); });
        // Both the p50 and the p99 of the reads are compared with the sum of the two tag_lat p50s.
        AddRound(read4k, Percentile(reads.us, 0.5), reqLat.P50Us() + bodyLat.P50Us());
        AddRound(read4k99, Percentile(reads.us, 0.99), reqLat.P50Us() + bodyLat.P50Us());
        auto eight = Measure(8, 1000, [&](int) {
            uint64_t v = 0;
            (void)lib.attribute(0, &v);
        });
        // Rate is completed calls over wall seconds. The baseline is 8e6 / (2 x p50): a 5 us p50
        // gives 800000 req/s, and a zero p50 gives 0.
        AddRound(attr8, static_cast<double>(eight.us.size()) / eight.seconds,
                 lat.P50Us() > 0 ? 8 * 1e6 / (2 * lat.P50Us()) : 0);
        for (size_t s = 0; s < std::size(sizes); ++s) {
            uint64_t size = sizes[s];
            auto bw =
                RunPerftest("tag_bw", size, std::max<uint64_t>(10, std::min<uint64_t>(2000, (64ULL << 20) / size)));
            double read = Throughput(size, [&] { return lib.read(&object, 0, size, buffer.data(), 0) == 0; });
            double write = Throughput(size, [&] { return lib.write(&object, 0, size, buffer.data(), 0) == 0; });
            // The baseline moves the same bytes through a mapping of the object.
            auto copyRate = [&](bool toObject) {
                return !haveMap ? 0.0 : Throughput(size, [&] {
                    // With toObject the buffer is copied into the mapping, standing in for a
                    // write; otherwise the mapping is copied into the buffer, standing in for a
                    // read.
                    std::memcpy(toObject ? mapped : buffer.data(), toObject ? buffer.data() : mapped, size);
                    return true;
                });
            };
            double mapRead = copyRate(false);
            double mapWrite = copyRate(true);
            AddRound(sized[s * 4], read, mapRead);
            AddRound(sized[s * 4 + 1], read, bw.MBps());
            AddRound(sized[s * 4 + 2], write, mapWrite);
            AddRound(sized[s * 4 + 3], write, bw.MBps());
        }
    }
    // Rows are appended only after all rounds, in a fixed order.
    rows.push_back(attr1);
    rows.push_back(read4k);
    rows.push_back(read4k99);
    rows.push_back(attr8);
    rows.insert(rows.end(), sized.begin(), sized.end());
    // Unmapped only when the map succeeded, and before BM_Exit.
    if (haveMap) {
        (void)lib.unmap(id, mapped);
    }
    (void)lib.exit();
}

}  // namespace

MEMCLIENT_ROWS("requests", RequestRows);

}  // namespace ryx::bench
