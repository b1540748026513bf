// Rows "map": BM_MapSec + BM_Unmap of libmemclient (loaded by path, as the
// client wrappers do) on fake_mf_ipc, for objects of 1, 10, 11 and 64
// segments of 64 KiB, from 1 and 8 threads. Baseline: what the map costs
// without the library, a reservation plus one direct mmap per segment of the
// same memfd, and the unmap. The fake serves "/fd.socket": where another
// process holds that name in this network namespace, the group is skipped.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "memclient_rows.h"
#include "memfabric/include/bm_api.h"
#include "support/free_port.h"

#define FAKE_MF_IPC MEMCLIENT_FAKE_FABRIC
#include "memfabric/client/fake_mf_ipc.h"

namespace {

using ryx::bench::MemclientBenchEnv;
using ryx::bench::Row;

// Segment size: mapping offsets and lengths are multiples of it. The fake's memfd holds 64 of
// them, enough for the largest count.
constexpr uint64_t kSegment = 64 * 1024;
// Calls per thread in each Measure, so 8 threads make 1600 calls per side per round.
constexpr int kOpsPerThread = 200;
// A well-formed text id; the fake answers whatever it names.
constexpr const char *kId = "AQAHAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char *kToken = "0123456789abcdefghijklmnopqrstuv";

// Function pointers from one dlopen handle. RTLD_LOCAL keeps the library's symbols out of global
// lookup. The handle is never closed, so the pointers stay valid for the rest of the process.
struct MapApi {
    void *lib = nullptr;
    int (*init)(const char *, uint32_t) = nullptr;
    int (*exit)() = nullptr;
    int (*map)(BmInfo *, uint32_t, uint32_t, void **) = nullptr;
    int (*unmap)(const char *, void *) = nullptr;

    bool Load(const std::string &path)
    {
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            return false;
        }
        init = reinterpret_cast<decltype(init)>(dlsym(lib, "BM_Init"));
        exit = reinterpret_cast<decltype(exit)>(dlsym(lib, "BM_Exit"));
        map = reinterpret_cast<decltype(map)>(dlsym(lib, "BM_MapSec"));
        unmap = reinterpret_cast<decltype(unmap)>(dlsym(lib, "BM_Unmap"));
        // True only when the library loaded and all four symbols resolved. MapRows calls none of
        // them otherwise.
        return init != nullptr && exit != nullptr && map != nullptr && unmap != nullptr;
    }
};

