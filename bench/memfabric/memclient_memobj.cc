// libmemobj's reads and writes against direct calls of the server functions
// they forward to (goal >= 0.98): a local-mode fabric started through the
// library in this process (sparse pool, node 0), BM_ReadSec and BM_WriteSec
// at 4 KiB, 64 KiB, 1 MiB and 64 MiB against BM_ServerRead and
// BM_ServerWrite, interleaved over rounds. Group "memobj".
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "memclient_rows.h"
#include "quarn/server/big_memory/bm_library_abi.h"

namespace ryx::bench {
namespace {

using ServerIo = int (*)(const char *bmId, uint64_t offset, uint64_t length, void *buffer, uint32_t flags);
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint32_t LOCAL_MODE = 2;
// Bytes moved per measured batch, so that small sizes are not all timer.
constexpr uint64_t BATCH_BYTES = 256 * MiB;

std::string MakeHome(const std::string &scratch)
{
    std::string home = scratch + "/memobj";
    mkdir(home.c_str(), 0700);
    mkdir((home + "/conf").c_str(), 0700);
    std::ofstream(home + "/conf/mf.conf") << "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\n"
                                             "ryx.mf.ip = 127.0.0.1\n"
                                             "ryx.mf.port = 4600\n"
                                             "ryx.mf.protocol = rc\n"
                                             "ryx.mf.mem_size = 53687091200\n"
                                             "ryx.mf.rpc.timeout = 5000\n"
                                             "ryx.quarn.server.isIsolated = false\n"
                                             "ryx.quarn.rpc.enableTLS = false\n"
                                             "ryx.quarn.rpc.enableAuthentication = false\n"
                                             "ryx.quarn.rpc.enableAuthorization = false\n";
    return home;
}

// MB/s of count calls of io.
template <typename Io>
double Rate(uint64_t size, uint64_t count, Io io)
{
    auto begin = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        if (io() != 0) {
            return 0;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return static_cast<double>(size * count) / MB / seconds;
}

}  // namespace

void MemobjRows(const MemclientBenchEnv &env, std::vector<Row> &rows)
{
    std::string home = MakeHome(env.scratch);
    // The build's own copy: libmemweave's dependencies sit beside it.
    void *handle = dlopen((env.libTree + "/../libmemobj.so").c_str(), RTLD_NOW);
    if (handle == nullptr) {
        std::printf("libmemobj rows skipped: %s\n", dlerror());
        return;
    }
    auto init = reinterpret_cast<BM_Init_t>(dlsym(handle, "BM_Init"));
    auto alloc = reinterpret_cast<BM_AllocSec_t>(dlsym(handle, "BM_AllocSec"));
    auto read = reinterpret_cast<BM_ReadSec_t>(dlsym(handle, "BM_ReadSec"));
    auto write = reinterpret_cast<BM_WriteSec_t>(dlsym(handle, "BM_WriteSec"));
    // Found through libmemobj's handle: libmemweave is its dependency.
    auto serverRead = reinterpret_cast<ServerIo>(dlsym(handle, "BM_ServerRead"));
    auto serverWrite = reinterpret_cast<int (*)(const char *, uint64_t, uint64_t, const void *, uint32_t)>(
        dlsym(handle, "BM_ServerWrite"));
    if (init == nullptr || alloc == nullptr || read == nullptr || write == nullptr || serverRead == nullptr ||
        serverWrite == nullptr || init(home.c_str(), LOCAL_MODE) != 0) {
        std::printf("libmemobj rows skipped: the fabric did not start\n");
        return;
    }
    char id[64] = {0};
    BmServerObjRef ref{id, "default"};
    if (alloc(&ref, 64 * MiB, 0, nullptr) != 0) {
        std::printf("libmemobj rows skipped: no object\n");
        return;
    }
    std::vector<uint8_t> buffer(64 * MiB, 0x5A);
    const std::pair<uint64_t, const char *> sizes[] = {
        {4 * KiB, "4 KiB"}, {64 * KiB, "64 KiB"}, {MiB, "1 MiB"}, {64 * MiB, "64 MiB"}};
    for (const auto &[size, label] : sizes) {
        uint64_t count = BATCH_BYTES / size;
        Row readRow{std::string("libmemobj BM_ReadSec ") + label, "MB/s", {}, {}, {}, ">= 0.98"};
        Row writeRow{std::string("libmemobj BM_WriteSec ") + label, "MB/s", {}, {}, {}, ">= 0.98"};
        for (int r = 0; r < env.rounds; ++r) {
            // Which side runs first alternates, so neither always meets a cold cache.
            bool oursFirst = r % 2 == 0;
            auto pair = [&](Row &row, auto ours, auto base) {
                double a = oursFirst ? Rate(size, count, ours) : 0;
                double b = Rate(size, count, base);
                if (!oursFirst) {
                    a = Rate(size, count, ours);
                }
                row.ours.push_back(a);
                row.base.push_back(b);
                row.ratio.push_back(row.base.back() > 0 ? row.ours.back() / row.base.back() : 0);
            };
            pair(
                readRow, [&] { return read(&ref, 0, size, buffer.data(), 0); },
                [&] { return serverRead(id, 0, size, buffer.data(), 0); });
            pair(
                writeRow, [&] { return write(&ref, 0, size, buffer.data(), 0); },
                [&] { return serverWrite(id, 0, size, buffer.data(), 0); });
        }
        rows.push_back(readRow);
        rows.push_back(writeRow);
    }
}

MEMCLIENT_ROWS("memobj", MemobjRows);

}  // namespace ryx::bench
