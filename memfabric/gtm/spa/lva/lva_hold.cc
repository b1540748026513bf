// Pool blocks held back while a client process may still map them: the
// processes that took the pool descriptors, the blocks given out in map
// replies, and the held blocks with their reap.
#include "memfabric/gtm/spa/lva/lva_hold.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/gtm/spa/lva/lva_media.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"

namespace {

constexpr uint64_t REAP_PERIOD_NS = 1000000000ULL;
constexpr uint32_t ANY_NUMA = 0xffU;
// A view of the holders' mappings serves later frees this long, unless a
// new holder came or the freed block was given out again after it.
constexpr uint64_t VIEW_AGE_NS = 1000000000ULL;

struct Holder {
    int32_t pid;
    uint64_t start;  // start time in clock ticks: a reused pid is another process
};

// A range of a pool file, as file offsets.
struct FileRange {
    uint64_t fdId;
    uint64_t begin;
    uint64_t end;
};

struct MappedBlock {
    uint64_t length;
    uint64_t gen;  // the map reply that gave it out last
};

struct HeldBlock {
    uint32_t medium;
    uint64_t addr;
    uint64_t size;
    uint64_t bytes;
    FileRange range;
};

// What the holders map of the pool files; everything when one of them
// could not be read.
struct View {
    bool valid = false;
    bool everything = false;
    uint64_t mapGen = 0;
    uint64_t holderGen = 0;
    uint64_t takenNs = 0;
    std::vector<FileRange> ranges;
};

std::mutex gLock;
std::vector<Holder> gHolders;                       // guarded by gLock
std::unordered_map<uint64_t, MappedBlock> gMapped;  // guarded by gLock: by address
std::vector<HeldBlock> gHeld;                       // guarded by gLock
View gView;                                         // guarded by gLock
uint64_t gMapGen = 0;                               // guarded by gLock
uint64_t gHolderGen = 0;                            // guarded by gLock
std::atomic<uint64_t> gHeldBytes{0};
std::atomic<uint64_t> gLastReapNs{0};

// 0 when the process is gone or its stat cannot be read.
uint64_t StartTime(int32_t pid)
{
    char path[64];
    (void)snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        return 0;
    }
    char buffer[1024];
    size_t got = fread(buffer, 1, sizeof(buffer) - 1, file);
    (void)fclose(file);
    buffer[got] = '\0';
    // The name may hold spaces and parentheses: fields count from the last ')'.
    const char *at = strrchr(buffer, ')');
    if (at == nullptr) {
        return 0;
    }
    // Field 22 is the start time; the text after ')' begins with field 3.
    for (int field = 2; field < 22 && at != nullptr; ++field) {
        at = strchr(at + 1, ' ');
    }
    return at == nullptr ? 0 : strtoull(at + 1, nullptr, 10);
}

bool Alive(const Holder &holder)
{
    return StartTime(holder.pid) == holder.start;
}

struct PoolFile {
    uint64_t fdId;
    dev_t dev;
    ino_t ino;
};

std::vector<PoolFile> PoolFiles()
{
    std::vector<PoolFile> files;
    auto *table = static_cast<LvaMediaFdTable *>(malloc(sizeof(LvaMediaFdTable)));
    if (table == nullptr) {
        return files;
    }
    if (LvaMemMediaFdQuery(table) == 0) {
        uint32_t count = std::min(table->count, LVA_FD_MAX);
        for (uint32_t i = 0; i < count; ++i) {
            struct stat st {};
            if (fstat(static_cast<int>(table->pairs[i].fd), &st) == 0) {
                files.push_back({table->pairs[i].id, st.st_dev, st.st_ino});
            }
        }
    }
    free(table);
    return files;
}

// Adds the pool-file ranges the process maps; false when its maps cannot be
// read although it lives.
bool ReadMappings(int32_t pid, const std::vector<PoolFile> &files, std::vector<FileRange> *out)
{
    char path[64];
    (void)snprintf(path, sizeof(path), "/proc/%d/maps", static_cast<int>(pid));
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    char line[4096];
    while (fgets(line, sizeof(line), file) != nullptr) {
        unsigned long long begin = 0;
        unsigned long long end = 0;
        unsigned long long offset = 0;
        unsigned int devMajor = 0;
        unsigned int devMinor = 0;
        unsigned long long ino = 0;
        if (sscanf(line, "%llx-%llx %*s %llx %x:%x %llu", &begin, &end, &offset, &devMajor, &devMinor, &ino) != 6 ||
            ino == 0) {
            continue;
        }
        for (const PoolFile &pool : files) {
            if (devMajor == major(pool.dev) && devMinor == minor(pool.dev) && ino == pool.ino) {
                out->push_back({pool.fdId, offset, offset + (end - begin)});
            }
        }
    }
    (void)fclose(file);
    return true;
}

