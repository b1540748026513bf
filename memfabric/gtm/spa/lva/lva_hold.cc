// Pool blocks held back while a client process may still map them: the
// processes that took the pool descriptors with what map replies gave each,
// the blocks given out without a known asker, and the held blocks with their
// release.
#include "memfabric/gtm/spa/lva/lva_hold.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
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

// A block as map replies name it: its file offset above, the file's id in
// the low 10 bits (ids stay below LVA_FD_MAX).
uint64_t ChargeKey(uint64_t fdId, uint64_t offset)
{
    return (offset << 10) | (fdId & (LVA_FD_MAX - 1));
}

struct Holder {
    int32_t pid;
    uint64_t start;  // start time in clock ticks: a reused pid is another process
    uint64_t key;
    // Blocks map replies gave it that it has not reported unmapped, with
    // how many times.
    std::unordered_map<uint64_t, uint32_t> mapped;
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
    uint64_t charge;
    bool viewed;  // also held while a holder's maps show it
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
uint64_t gCounted = 0;                              // guarded by gLock: counts in the holders' maps
std::atomic<uint64_t> gHeldBytes{0};
std::atomic<uint64_t> gLastReapNs{0};

// The reply this thread builds: its asker's key and what it counted so far.
thread_local uint64_t tAsker = 0;
thread_local std::vector<uint64_t> tCounted;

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

uint64_t Counts(const Holder &holder)
{
    uint64_t n = 0;
    for (const auto &entry : holder.mapped) {
        n += entry.second;
    }
    return n;
}

// Drops the holders that ended, with what they counted. Under gLock.
void PruneHolders()
{
    auto ended = std::remove_if(gHolders.begin(), gHolders.end(), [](const Holder &h) { return !Alive(h); });
    for (auto it = ended; it != gHolders.end(); ++it) {
        gCounted -= Counts(*it);
    }
    gHolders.erase(ended, gHolders.end());
}

Holder *HolderOf(uint64_t key)
{
    if (key == 0) {
        return nullptr;
    }
    for (Holder &holder : gHolders) {
        if (holder.key == key) {
            return &holder;
        }
    }
    return nullptr;
}

// Whether a living holder counts the block as mapped; holders found ended
// are dropped. Under gLock.
bool CountedByTheLiving(uint64_t charge)
{
    if (gCounted == 0) {
        return false;
    }
    bool counted = false;
    bool ended = false;
    for (const Holder &holder : gHolders) {
        if (holder.mapped.count(charge) == 0) {
            continue;
        }
        if (Alive(holder)) {
            counted = true;
            break;
        }
        ended = true;
    }
    if (ended) {
        PruneHolders();
    }
    return counted;
}

uint64_t NewKey()
{
    for (;;) {
        uint64_t key = 0;
        if (getrandom(&key, sizeof(key), 0) != static_cast<ssize_t>(sizeof(key))) {
            // No entropy source: still distinct, only guessable.
            key = MfGetNanoTime() ^ (static_cast<uint64_t>(getpid()) << 40);
        }
        if (key != 0 && HolderOf(key) == nullptr) {
            return key;
        }
    }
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

// Gives the blocks back to the allocator; the bytes given back.
uint64_t Release(const std::vector<HeldBlock> &release)
{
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

}  // namespace

extern "C" uint64_t LvaHoldAddHolder(int32_t pid)
{
    if (pid <= 0 || pid == getpid()) {
        return 0;
    }
    uint64_t start = StartTime(pid);
    if (start == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(gLock);
    PruneHolders();
    for (const Holder &holder : gHolders) {
        if (holder.pid == pid && holder.start == start) {
            return holder.key;
        }
    }
    uint64_t key = NewKey();
    gHolders.push_back({pid, start, key, {}});
    gHolderGen++;
    return key;
}

extern "C" void LvaHoldBeginReply(uint64_t key)
{
    tAsker = key;
    tCounted.clear();
}

extern "C" void LvaHoldEndReply(int kept)
{
    if (kept == 0 && !tCounted.empty()) {
        std::lock_guard<std::mutex> guard(gLock);
        Holder *holder = HolderOf(tAsker);
        for (uint64_t charge : tCounted) {
            if (holder == nullptr) {
                break;
            }
            auto it = holder->mapped.find(charge);
            if (it != holder->mapped.end()) {
                gCounted--;
                if (--it->second == 0) {
                    holder->mapped.erase(it);
                }
            }
        }
    }
    tAsker = 0;
    tCounted.clear();
}

extern "C" void LvaHoldMarkMapped(uint64_t addr, uint64_t length, uint64_t fdId, uint64_t offset)
{
    std::lock_guard<std::mutex> guard(gLock);
    Holder *asker = HolderOf(tAsker);
    if (asker != nullptr) {
        uint64_t charge = ChargeKey(fdId, offset);
        asker->mapped[charge]++;
        gCounted++;
        tCounted.push_back(charge);
        return;
    }
    MappedBlock &have = gMapped[addr];
    have.length = std::max(have.length, length);
    have.gen = ++gMapGen;
}

extern "C" int LvaHoldKeep(uint32_t medium, uint64_t addr, uint64_t size)
{
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gMapped.find(addr);
    bool marked = it != gMapped.end();
    if ((!marked && gCounted == 0) || gHolders.empty()) {
        if (marked) {
            gMapped.erase(it);
        }
        return 0;
    }
    MappedBlock mapped{};
    if (marked) {
        mapped = it->second;
        gMapped.erase(it);
    }
    uint64_t fdId = 0;
    uint64_t offset = 0;
    if (LvaTransLocalToMmapInfo(addr, &fdId, &offset) != 0) {
        return 0;
    }
    uint64_t bytes = LvaFreeLength(medium, size);
    FileRange range{fdId, offset, offset + std::max(bytes, mapped.length)};
    uint64_t charge = ChargeKey(fdId, offset);
    bool counted = CountedByTheLiving(charge);
    bool viewed = false;
    if (marked) {
        EnsureView(mapped.gen);
        viewed = Mapped(range);
    }
    if (!counted && !viewed) {
        return 0;
    }
    gHeld.push_back({medium, addr, size, bytes, range, charge, viewed});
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
        PruneHolders();
        bool viewed = std::any_of(gHeld.begin(), gHeld.end(), [](const HeldBlock &b) { return b.viewed; });
        if (viewed) {
            TakeView();
        }
        std::vector<HeldBlock> keep;
        for (const HeldBlock &block : gHeld) {
            bool still = CountedByTheLiving(block.charge) || (block.viewed && Mapped(block.range));
            (still ? keep : release).push_back(block);
        }
        gHeld = std::move(keep);
    }
    return Release(release);
}

extern "C" void LvaHoldUnmapped(uint64_t key, const LvaHoldRegion *regions, uint32_t count)
{
    std::vector<HeldBlock> release;
    {
        std::lock_guard<std::mutex> guard(gLock);
        Holder *holder = HolderOf(key);
        if (holder == nullptr) {
            return;
        }
        std::vector<uint64_t> done;
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t charge = ChargeKey(regions[i].fdId, regions[i].offset);
            auto it = holder->mapped.find(charge);
            if (it == holder->mapped.end()) {
                continue;
            }
            gCounted--;
            if (--it->second == 0) {
                holder->mapped.erase(it);
                done.push_back(charge);
            }
        }
        // Blocks held for the view wait for the reap, which reads it.
        std::vector<HeldBlock> keep;
        for (const HeldBlock &block : gHeld) {
            bool mine = !block.viewed && std::find(done.begin(), done.end(), block.charge) != done.end();
            (mine && !CountedByTheLiving(block.charge) ? release : keep).push_back(block);
        }
        gHeld = std::move(keep);
    }
    (void)Release(release);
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
    gCounted = 0;
    gHeldBytes.store(0);
}
