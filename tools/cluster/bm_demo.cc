// A round trip through the node's memory fabric, as an engine task makes
// it: loads libmemclient from the install tree by path (RTLD_NOW, the
// sixteen entry points an engine task binds), creates a namespace,
// allocates 256 MiB (or the MiB given) in 4 MiB objects, writes a known pattern through the
// IPC write path, reads it back through the shared-memory mapping and
// through the IPC read path, verifies every byte and frees everything. One
// line per step with sizes and throughput, beside a plain memcpy of the same
// bytes in this process. A failing step prints the step, the result and the
// node's log lines of that moment, and the exit status is 1.
//
// Environment: RYX_HOME, RYX_VERSION, RYX_BINARY_TYPE (the node's install
// tree; the library reads its configuration below RYX_HOME).
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "memfabric/include/bm_api.h"
#include "tools/cluster/job_demo/job_demo.h"

namespace {

constexpr uint64_t MIB = 1024ULL * 1024ULL;
constexpr uint64_t OBJECT_SIZE = 4 * MIB;
// Also the upper bound that main accepts for the size given on the command line.
constexpr uint64_t TOTAL_SIZE = 256 * MIB;

// The entry points in the order an engine task binds them.
struct Client {
    decltype(&BM_Init) init = nullptr;
    decltype(&BM_CreateLink) createLink = nullptr;
    decltype(&BM_CreateNSSec) createNs = nullptr;
    decltype(&BM_DestroyNSSec) destroyNs = nullptr;
    decltype(&BM_AllocSec) alloc = nullptr;
    decltype(&BM_ExpandSec) expand = nullptr;
    decltype(&BM_FreeSec) free = nullptr;
    decltype(&BM_BatchFreeSec) batchFree = nullptr;
    decltype(&BM_MapSec) map = nullptr;
    decltype(&BM_Unmap) unmap = nullptr;
    decltype(&BM_QueryResAttri) queryResAttri = nullptr;
    decltype(&BM_CopySec) copy = nullptr;
    decltype(&BM_ReadSec) read = nullptr;
    decltype(&BM_WriteSec) write = nullptr;
    decltype(&BM_SpecificObjSwapInSec) swapIn = nullptr;
    decltype(&BM_GatherSec) gather = nullptr;
};

// An unset variable yields an empty string, so the library path gets an empty segment and dlopen
// reports that path.
std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Output is flushed before the node logs are shown, so the FAILED line always comes before them.
[[noreturn]] void Fail(const std::string &step, const std::string &what)
{
    std::printf("FAILED  %-22s %s\n", step.c_str(), what.c_str());
    std::fflush(stdout);
    ryx::tools::ShowNodeLogs();
    std::exit(1);
}

void FailResult(const std::string &step, int result)
{
    Fail(step, "result " + std::to_string(result));
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Converts to GiB per second: 256 MiB in 0.5 s gives 0.25 GiB / 0.5 s = 0.5 GiB/s. A zero duration
// gives 0 instead of a division by zero.
double GibPerSecond(uint64_t bytes, double seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * MIB) / seconds : 0.0;
}

void Step(const char *name, uint64_t bytes, double seconds, double memcpyGibs = 0)
{
    // Sizes are shown in whole MiB, and the memcpy figure is added only when one was measured.
    std::printf("ok      %-22s %4llu MiB  %8.3f s  %6.2f GiB/s", name, static_cast<unsigned long long>(bytes / MIB),
                seconds, GibPerSecond(bytes, seconds));
    if (memcpyGibs > 0) {
        std::printf("   (memcpy here: %.2f GiB/s)", memcpyGibs);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Object i's bytes: 64-bit words that name the object and the word's place.
void FillPattern(size_t object, std::vector<uint64_t> &words)
{
    // The object index sits in the top 16 bits and is XORed with a value that changes with each
    // word. Object 0 starts with word 0 and object 1 with 0x0001000000000000, so bytes belonging
    // to another object never compare equal.
    for (size_t k = 0; k < words.size(); ++k) {
        words[k] = (static_cast<uint64_t>(object) << 48) ^ (k * 0x9E3779B97F4A7C15ULL);
    }
}

template <typename T>
bool Bind(void *library, const char *name, T &slot)
{
    // dlsym gives back a void pointer, so it is cast to the entry point's own type; null means the
    // name was not found.
    slot = reinterpret_cast<T>(dlsym(library, name));
    return slot != nullptr;
}

Client Load()
{
    std::string path =
        Env("RYX_HOME") + "/quarn/" + Env("RYX_VERSION") + "/" + Env("RYX_BINARY_TYPE") + "/lib/mf/libmemclient.so";
    // RTLD_NOW resolves every symbol of the library at load time, so a missing dependency fails
    // here rather than during a later step. The handle is never closed, because the bound pointers
    // point into the library.
    void *library = dlopen(path.c_str(), RTLD_NOW);
    if (library == nullptr) {
        const char *why = dlerror();
        Fail("load libmemclient", why != nullptr ? why : path);
    }
    Client c;
    // The chain of && stops at the first name that is missing, so dlerror then describes that
    // name.
    const bool bound = Bind(library, "BM_Init", c.init) && Bind(library, "BM_CreateLink", c.createLink) &&
                       Bind(library, "BM_CreateNSSec", c.createNs) && Bind(library, "BM_DestroyNSSec", c.destroyNs) &&
                       Bind(library, "BM_AllocSec", c.alloc) && Bind(library, "BM_ExpandSec", c.expand) &&
                       Bind(library, "BM_FreeSec", c.free) && Bind(library, "BM_BatchFreeSec", c.batchFree) &&
                       Bind(library, "BM_MapSec", c.map) && Bind(library, "BM_Unmap", c.unmap) &&
                       Bind(library, "BM_QueryResAttri", c.queryResAttri) && Bind(library, "BM_CopySec", c.copy) &&
                       Bind(library, "BM_ReadSec", c.read) && Bind(library, "BM_WriteSec", c.write) &&
                       Bind(library, "BM_SpecificObjSwapInSec", c.swapIn) && Bind(library, "BM_GatherSec", c.gather);
    if (!bound) {
        const char *why = dlerror();
        Fail("bind entry points", why != nullptr ? why : "a name is missing");
    }
    std::printf("ok      %-22s %s\n", "load libmemclient", path.c_str());
    return c;
}

// A namespace token of the fabric's form: 32 letters and digits.
std::string NewToken()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string token;
    for (uint32_t i = 0; i < BM_TOKEN_CHARS; ++i) {
        // sizeof counts the terminating NUL, so the divisor is 37 - 1 = 36 and only letters and
        // digits are picked.
        token += letters[device() % (sizeof(letters) - 1)];
    }
    return token;
}

}  // namespace

int main(int argc, char **argv)
{
    // Each step's line shows at once, also when a later step ends the process.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // An argument of 8 means 8 MiB. A non-number parses as 0, and values such as 6 or 512 all fall
    // through to the usage message below.
    uint64_t total = TOTAL_SIZE;
    if (argc == 2) {
        total = std::strtoull(argv[1], nullptr, 10) * MIB;
    }
    if (argc > 2 || total == 0 || total > TOTAL_SIZE || total % OBJECT_SIZE != 0) {
        std::fprintf(stderr, "usage: ryx_bm_demo [MiB: a multiple of 4, at most 256]\n");
        return 2;
    }
    // The default 256 MiB divided into 4 MiB objects gives 64.
    const size_t objectCount = total / OBJECT_SIZE;
    Client bm = Load();
    std::string home = Env("RYX_HOME");
    int ret = bm.init(home.c_str(), 0);
    if (ret != 0) {
        FailResult("connect to the worker", ret);
    }
    uint64_t nodeId = 0;
    uint64_t poolSize = 0;
    // Each assignment happens inside the condition and the || stops at the first failure, so ret
    // holds the result of the query that failed.
    if ((ret = bm.queryResAttri(0, &nodeId)) != 0 || (ret = bm.queryResAttri(1, &poolSize)) != 0) {
        FailResult("query the fabric", ret);
    }
    // The pool size is truncated to whole GiB.
    std::printf("ok      %-22s node id %llu, pool %llu GiB\n", "connect to the worker",
                static_cast<unsigned long long>(nodeId), static_cast<unsigned long long>(poolSize / (1024 * MIB)));

    // The process id in the name keeps concurrent runs in separate namespaces.
    std::string ns = "ryx_demo_" + std::to_string(getpid());
    std::string token = NewToken();
    if ((ret = bm.createNs(static_cast<uint16_t>(nodeId), nullptr, ns.c_str(), 0, token.c_str())) != 0) {
        FailResult("create namespace", ret);
    }
    std::printf("ok      %-22s %s\n", "create namespace", ns.c_str());

    // Each BmInfo points into ids[i], ns and token, so all three must stay alive and must not be
    // resized while any call uses a handle.
    std::vector<std::vector<char>> ids(objectCount, std::vector<char>(BM_ID_BUFFER_LEN, '\0'));
    auto handle = [&](size_t i) { return BmInfo{ids[i].data(), ns.data(), token.data()}; };
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < objectCount; ++i) {
        BmInfo info = handle(i);
        BmAffinity affinity{};
        affinity.nodeId = static_cast<uint16_t>(nodeId);
        if ((ret = bm.alloc(&info, OBJECT_SIZE, 0, &affinity)) != 0) {
            FailResult("allocate object " + std::to_string(i), ret);
        }
    }
    std::printf("ok      %-22s %zu x %llu MiB in %.3f s\n", "allocate", objectCount,
                static_cast<unsigned long long>(OBJECT_SIZE / MIB), Seconds(start));