// Two lowercase hex digits per byte, in memory order. The bytes 0x0a 0xff give "0aff", so a
// uint64_t comes out in the host's byte order.
std::string Hex(const void *data, size_t len)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = static_cast<const uint8_t *>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The fake's memfd, opened again through /proc; -1 when not found.
int OpenFakeMemfd(pid_t pid)
{
    // Scans the fake's descriptor links for the first target containing "fake-media". Opening
    // /proc/PID/fd/N opens that same file again, read-write. The loop stops as soon as one open
    // succeeds.
    std::string dirPath = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(dirPath.c_str());
    int fd = -1;
    for (dirent *entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr && fd < 0; entry = readdir(dir)) {
        std::string path = dirPath + "/" + entry->d_name;
        char target[256] = {0};
        if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && std::strstr(target, "fake-media") != nullptr) {
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return fd;
}

// The map reply of an object of count segments of memfd 0.
bool ScriptMap(ryx::test::FakeMfIpc &fake, uint64_t count)
{
    uint64_t total = count * kSegment;
    // Reply length is max(352, 192 + 16 * count): 352 up to 10 segments, 368 for 11 and 1216 for
    // 64. The segment records written from offset 188 take 16 bytes each, so 64 of them end at
    // 1212, inside the length.
    uint32_t len = count <= 10 ? 352 : static_cast<uint32_t>(192 + 16 * count);
    std::string segs;
    for (uint64_t i = 0; i < count; ++i) {
        struct {
            uint64_t offset;
            uint32_t length;
            uint32_t fdId;
        } seg{i * kSegment, static_cast<uint32_t>(kSegment), 0};
        segs += Hex(&seg, sizeof(seg));
    }
    // Scripts are applied in order: reset, length, then the two fields. && stops at the first
    // script the fake refuses.
    return fake.Script("reply 9 reset") && fake.Script("reply 9 len " + std::to_string(len)) &&
           fake.Script("reply 9 set 172 " + Hex(&total, 8) + Hex(&count, 8)) && fake.Script("reply 9 set 188 " + segs);
}

// What the library does around the request, by hand.
bool DirectMap(int fd, uint64_t count)
{
    uint64_t total = count * kSegment;
    // One shared anonymous reservation of the whole size. Each segment of the memfd is then placed
    // over it with MAP_FIXED at the matching offset, and a single munmap releases everything.
    void *base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    bool ok = true;
    for (uint64_t i = 0; i < count && ok; ++i) {
        ok = mmap(static_cast<char *>(base) + i * kSegment, kSegment, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                  fd, static_cast<off_t>(i * kSegment)) != MAP_FAILED;
    }
    // munmap runs even when a segment map failed. The result is false if either step failed.
    return munmap(base, total) == 0 && ok;
}

void MapRows(const MemclientBenchEnv &env, std::vector<Row> &rows)
{
    std::string home = env.scratch + "/map";
    // mkdir results are ignored, so an existing directory is reused.
    mkdir(home.c_str(), 0700);
    mkdir((home + "/conf").c_str(), 0700);
    uint16_t port = ryx::test::FreePort();
    std::ofstream(home + "/conf/mf.conf") << "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\nryx.mf.ip = 127.0.0.1\n"
                                          << "ryx.mf.port = " << port << "\n"
                                          << "ryx.mf.protocol = rc\nryx.mf.mem_size = 53687091200\n"
                                          << "ryx.mf.rpc.timeout = 5000\nryx.quarn.rpc.enableTLS = false\n"
                                          << "ryx.quarn.rpc.enableAuthentication = false\n"
                                          << "ryx.quarn.rpc.enableAuthorization = false\n";
    ryx::test::FakeMfIpc fake;
    // The client's conf names port, and the fake listens one above it. Memfd 0 is created with 64
    // segments (4 MiB) before any map. If either step fails, the whole group is skipped.
    if (!fake.Start(static_cast<uint16_t>(port + 1), {"--fd-socket"}) ||
        fake.Command("fd memfd 0 " + std::to_string(64 * kSegment)) != "OK") {
        std::fprintf(stderr, "map: fake_mf_ipc did not start (is \"/fd.socket\" taken here?); rows skipped\n");
        return;
    }
    MapApi api;
    // Opened before the library loads. Every early return below closes it when it was found.
    int fd = OpenFakeMemfd(fake.Process().Pid());
    if (!api.Load(env.libTree + "/libmemclient.so") || fd < 0 || api.init(home.c_str(), 0) != 0) {
        std::fprintf(stderr, "map: libmemclient did not start against the fake; rows skipped\n");
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    char id[64] = {0};
    // strncpy with size - 1 leaves the final byte of the zeroed buffer as the terminator.
    std::strncpy(id, kId, sizeof(id) - 1);
    BmInfo handle{id, const_cast<char *>("app_1"), const_cast<char *>(kToken)};
    // The reply is scripted once per segment count, and every map call of both thread counts gets
    // that reply.
    for (uint64_t count : {1, 10, 11, 64}) {
        if (!ScriptMap(fake, count)) {
            std::fprintf(stderr, "map: the fake took no script for %lu segments\n", static_cast<unsigned long>(count));
            continue;
        }
        for (int threads : {1, 8}) {
            Row row;
            row.name = "BM_MapSec+BM_Unmap " + std::to_string(count) + " seg x 64 KiB, " + std::to_string(threads) +
                       " thr (p50)";
            row.unit = "us";
            for (int round = 0; round < env.rounds; ++round) {
                std::atomic<bool> failed{false};
                // Each measured op is one map followed by its unmap. Any failure only sets the
                // flag, because the lambda runs on several threads at once.
                auto ours = ryx::bench::Measure(threads, kOpsPerThread, [&](int) {
                    void *at = nullptr;
                    if (api.map(&handle, 0, 0, &at) != 0 || api.unmap(nullptr, at) != 0) {
                        failed.store(true);
                    }
                });
                // Same thread and call counts as the library side, on the memfd found above.
                auto base = ryx::bench::Measure(threads, kOpsPerThread, [&](int) {
                    if (!DirectMap(fd, count)) {
                        failed.store(true);
                    }
                });
                // A failed round ends the rounds for this row. The row is still pushed with the
                // rounds completed so far, possibly none.
                if (failed) {
                    std::fprintf(stderr, "map: a map failed (%lu segments)\n", static_cast<unsigned long>(count));
                    break;
                }
                // Per-call medians in microseconds. The ratio is computed as AddRound does.
                double o = ryx::bench::Median(ours.us);
                double b = ryx::bench::Median(base.us);
                row.ours.push_back(o);
                row.base.push_back(b);
                row.ratio.push_back(b > 0 ? o / b : 0);
            }
            rows.push_back(row);
        }
    }
    (void)api.exit();
    // Closed only after BM_Exit, once no measured mapping can still use the memfd.
    close(fd);
}

}  // namespace

// Registers MapRows as group "map" during static initialisation.
MEMCLIENT_ROWS("map", MapRows);
