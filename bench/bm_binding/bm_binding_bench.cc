// The binding's success path against the same fake entry point called
// directly through its function pointer, with heap allocations per call
// (expected 0); and the token check against a plain map under a
// shared_mutex. Pairs are named X/ours and X/baseline; the ratios of their
// rates are printed at the end.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/fake_bm_tree.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/big_memory/ns_token_server.h"
#include "support/gbench_rounds.h"

namespace {
// Counts every allocation of the process through the replaced operators. Relaxed ordering suffices
// because only differences of two loads are reported.
std::atomic<uint64_t> gAllocations{0};
}  // namespace

// GCC cannot see that every form below is replaced, so it flags free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of the process is counted; all forms go to malloc so
// they pair with each other.
namespace {
// Increments the count and calls malloc. A size of 0 is raised to 1, so a zero-byte new still gets
// a non-null pointer of its own.
void *Counted(size_t size) noexcept
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// A null result from malloc becomes std::bad_alloc, as a throwing new requires.
void *operator new(size_t size)
{
    if (void *p = Counted(size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Array new forwards to scalar new, so each call is counted once.
void *operator new[](size_t size)
{
    return operator new(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return Counted(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return Counted(size);
}
// Every replaced new obtains memory from malloc, so every delete form frees it. The sized forms
// ignore the size.
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace ryx::quarn;

// A 60-character object id: 59 'B's followed by '='.
const std::string ID = std::string(59, 'B') + "=";
void *gLibrary = nullptr;

// Looks up name in the library opened in main and casts it to F. dlsym yields null for a missing
// symbol.
template <typename F>
F Entry(const char *name)
{
    return reinterpret_cast<F>(dlsym(gLibrary, name));
}

// Reports allocations per call as (count now − before) / iterations; for example, 0 new
// allocations gives 0. Every allocation in the process between the two loads is included, from any
// thread.
void ReportAllocations(benchmark::State &state, uint64_t before)
{
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void Alloc(benchmark::State &state, bool ours)
{
    char id[64];
    auto direct = Entry<BM_AllocSec_t>("BM_AllocSec");
    BmServerObjRef ref{id, "ns1"};
    uint64_t before = gAllocations.load();
    for (auto _ : state) {
        // Ours allocates 64 bytes in ns1 through the binding, writing the id into id. The baseline
        // calls BM_AllocSec directly with a reference to the same buffer.
        benchmark::DoNotOptimize(ours ? BmServerAlloc("ns1", 64, 0, 0, id) : direct(&ref, 64, 0, nullptr));
    }
    ReportAllocations(state, before);
}

void Read(benchmark::State &state, bool ours)
{
    char buffer[64];
    auto direct = Entry<BM_ReadSec_t>("BM_ReadSec");
    BmServerObjRef ref{ID.c_str(), "ns1"};
    uint64_t before = gAllocations.load();
    for (auto _ : state) {
        // Both sides read 64 bytes at offset 0 of object ID in ns1 into the same buffer.
        benchmark::DoNotOptimize(ours ? BmServerRead(ID.c_str(), 0, 64, buffer, 0, "ns1")
                                      : direct(&ref, 0, 64, buffer, 0));
    }
    ReportAllocations(state, before);
}

void Write(benchmark::State &state, bool ours)
{
    char buffer[64] = {};
    auto direct = Entry<BM_WriteSec_t>("BM_WriteSec");
    BmServerObjRef ref{ID.c_str(), "ns1"};
    uint64_t before = gAllocations.load();
    for (auto _ : state) {
        // Both sides write the same 64 zero bytes at offset 0 of object ID.
        benchmark::DoNotOptimize(ours ? BmServerWrite(ID.c_str(), 0, 64, buffer, 0, "ns1")
                                      : direct(&ref, 0, 64, buffer, 0));
    }
    ReportAllocations(state, before);
}

// gNames and gTokens are parallel: index k pairs a name with its token, and gPlain holds the same
// pairs. All three are filled in main before any benchmark runs.
constexpr int NAMESPACES = 1000;
std::vector<std::string> gNames;
std::vector<std::string> gTokens;
std::unordered_map<std::string, std::string> gPlain;
std::shared_mutex gPlainLock;

void CheckToken(benchmark::State &state, bool ours)
{
    auto map = ryx::common::NsTokenMap::GetInstance();
    // Each thread starts at an offset of 131 times its index, so thread 3 starts at key 393. The 8
    // threads therefore begin on different keys.
    size_t i = static_cast<size_t>(state.thread_index()) * 131;
    for (auto _ : state) {
        // k cycles through 0 to 999.
        size_t k = i++ % NAMESPACES;
        if (ours) {
            benchmark::DoNotOptimize(map->CheckToken(gNames[k], gTokens[k]));
        } else {
            // The shared lock covers both the lookup and the comparison.
            std::shared_lock<std::shared_mutex> guard(gPlainLock);
            auto it = gPlain.find(gNames[k]);
            benchmark::DoNotOptimize(it != gPlain.end() && it->second == gTokens[k]);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Records each run's items_per_second by benchmark name. Finalize then prints ours / baseline for
// every name containing "/ours" whose baseline rate is positive.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) {
                // A later run with the same name overwrites the earlier rate.
                mRates[run.benchmark_name()] = it->second.value;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-40s %10s\n", "benchmark", "ours/base");
        for (const auto &[name, rate] : mRates) {
            size_t at = name.find("/ours");
            if (at == std::string::npos) {
                continue;
            }
            // Text after "/ours" is kept, so "CheckToken/ours/threads:8" pairs with
            // "CheckToken/baseline/threads:8".
            auto found = mRates.find(name.substr(0, at) + "/baseline" + name.substr(at + 5));
            if (found != mRates.end() && found->second > 0) {
                std::printf("%-40s %10.2f\n", name.c_str(), rate / found->second);
            }
        }
    }

private:
    std::map<std::string, double> mRates;
};

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("bm_binding [Google Benchmark options]",
                                  "The daemon's big-memory binding (allocation, reads, writes, token checks) over\nthe "
                                  "fake big-memory library against direct calls.");
    ryx::bench::InitGbench(argc, argv, usage);
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/bm_binding_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    std::string home = tmpl;
    setenv("RYX_HOME", home.c_str(), 1);
    setenv("RYX_VERSION", "24.0.0", 1);
    setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
    std::string path = ryx::test::InstallFakeBm(home, RYX_FAKE_MEMOBJ);
    FakeBm *fake = ryx::test::OpenFakeBm(path);
    gLibrary = dlopen(path.c_str(), RTLD_NOW);
    if (fake == nullptr || gLibrary == nullptr || BmServerInitialize(home.c_str()) != 0) {
        std::fprintf(stderr, "cannot load the fake big-memory library\n");
        return 1;
    }
    fake->record.store(false);
    fake->Reset();

    auto map = ryx::common::NsTokenMap::GetInstance();
    for (int i = 0; i < NAMESPACES; ++i) {
        gNames.push_back("application_1700000000000_" + std::to_string(i));
        // Tokens are 32 characters: 31 'k's plus 'a' + i % 26, so i = 27 ends in 'b'. Tokens
        // repeat every 26 names, while every name is distinct.
        gTokens.push_back(std::string(31, 'k') + static_cast<char>('a' + i % 26));
        map->Put(gNames.back(), gTokens.back());
        gPlain[gNames.back()] = gTokens.back();
    }

    for (bool ours : {true, false}) {
        std::string side = ours ? "/ours" : "/baseline";
        benchmark::RegisterBenchmark(("Alloc" + side).c_str(), Alloc, ours);
        benchmark::RegisterBenchmark(("Read" + side).c_str(), Read, ours);
        benchmark::RegisterBenchmark(("Write" + side).c_str(), Write, ours);
        // CheckToken runs once with 1 thread and once with 8.
        benchmark::RegisterBenchmark(("CheckToken" + side).c_str(), CheckToken, ours)->Threads(1)->Threads(8);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // This throwing overload raises an exception if the directory cannot be removed.
    std::filesystem::remove_all(home);
    return 0;
}