    // The baseline: the same bytes copied by memcpy between warm buffers.
    std::vector<uint64_t> pattern(OBJECT_SIZE / sizeof(uint64_t));
    std::vector<char> buffer(OBJECT_SIZE, 1);
    FillPattern(0, pattern);
    // This untimed first copy touches both buffers, so page faults do not count against the memcpy
    // baseline.
    std::memcpy(buffer.data(), pattern.data(), OBJECT_SIZE);
    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < objectCount; ++i) {
        std::memcpy(buffer.data(), pattern.data(), OBJECT_SIZE);
        pattern[i] ^= static_cast<uint64_t>(buffer[i]);  // keeps the copies from being folded
    }
    double memcpyGibs = GibPerSecond(total, Seconds(start));

    // Only the write call itself is timed. FillPattern runs outside the timing and also undoes the
    // XOR the baseline loop applied to the pattern.
    double writeSeconds = 0;
    for (size_t i = 0; i < objectCount; ++i) {
        FillPattern(i, pattern);
        BmInfo info = handle(i);
        start = std::chrono::steady_clock::now();
        if ((ret = bm.write(&info, 0, OBJECT_SIZE, pattern.data(), 0)) != 0) {
            FailResult("write object " + std::to_string(i), ret);
        }
        writeSeconds += Seconds(start);
    }
    Step("write (IPC)", total, writeSeconds, memcpyGibs);

    double mapSeconds = 0;
    for (size_t i = 0; i < objectCount; ++i) {
        FillPattern(i, pattern);
        BmInfo info = handle(i);
        void *address = nullptr;
        if ((ret = bm.map(&info, 0, 0, &address)) != 0 || address == nullptr) {
            FailResult("map object " + std::to_string(i), ret);
        }
        start = std::chrono::steady_clock::now();
        // Only the copy out of the mapping is timed; map and unmap are left out.
        std::memcpy(buffer.data(), address, OBJECT_SIZE);
        mapSeconds += Seconds(start);
        if (std::memcmp(buffer.data(), pattern.data(), OBJECT_SIZE) != 0) {
            Fail("read (mapping)", "object " + std::to_string(i) + " differs from what was written");
        }
        if ((ret = bm.unmap(ids[i].data(), address)) != 0) {
            FailResult("unmap object " + std::to_string(i), ret);
        }
    }
    Step("read (mapping)", total, mapSeconds, memcpyGibs);

    double readSeconds = 0;
    for (size_t i = 0; i < objectCount; ++i) {
        FillPattern(i, pattern);
        BmInfo info = handle(i);
        // The buffer is zeroed first, so the compare can only pass on bytes that this read
        // actually delivered.
        std::memset(buffer.data(), 0, OBJECT_SIZE);
        start = std::chrono::steady_clock::now();
        if ((ret = bm.read(&info, 0, OBJECT_SIZE, buffer.data(), 0)) != 0) {
            FailResult("read object " + std::to_string(i), ret);
        }
        readSeconds += Seconds(start);
        if (std::memcmp(buffer.data(), pattern.data(), OBJECT_SIZE) != 0) {
            Fail("read (IPC)", "object " + std::to_string(i) + " differs from what was written");
        }
    }
    Step("read (IPC)", total, readSeconds, memcpyGibs);
    std::printf("ok      %-22s every byte of %llu MiB, both paths\n", "verify",
                static_cast<unsigned long long>(total / MIB));

    std::vector<char *> idList;
    // The pointers stay valid because ids is never resized after allocation.
    for (auto &id : ids) {
        idList.push_back(id.data());
    }
    // This timing covers both the batch free and the namespace destruction.
    start = std::chrono::steady_clock::now();
    if ((ret = bm.batchFree(idList.data(), static_cast<int>(idList.size()), 0, ns.c_str(), token.c_str())) != 0) {
        FailResult("free objects", ret);
    }
    if ((ret = bm.destroyNs(static_cast<uint16_t>(nodeId), nullptr, ns.c_str(), token.c_str())) != 0) {
        FailResult("destroy namespace", ret);
    }
    std::printf("ok      %-22s %zu objects and the namespace in %.3f s\n", "free", objectCount, Seconds(start));
    std::printf("round trip verified: %llu MiB through the worker's memory fabric\n",
                static_cast<unsigned long long>(total / MIB));
    return 0;
}