// Drops the holders that ended. Under gLock.
void PruneHolders()
{
    gHolders.erase(std::remove_if(gHolders.begin(), gHolders.end(), [](const Holder &h) { return !Alive(h); }),
                   gHolders.end());
}

// A fresh view of the live holders' mappings. Under gLock.
void TakeView()
{
    PruneHolders();
    View view;
    std::vector<PoolFile> files = PoolFiles();
    for (const Holder &holder : gHolders) {
        if (!ReadMappings(holder.pid, files, &view.ranges) && Alive(holder)) {
            MF_LOG_LIMIT(MF_LOG_WARN, "Lva cannot read the mappings of pid(%d), freed blocks stay held until it ends.",
                         static_cast<int>(holder.pid));
            view.everything = true;
        }
    }
    view.valid = true;
    view.mapGen = gMapGen;
    view.holderGen = gHolderGen;
    view.takenNs = MfGetNanoTime();
    gView = std::move(view);
}

// A view taken after the block's last map reply and every holder's arrival,
// and not too old.
void EnsureView(uint64_t markGen)
{
    bool fresh = gView.valid && gView.mapGen >= markGen && gView.holderGen == gHolderGen &&
                 MfGetNanoTime() - gView.takenNs < VIEW_AGE_NS;
    if (!fresh) {
        TakeView();
    }
}

bool Mapped(const FileRange &range)
{
    if (gView.everything) {
        return true;
    }
    for (const FileRange &have : gView.ranges) {
        if (have.fdId == range.fdId && have.begin < range.end && range.begin < have.end) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" void LvaHoldAddHolder(int32_t pid)
{
    if (pid <= 0 || pid == getpid()) {
        return;
    }
    uint64_t start = StartTime(pid);
    if (start == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(gLock);
    PruneHolders();
    for (const Holder &holder : gHolders) {
        if (holder.pid == pid && holder.start == start) {
            return;
        }
    }
    gHolders.push_back({pid, start});
    gHolderGen++;
}

extern "C" void LvaHoldMarkMapped(uint64_t addr, uint64_t length)
{
    std::lock_guard<std::mutex> guard(gLock);
    MappedBlock &have = gMapped[addr];
    have.length = std::max(have.length, length);
    have.gen = ++gMapGen;
}

extern "C" int LvaHoldKeep(uint32_t medium, uint64_t addr, uint64_t size)
{
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gMapped.find(addr);
    if (it == gMapped.end()) {
        return 0;
    }
    MappedBlock mapped = it->second;
    gMapped.erase(it);
    uint64_t fdId = 0;
    uint64_t offset = 0;
    if (gHolders.empty() || LvaTransLocalToMmapInfo(addr, &fdId, &offset) != 0) {
        return 0;
    }
    uint64_t bytes = LvaFreeLength(medium, size);
    FileRange range{fdId, offset, offset + std::max(bytes, mapped.length)};
    EnsureView(mapped.gen);
    if (!Mapped(range)) {
        return 0;
    }
    gHeld.push_back({medium, addr, size, bytes, range});
    gHeldBytes.fetch_add(bytes);
    MF_LOG_LIMIT(MF_LOG_INFO, "Lva block(0x%llx) len(%llu) is still mapped by a client, held back from reuse.",
                 static_cast<unsigned long long>(addr), static_cast<unsigned long long>(bytes));
    return 1;
}

extern "C" uint64_t LvaHoldReap(void)
{
    std::vector<HeldBlock> release;
    {
        std::lock_guard<std::mutex> guard(gLock);
        gLastReapNs.store(MfGetNanoTime());
        if (gHeld.empty()) {
            return 0;
        }
        TakeView();
        std::vector<HeldBlock> keep;
        for (const HeldBlock &block : gHeld) {
            (Mapped(block.range) ? keep : release).push_back(block);
        }
        gHeld = std::move(keep);
    }
    uint64_t given = 0;
    for (const HeldBlock &block : release) {
        gHeldBytes.fetch_sub(block.bytes);
        if (LvaFree(block.medium, ANY_NUMA, block.size, reinterpret_cast<void *>(static_cast<uintptr_t>(block.addr))) !=
            0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Lva free of held block(0x%llx) failed.",
                         static_cast<unsigned long long>(block.addr));
            continue;
        }
        given += block.bytes;
    }
    return given;
}

extern "C" void LvaHoldReapDue(void)
{
    if (gHeldBytes.load() != 0 && MfGetNanoTime() - gLastReapNs.load() >= REAP_PERIOD_NS) {
        (void)LvaHoldReap();
    }
}

extern "C" uint64_t LvaHeldBytes(void)
{
    return gHeldBytes.load();
}

extern "C" void LvaHoldReset(void)
{
    std::lock_guard<std::mutex> guard(gLock);
    gHolders.clear();
    gMapped.clear();
    gHeld.clear();
    gView = View();
    gHeldBytes.store(0);
}
