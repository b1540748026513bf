// The memory fabric's use of the engine, end to end: the shared library is
// loaded by its file name and driven through the resolved functions only.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "tierswap/src/tier_swapper.h"
#include "tierswap/swapper_fixture.h"

using namespace ryx::tierswap;
using namespace ryx::tierswap::test;

namespace {

// Entry points of libtierswap.so, each typed by decltype of the header's declaration, so every
// resolved symbol is called with the exact signature the header gives.
struct TierswapLib {
    void *handle = nullptr;
    decltype(&TierSwapInitLog) initLog = nullptr;
    decltype(&TierSwapCreate) create = nullptr;
    decltype(&TierSwapDestroy) destroy = nullptr;
    decltype(&TierSwapRegisterSwapCompletionHandler) registerHandler = nullptr;
    decltype(&TierSwapInitialize) initialize = nullptr;
    decltype(&TierSwapUnInitialize) unInitialize = nullptr;
    decltype(&TierSwapCreateNamespace) createNamespace = nullptr;
    decltype(&TierSwapRemoveNamespace) removeNamespace = nullptr;
    decltype(&TierSwapAsyncAlloc) asyncAlloc = nullptr;
    decltype(&TierSwapAsyncWrite) asyncWrite = nullptr;
    decltype(&TierSwapAsyncWrite2) asyncWrite2 = nullptr;
    decltype(&TierSwapAsyncRead) asyncRead = nullptr;
    decltype(&TierSwapAsyncRemove) asyncRemove = nullptr;
    decltype(&TierSwapGetFilePath) getFilePath = nullptr;
    decltype(&TierSwapGetFileOffset) getFileOffset = nullptr;
    decltype(&TierswapVersion) version = nullptr;

    std::string error;

    // Records the name of a symbol that fails to resolve; Load's && chain stops at the first one,
    // so error names only that export.
    template <typename F>
    bool Bind(F &fn, const char *name)
    {
        fn = reinterpret_cast<F>(dlsym(handle, name));
        if (fn == nullptr) {
            error = std::string("missing ") + name;
        }
        return fn != nullptr;
    }
    // Loads the library and resolves all 16 exports.
    bool Load()
    {
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so the test reaches them
        // only through handle.
        handle = dlopen("libtierswap.so", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // Run by hand without the library path: the sanitizer's dlopen
            // does not search the program's run path, so look next to it.
            std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
            // Looks for the library in a lib directory beside the directory holding the running
            // program.
            handle = dlopen((self + "/../lib/libtierswap.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        if (handle == nullptr) {
            error = dlerror();
            return false;
        }
        return Bind(initLog, "TierSwapInitLog") && Bind(create, "TierSwapCreate") && Bind(destroy, "TierSwapDestroy") &&
               Bind(registerHandler, "TierSwapRegisterSwapCompletionHandler") &&
               Bind(initialize, "TierSwapInitialize") && Bind(unInitialize, "TierSwapUnInitialize") &&
               Bind(createNamespace, "TierSwapCreateNamespace") && Bind(removeNamespace, "TierSwapRemoveNamespace") &&
               Bind(asyncAlloc, "TierSwapAsyncAlloc") && Bind(asyncWrite, "TierSwapAsyncWrite") &&
               Bind(asyncWrite2, "TierSwapAsyncWrite2") && Bind(asyncRead, "TierSwapAsyncRead") &&
               Bind(asyncRemove, "TierSwapAsyncRemove") && Bind(getFilePath, "TierSwapGetFilePath") &&
               Bind(getFileOffset, "TierSwapGetFileOffset") && Bind(version, "TierswapVersion");
    }
};

// "tierswap<p>" and "tierswapHav<p>"; with total, every thread.
std::multiset<std::string> EngineThreads(bool total = false)
{
    // Reads each thread's comm name. "tierswap" is stripped, then an optional "Hav", and what
    // remains must be a non-empty run of digits: "tierswapHav1" counts, while "tierswap" or
    // "tierswapX" does not. The multiset keeps threads with the same name apart.
    std::multiset<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (dirent *entry = readdir(dir)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        std::string rest = name.rfind("tierswap", 0) == 0 ? name.substr(8) : "";
        if (rest.rfind("Hav", 0) == 0) {
            rest = rest.substr(3);
        }
        bool engine = !rest.empty() && std::all_of(rest.begin(), rest.end(), ::isdigit);
        if (engine || total) {
            names.insert(name);
        }
    }
    closedir(dir);
    return names;
}

void Fill(std::vector<char> &buf, uint64_t seed)
{
    // The object's index seeds the generator, so readers rebuild the expected bytes from the index
    // alone without keeping the written buffers.
    std::mt19937_64 rng(seed);
    auto *words = reinterpret_cast<uint64_t *>(buf.data());
    for (size_t i = 0; i < buf.size() / 8; ++i) {
        words[i] = rng();
    }
}

// OBJ is a multiple of 8, so Fill covers every byte with whole 64-bit words.
constexpr uint32_t OBJ = 2097152;
constexpr int WRITERS = 4;
constexpr int PER_WRITER = 64;
// Read contexts start above the largest write context (255), so read and write records stay apart
// in the recorder, as the filter after the readers relies on.
constexpr uint64_t READ_CTX = 100000;

TEST(TierswapLibTest, ResolvesItsExportsByFileName)
{
    TierswapLib lib;
    ASSERT_TRUE(lib.Load()) << lib.error;
    // The library must not export a plain symbol of that name.
    EXPECT_EQ(dlsym(lib.handle, "TierSwapper"), nullptr);
}

TEST(TierswapLibTest, FabricWritesAndReadsObjectsBack)
{
    TierswapLib lib;
    ASSERT_TRUE(lib.Load()) << lib.error;
    ryx::test::TempDir temp;
    std::string a = temp / "a", b = temp / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);

    TsLogSink::Clear();
    ASSERT_EQ(lib.initLog(&TsLogSink::Callback), 0);
    uint64_t swap = 0;
    // The engine's handle is written into swap; destroy resets it to 0 at the end.
    ASSERT_EQ(lib.create(TS_TYPE_NVME_FILE, "MF_TIERSWAP_BIUBIUBIU", &swap), 0);
    CompletionRecorder recorder;
    uint64_t handler = lib.registerHandler(swap, &CompletionRecorder::Handler, reinterpret_cast<uintptr_t>(&recorder));
    ASSERT_NE(handler, 0u);
    _ts_option_ o;
    // Zeroed first so every field not set below is 0 and paths is terminated.
    std::memset(&o, 0, sizeof(o));
    std::snprintf(o.paths, sizeof(o.paths), "%s,%s", a.c_str(), b.c_str());
    o.buckSize = 2048;
    o.swapQueueCapacityPerPath = 65535;
    o.maxAioFlyRequestCountPerThread = 65535;
    o.swapTaskObjectPoolSize = 1024;
    o.swapThreadCpuIdStartIndex = -1;
    o.swapHarvestThreadCpuIdStartIndex = -1;
    // Counts every thread now so the end of the case can check that nothing started by the engine
    // is left behind.
    size_t threadsBefore = EngineThreads(true).size();
    ASSERT_EQ(lib.initialize(swap, o), 0);
    // The expected set holds indexes 0 and 1 of each kind, matching the two paths given.
    EXPECT_EQ(EngineThreads(), (std::multiset<std::string>{"tierswap0", "tierswap1", "tierswapHav0", "tierswapHav1"}));

    uint16_t ns = 0xFFFF;
    ASSERT_EQ(lib.createNamespace(swap, "fabric-ns", &ns), 0);

    // 256 random 2 MiB objects from 4 threads, each waiting for its completion.
    std::vector<uint64_t> ids(WRITERS * PER_WRITER);
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            std::vector<char> buf(OBJ);
            for (int k = 0; k < PER_WRITER; ++k) {
                // index is passed as the write's context; each record's usrCtx later says which
                // slot of ids its bucket id belongs in.
                uint64_t index = static_cast<uint64_t>(w * PER_WRITER + k);
                Fill(buf, index);
                // An ASSERT inside the lambda returns from the thread's function only; the case
                // goes on after join.
                ASSERT_EQ(lib.asyncWrite(swap, ns, index, reinterpret_cast<uintptr_t>(buf.data()), OBJ), 0);
                // The buffer is refilled for the next object only after this write completes, so
                // the engine never reads bytes being overwritten.
                ASSERT_TRUE(recorder.WaitForCtx(index));
            }
        });
    }
    for (auto &t : writers) {
        t.join();
    }
    std::set<uint16_t> paths;
    // Only write records exist at this point, with contexts 0 to 255, so usrCtx is a valid index
    // into ids.
    for (const auto &rec : recorder.Records()) {
        EXPECT_EQ(rec.status, 0);
        EXPECT_EQ(rec.ioType, 2u);
        EXPECT_EQ(rec.size, OBJ);
        EXPECT_EQ(rec.nsId, ns);
        ids[rec.usrCtx] = rec.buckId;
        paths.insert(FBId(rec.buckId).PathIndex());
    }
    EXPECT_EQ(recorder.Records().size(), ids.size());
    EXPECT_EQ(recorder.ByCtx().size(), ids.size());
    // Both path indexes must appear, so the 256 writes were spread over both directories.
    EXPECT_EQ(paths, (std::set<uint16_t>{0, 1}));

    // Each object reads back byte-identical, through the engine and from its file.
    std::vector<std::thread> readers;
    for (int w = 0; w < WRITERS; ++w) {
        readers.emplace_back([&, w] {
            std::vector<char> expected(OBJ), got(OBJ), fromFile(OBJ);
            for (int k = 0; k < PER_WRITER; ++k) {
                uint64_t index = static_cast<uint64_t>(w * PER_WRITER + k);
                Fill(expected, index);
                ASSERT_EQ(
                    lib.asyncRead(swap, ids[index], READ_CTX + index, reinterpret_cast<uintptr_t>(got.data()), OBJ), 0);
                ASSERT_TRUE(recorder.WaitForCtx(READ_CTX + index));
                EXPECT_EQ(std::memcmp(got.data(), expected.data(), OBJ), 0) << index;
                // The object is also read straight from its file at the engine's offset, checking
                // it is stored there whole and unchanged.
                int fd = open(lib.getFilePath(swap, ids[index]), O_RDONLY);
                ASSERT_GE(fd, 0);
                ssize_t n = pread(fd, fromFile.data(), OBJ, static_cast<off_t>(lib.getFileOffset(swap, ids[index])));
                close(fd);
                EXPECT_EQ(n, static_cast<ssize_t>(OBJ));
                EXPECT_EQ(std::memcmp(fromFile.data(), expected.data(), OBJ), 0) << index;
            }
        });
    }
    for (auto &t : readers) {
        t.join();
    }
    for (const auto &rec : recorder.Records()) {
        if (rec.usrCtx >= READ_CTX) {
            EXPECT_EQ(rec.status, 0);
            EXPECT_EQ(rec.ioType, 0u);
        }
    }

    // Removing the namespace gives every bucket back.
    auto *swapper = reinterpret_cast<TierSwapper *>(static_cast<uintptr_t>(swap));
    ASSERT_EQ(lib.removeNamespace(swap, "fabric-ns"), 0);
    // Removal finishes asynchronously; its log line marks that it has run before bucket counts are
    // checked.
    ASSERT_TRUE(WaitFor([] { return TsLogSink::Has("Namespace 'fabric-ns' removed, id is "); }));
    auto allFree = [&] {
        std::string text = swapper->ToString();
        const std::string key = "\"free-bucks\":";
        int groups = 0;
        // Every "free-bucks" value in the text must equal 1048576, and there must be exactly two
        // of them. stoull reads the digits after the key and stops at the first non-digit.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1), ++groups) {
            if (std::stoull(text.substr(at + key.size())) != 1048576) {
                return false;
            }
        }
        return groups == 2;
    };
    EXPECT_TRUE(WaitFor(allFree)) << swapper->ToString();

    // uninitialise takes the handler id from registration; destroy then frees the engine and
    // resets swap to 0.
    lib.unInitialize(swap, handler);
    lib.destroy(&swap);
    EXPECT_EQ(swap, 0u);
    // No engine thread may survive destroy, and the total thread count must return to its value
    // before initialise.
    EXPECT_TRUE(EngineThreads().empty());
    EXPECT_EQ(EngineThreads(true).size(), threadsBefore);
    // Clears the log callback so the engine no longer calls into the sink after the case.
    lib.initLog(nullptr);
}

}  // namespace
