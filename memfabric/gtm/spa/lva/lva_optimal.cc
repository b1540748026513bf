// The fine-grained allocator: size classes, heaps, segments, pages and the
// statistics of blocks in use.
#include "memfabric/gtm/spa/lva/lva_optimal.h"

#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "chkmem.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/gtm/spa/lva/lva_lock.h"
#include "memfabric/gtm/spa/lva/lva_media.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"
#include "memfabric/gtm/spa/lva/lva_region.h"

namespace {

// A segment spans CHUNKS_PER_SEGMENT chunks. Only the first word of its first chunk holds
// LVA_SEGMENT_MAGIC, and FindSegment looks for it only at chunk boundaries.
constexpr uint64_t CHUNK = LVA_GRANULE;
constexpr uint32_t CHUNKS_PER_SEGMENT = LVA_SEGMENT_SIZE / CHUNK;
constexpr uint64_t TWO_MIB = 2097152ULL;
constexpr uint32_t PAGE_INDEX_MOD = 256;
// What KindOf returns for block sizes above 2 MiB. Callers reject any kind not below
// LVA_PAGE_BUTT.
constexpr uint32_t INVALID_KIND = 4;

// One heap per NUMA node, indexed by node number. gStat is shared by all heaps, and gRotate is the
// counter LvaMallocOptimal uses to pick heaps in turn.
LvaHeap gHeaps[LVA_NUMA_NUM];
LvaStat gStat;
std::once_flag gLocksOnce;
std::atomic<uint64_t> gRotate{0};

// Every lock here is set up once per process by whichever entry point runs first. The exit path
// leaves them initialized.
void InitLocksOnce()
{
    std::call_once(gLocksOnce, [] {
        LVA_RWLOCK_INIT(&gStat.lock);
        for (auto &heap : gHeaps) {
            LVA_RWLOCK_INIT(&heap.lock);
        }
    });
}

// Inverse of NeonBin. Classes 0 and 1 are 8 bytes, and 2..8 step by 8 up to 64. From 9 on, each
// power of two splits into four steps: index 9 gives n 2, j 1 and 64 + 16 = 80, index 13 gives 128
// + 32 = 160, and index 68 gives 2^20 + 4 * 2^18 = 2 MiB.
uint64_t BlockSizeOf(uint32_t index)
{
    if (index <= 1) {
        return 8;
    }
    if (index <= 8) {
        return 8ULL * index;
    }
    if (index <= 72) {
        uint32_t n = (index - 1) / 4;
        uint32_t j = index - 4 * n;
        return (1ULL << (n + 4)) + j * (1ULL << (n + 2));
    }
    return index == 73 ? 2097160ULL : 2097168ULL;
}

// Page kind of a block size; INVALID_KIND above 2 MiB.
uint32_t KindOf(uint64_t blockSize)
{
    // Small pages of 64 KiB take blocks up to 16 KiB, medium pages of 512 KiB take blocks up to
    // 128 KiB, and large pages of 4 MiB take blocks up to 2 MiB, as LvaGetPageSize gives.
    if (blockSize <= 16384) {
        return LVA_PAGE_SMALL;
    }
    if (blockSize <= 131072) {
        return LVA_PAGE_MEDIUM;
    }
    if (blockSize <= TWO_MIB) {
        return LVA_PAGE_LARGE;
    }
    return INVALID_KIND;
}

// Packs a page's state word: index in bits 0-15, the in-use flag in 16-31, capacity in 32-47 and
// blocks handed out in 48-63.
uint64_t MakeState(uint16_t index, uint16_t inUse, uint16_t capacity, uint16_t used)
{
    return static_cast<uint64_t>(index) | (static_cast<uint64_t>(inUse) << 16) |
           (static_cast<uint64_t>(capacity) << 32) | (static_cast<uint64_t>(used) << 48);
}

// Caller holds the page's lock. The cast applies delta modulo 2^16, so -1 counts a free.
void AddUsed(LvaPage *page, int delta)
{
    uint64_t s = page->state;
    page->state = MakeState(LVA_PAGE_INDEX(s), LVA_PAGE_IN_USE(s), LVA_PAGE_CAPACITY(s),
                            static_cast<uint16_t>(LVA_PAGE_USED(s) + delta));
}

// Under the page's lock: the head of its free list, or 0.
uint64_t PopBlock(LvaPage *page)
{
    // Free blocks form a list through their own first eight bytes. Each holds the next block's
    // address, and 0 ends the list.
    LVA_RWLOCK_WR(&page->lock);
    uint64_t block = page->freeHead;
    if (block != 0) {
        page->freeHead = *reinterpret_cast<uint64_t *>(static_cast<uintptr_t>(block));
        AddUsed(page, 1);
    }
    LVA_RWLOCK_UNLOCK(&page->lock);
    return block;
}

void SetUpPage(LvaSegment *seg, LvaPage *page, uint64_t blockSize)
{
    // Called under the heap lock on a page no one else can reach yet, which is why the free list
    // is written before the page lock is taken.
    uint64_t pageSize = LvaGetPageSize(seg->kind);
    uint16_t index = LVA_PAGE_INDEX(page->state);
    uint64_t systemPage = static_cast<uint64_t>(getpagesize());
    // Page 0 keeps the segment's magic and record address out of every block.
    uint64_t reserved = index != 0 ? 0 : (blockSize < systemPage ? 16 : systemPage);
    // With a 4 KiB system page, an 80-byte class on page 0 of a small segment loses 16 bytes and
    // gets (65536 - 16) / 80 = 819 blocks. A 2 MiB class on page 0 of a large segment loses 4096
    // bytes and gets 1 block, while page 1 gets 2.
    uint64_t capacity = (pageSize - reserved) / blockSize;
    uint64_t first = seg->addr + index * pageSize + reserved;
    // Threads the list in address order, so the lowest block is handed out first.
    for (uint64_t i = 0; i < capacity; ++i) {
        uint64_t block = first + i * blockSize;
        *reinterpret_cast<uint64_t *>(static_cast<uintptr_t>(block)) = i + 1 < capacity ? block + blockSize : 0;
    }
    LVA_RWLOCK_WR(&page->lock);
    page->blockSize = blockSize;
    page->freeHead = capacity != 0 ? first : 0;
    page->state = MakeState(index, 1, static_cast<uint16_t>(capacity), 0);
    LVA_RWLOCK_UNLOCK(&page->lock);
}

// Under the heap's lock: a page not yet in use, set up for blockSize.
LvaPage *LvaFindUnusedPage(LvaHeap *heap, uint64_t blockSize)
{
    // Segments are scanned newest first, and full ones are skipped. Null means no existing segment
    // of this kind has an unused page, and TakeBlock then makes a new segment.
    uint32_t kind = KindOf(blockSize);
    if (kind >= LVA_PAGE_BUTT) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Get page size failed, invalid block size(%llu).",
                     static_cast<unsigned long long>(blockSize));
        MF_LOG_LIMIT(MF_LOG_ERROR, "PageKind(%d) > PAGE_BUTT.", static_cast<int>(kind));
        return nullptr;
    }
    for (LvaSegment *seg = heap->segments[kind]; seg != nullptr; seg = seg->next) {
        LVA_RWLOCK_WR(&seg->lock);
        if (seg->pagesInUse == seg->pageCount) {
            LVA_RWLOCK_UNLOCK(&seg->lock);
            continue;
        }
        LvaPage *page = nullptr;
        for (uint32_t i = 0; i < seg->pageCount; ++i) {
            if (LVA_PAGE_IN_USE(seg->pages[i].state) == 0) {
                page = &seg->pages[i];
                break;
            }
        }
        if (page == nullptr) {
            LVA_RWLOCK_UNLOCK(&seg->lock);
            MF_LOG_LIMIT(MF_LOG_ERROR, "Init page block failed, no empty page, page size(%llu), block size(%llu).",
                         static_cast<unsigned long long>(LvaGetPageSize(kind)),
                         static_cast<unsigned long long>(blockSize));
            return nullptr;
        }
        // A page stays in use once set up; frees only return blocks to its list.
        SetUpPage(seg, page, blockSize);
        seg->pagesInUse++;
        LVA_RWLOCK_UNLOCK(&seg->lock);
        return page;
    }
    return nullptr;
}

// Under the heap's lock: a new segment of the given page kind at the head
// of the heap's list.
LvaSegment *LvaMallocSegmentDram(LvaHeap *heap, uint32_t kind)
{
    // The segment header and its trailing page array are calloc'd separately from the
    // LVA_SEGMENT_SIZE bytes of blocks, which come from the DRAM region layer of the heap's node.
    uint64_t pageSize = kind < LVA_PAGE_BUTT ? LvaGetPageSize(kind) : 0;
    if (pageSize == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc segment failed, page size(%u).", static_cast<uint32_t>(pageSize));
        return nullptr;
    }
    uint32_t pageCount = static_cast<uint32_t>(LVA_SEGMENT_SIZE / pageSize);
    auto *seg = static_cast<LvaSegment *>(calloc(1, sizeof(LvaSegment) + pageCount * sizeof(LvaPage)));
    if (seg == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc segment meta failed, segment size(%llu), numa(%u).", LVA_SEGMENT_SIZE,
                     heap->numa);
        return nullptr;
    }
    LVA_RWLOCK_INIT(&seg->lock);
    seg->magic = LVA_SEGMENT_MAGIC;
    seg->size = static_cast<uint32_t>(LVA_SEGMENT_SIZE);
    seg->numa = heap->numa;
    seg->pageCount = pageCount;
    seg->kind = kind;
    for (uint32_t i = 0; i < pageCount; ++i) {
        LVA_RWLOCK_INIT(&seg->pages[i].lock);
        seg->pages[i].state = MakeState(static_cast<uint16_t>(i), 0, 0, 0);
        seg->pages[i].segment = seg;
    }
    // On failure, each lock just initialized is destroyed and the metadata freed, so the heap's
    // list is unchanged.
    void *addr = RegionMalloc(LVA_MEDIUM_DRAM, heap->numa, LVA_SEGMENT_SIZE);
    if (addr == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc segment from region failed, segment size(%llu), numa(%u).", LVA_SEGMENT_SIZE,
                     heap->numa);
        for (uint32_t i = 0; i < pageCount; ++i) {
            LVA_RWLOCK_DESTROY(&seg->pages[i].lock);
        }
        LVA_RWLOCK_DESTROY(&seg->lock);
        free(seg);
        return nullptr;
    }
    seg->addr = reinterpret_cast<uintptr_t>(addr);
    auto *head = static_cast<uint64_t *>(addr);
    // The first 16 bytes hold the magic and the metadata's address. LvaFreeOptimal uses them to go
    // from a block back to its segment.
    head[0] = LVA_SEGMENT_MAGIC;
    head[1] = reinterpret_cast<uintptr_t>(seg);
    // Clearing the first word of every other chunk stops a magic left in reused region memory from
    // being taken for a segment start by FindSegment's backward scan.
    for (uint32_t c = 1; c < CHUNKS_PER_SEGMENT; ++c) {
        *reinterpret_cast<uint64_t *>(static_cast<uintptr_t>(seg->addr + c * CHUNK)) = 0;
    }
    seg->next = heap->segments[kind];
    heap->segments[kind] = seg;
    LvaStatSegmentCountInc();
    return seg;
}

// Under the statistics lock: every field but the lock.
int ZeroStat()
{
    // Zeroes everything from enabled to the end of LvaStat, so the lock placed before it stays
    // intact. The result is the one memset_s returns.
    constexpr size_t skip = offsetof(LvaStat, enabled);
    return memset_s(reinterpret_cast<char *>(&gStat) + skip, sizeof(gStat) - skip, 0, sizeof(gStat) - skip);
}

template <typename T>
void Raise(T &peak, T value)
{
    if (value > peak) {
        peak = value;
    }
}

// Counts only while statistics are enabled. Waste is block bytes minus requested bytes: a 65-byte
// request takes an 80-byte block and adds 15, and only the peak of the waste is kept. Classes at
// or above LVA_STAT_CLASS_NUM count toward the totals alone.
void CountAlloc(uint32_t cls, uint64_t size, uint64_t blockSize)
{
    LVA_RWLOCK_WR(&gStat.lock);
    if (gStat.enabled != 0) {
        gStat.blockBytes += blockSize;
        Raise(gStat.blockBytesPeak, gStat.blockBytes);
        gStat.requested += size;
        Raise(gStat.requestedPeak, gStat.requested);
        if (gStat.requested < gStat.blockBytes) {
            Raise(gStat.wastePeak, gStat.blockBytes - gStat.requested);
        }
        if (cls < LVA_STAT_CLASS_NUM) {
            LvaClassStat &c = gStat.classes[cls];
            c.blocks++;
            Raise(c.blocksPeak, c.blocks);
            c.requested += size;
            Raise(c.requestedPeak, c.requested);
            c.allocs++;
        }
    }
    LVA_RWLOCK_UNLOCK(&gStat.lock);
}

// Mirrors CountAlloc but leaves peaks alone. It returns the totals to their earlier values only
// when given the same request size as the allocation.
void CountFree(uint32_t cls, uint64_t size, uint64_t blockSize)
{
    LVA_RWLOCK_WR(&gStat.lock);
    if (gStat.enabled != 0) {
        if (cls < LVA_STAT_CLASS_NUM) {
            LvaClassStat &c = gStat.classes[cls];
            c.requested -= size;
            c.blocks--;
            c.frees++;
        }
        gStat.requested -= size;
        gStat.blockBytes -= blockSize;
    }
    LVA_RWLOCK_UNLOCK(&gStat.lock);
}

enum class TakeFailure { NONE, NO_SEGMENT, NO_PAGE };

// Under the heap's lock: a block of the class, from a page that has one or
// from a page newly set up; null and why when there is none.
void *TakeBlock(LvaHeap *heap, uint32_t cls, TakeFailure *why)
{
    // Pages already on the class list are tried first, each under its own lock. An unused page is
    // taken only when those are empty, and a new segment is made, followed by one more search,
    // only when no segment has such a page.
    LvaHeapClass &entry = heap->classes[cls];
    for (LvaPage *page = entry.pages; page != nullptr; page = page->next) {
        uint64_t block = PopBlock(page);
        if (block != 0) {
            return reinterpret_cast<void *>(static_cast<uintptr_t>(block));
        }
    }
    LvaPage *page = LvaFindUnusedPage(heap, entry.blockSize);
    if (page == nullptr) {
        if (LvaMallocSegmentDram(heap, KindOf(entry.blockSize)) == nullptr) {
            *why = TakeFailure::NO_SEGMENT;
            return nullptr;
        }
        page = LvaFindUnusedPage(heap, entry.blockSize);
        if (page == nullptr) {
            *why = TakeFailure::NO_PAGE;
            return nullptr;
        }
    }
    // The fresh page goes to the head of the class list, so the next allocation of this class
    // tries it first.
    page->next = entry.pages;
    entry.pages = page;
    uint64_t block = PopBlock(page);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(block));
}

// The segment that holds addr: the magic at one of the 16 chunk heads from
// addr's chunk down, never below the data start of addr's area.
uint64_t FindSegment(uint64_t addr)
{
    // Works only inside an area's data range, and the area lookup logs a miss. A segment is found
    // only if it starts on a multiple of CHUNK within CHUNKS_PER_SEGMENT chunks at or below addr;
    // otherwise the result is 0.
    uint64_t dataStart = 0;
    uint64_t dataEnd = 0;
    if (LvaMemAreaGetDataAddr(addr, &dataStart, &dataEnd) != 0 || addr < dataStart || addr >= dataEnd) {
        return 0;
    }
    uint64_t chunk = addr / CHUNK * CHUNK;
    for (uint32_t i = 0; i < CHUNKS_PER_SEGMENT && chunk >= dataStart; ++i, chunk -= CHUNK) {
        if (*reinterpret_cast<uint64_t *>(static_cast<uintptr_t>(chunk)) == LVA_SEGMENT_MAGIC) {
            return chunk;
        }
    }
    return 0;
}

}  // namespace

// Picks the smallest class whose block holds size, up to 2 MiB. Above 64 bytes, w is the size in
// 8-byte words minus one and b its top bit, and the two bits under b choose among four classes. 81
// bytes gives w 10, b 3 and 8 + 1 + 1 = 10, whose block is 96. 2 MiB gives class 68; larger sizes
// give 73, and 0 gives 1.
extern "C" uint32_t NeonBin(uint64_t size)
{
    if (size <= 8) {
        return 1;
    }
    if (size <= 64) {
        return static_cast<uint32_t>((size + 7) / 8);
    }
    if (size <= TWO_MIB) {
        uint64_t w = (size + 7) / 8 - 1;
        uint32_t b = 63U - static_cast<uint32_t>(__builtin_clzll(w));
        return 4 * (b - 1) + static_cast<uint32_t>((w >> (b - 2)) & 3) + 1;
    }
    return 73;
}

extern "C" uint64_t LvaGetBlockSizeByIndex(uint32_t index)
{
    return index < LVA_CLASS_NUM ? BlockSizeOf(index) : 0;
}

// LVA_PAGE_BUTT maps to 0, which LvaMallocSegmentDram treats as failure; other unknown kinds map
// to 1.
extern "C" uint64_t LvaGetPageSize(uint32_t kind)
{
    switch (kind) {
        case LVA_PAGE_SMALL:
            return 65536;
        case LVA_PAGE_MEDIUM:
            return 524288;
        case LVA_PAGE_LARGE:
            return 4194304;
        case LVA_PAGE_BUTT:
            return 0;
        default:
            return 1;
    }
}

extern "C" LvaStat *LvaGetStat(void)
{
    return &gStat;
}

// Like LvaGetStat, this returns an unlocked pointer, and null for numa at or above LVA_NUMA_NUM.
extern "C" LvaHeap *LvaGetHeap(uint32_t numa)
{
    return numa < LVA_NUMA_NUM ? &gHeaps[numa] : nullptr;
}

extern "C" void LvaStatSegmentCountInc(void)
{
    LVA_RWLOCK_WR(&gStat.lock);
    if (gStat.enabled != 0) {
        gStat.segments++;
    }
    LVA_RWLOCK_UNLOCK(&gStat.lock);
}

extern "C" void LvaStatSegmentCountDec(void)
{
    LVA_RWLOCK_WR(&gStat.lock);
    if (gStat.enabled != 0 && gStat.segments != 0) {
        gStat.segments--;
    }
    LVA_RWLOCK_UNLOCK(&gStat.lock);
}

// Bytes inside segments not handed out as blocks, so reserved head bytes and pages not yet set up
// count as free. Returns 0 and logs while statistics are off.
extern "C" uint64_t LvaMemGetGrainFreeSize(void)
{
    InitLocksOnce();
    LVA_RWLOCK_RD(&gStat.lock);
    bool enabled = gStat.enabled != 0;
    uint64_t size = gStat.segments * LVA_SEGMENT_SIZE - gStat.blockBytes;
    LVA_RWLOCK_UNLOCK(&gStat.lock);
    if (!enabled) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva stat not opened.");
        return 0;
    }
    return size;
}

extern "C" int LvaNumaInitOptimalDram(void)
{
    return 0;
}

// Enables statistics, then gives each heap its node number and every class its block size from
// BlockSizeOf. A failed zeroing is logged and leaves enabled as it was, and 0 is still returned.
extern "C" int LvaNumaInitOptimal(void)
{
    InitLocksOnce();
    LVA_RWLOCK_WR(&gStat.lock);
    int ret = ZeroStat();
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva init stat failed(%d).", ret);
    } else {
        gStat.enabled = 1;
    }
    LVA_RWLOCK_UNLOCK(&gStat.lock);
    for (uint32_t n = 0; n < LVA_NUMA_NUM; ++n) {
        LVA_RWLOCK_WR(&gHeaps[n].lock);
        gHeaps[n].numa = n;
        for (uint32_t c = 0; c < LVA_CLASS_NUM; ++c) {
            gHeaps[n].classes[c].blockSize = BlockSizeOf(c);
        }
        LVA_RWLOCK_UNLOCK(&gHeaps[n].lock);
    }
    return 0;
}

// Frees each segment's metadata and clears the class page lists, whose pages lived in that
// metadata. The segments' block memory is not handed back to the region layer here. Statistics are
// then zeroed and switched off.
extern "C" void LvaOptimalExit(void)
{
    InitLocksOnce();
    for (auto &heap : gHeaps) {
        LVA_RWLOCK_WR(&heap.lock);
        for (auto &list : heap.segments) {
            while (list != nullptr) {
                LvaSegment *seg = list;
                list = seg->next;
                for (uint32_t i = 0; i < seg->pageCount; ++i) {
                    LVA_RWLOCK_DESTROY(&seg->pages[i].lock);
                }
                LVA_RWLOCK_DESTROY(&seg->lock);
                free(seg);
            }
        }
        for (auto &entry : heap.classes) {
            entry.pages = nullptr;
        }
        LVA_RWLOCK_UNLOCK(&heap.lock);
    }
    LVA_RWLOCK_WR(&gStat.lock);
    (void)ZeroStat();
    gStat.enabled = 0;
    LVA_RWLOCK_UNLOCK(&gStat.lock);
}

extern "C" void *LvaMallocOptimal(uint32_t medium, uint32_t numaMask, uint64_t size)
{
    (void)numaMask;  // the rotation alone picks the heap
    // Up to count attempts, each taking the next rotation value modulo the medium's node count.
    // With 2 nodes and gRotate at 5, the first try uses node 1 and the next node 0. Concurrent
    // callers share the counter, and a count of 0 returns null at once.
    uint32_t count = RegionNumaNumberGet(medium);
    for (uint32_t t = 0; t < count; ++t) {
        uint32_t index = static_cast<uint32_t>(gRotate.fetch_add(1, std::memory_order_relaxed) % count);
        if (medium == LVA_MEDIUM_AEP) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "MallocAEP is not supported in current version.");
            continue;
        }
        // Only DRAM is served; other media use up every attempt and end in null.
        if (medium != LVA_MEDIUM_DRAM) {
            continue;
        }
        if ((RegionNumaMaskGet(LVA_MEDIUM_DRAM) & (1U << index)) == 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Numa index is invalid, numa id(%u bytes).", index);
            continue;
        }
        if (index >= LVA_NUMA_NUM) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Numa index(%u) invalid.", index);
            continue;
        }
        LvaHeap *heap = &gHeaps[index];
        LVA_RWLOCK_WR(&heap->lock);
        // The class and block come from the chosen heap under its write lock. On failure the lock
        // is dropped and the next node is tried.
        uint32_t cls = NeonBin(size);
        TakeFailure failure = TakeFailure::NONE;
        void *block = TakeBlock(heap, cls, &failure);
        if (block == nullptr) {
            uint64_t blockSize = heap->classes[cls].blockSize;
            uint32_t kind = KindOf(blockSize);
            auto pageSize = static_cast<uint32_t>(kind < LVA_PAGE_BUTT ? LvaGetPageSize(kind) : 0);
            if (failure == TakeFailure::NO_PAGE) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "No unused page, page size(%u), block size(%llu).", pageSize,
                             static_cast<unsigned long long>(blockSize));
            } else {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc new segment failed, page size(%u), block size(%llu).", pageSize,
                             static_cast<unsigned long long>(blockSize));
            }
            LVA_RWLOCK_UNLOCK(&heap->lock);
            MF_LOG_LIMIT(MF_LOG_ERROR, "Unable to allocate memory (%llu bytes).",
                         static_cast<unsigned long long>(size));
            continue;
        }
        // Counts only requests under 2 MiB, the same test LvaFreeOptimal applies.
        if (size < TWO_MIB) {
            CountAlloc(cls, size, heap->classes[cls].blockSize);
        }
        LVA_RWLOCK_UNLOCK(&heap->lock);
        return block;
    }
    MF_LOG_LIMIT(MF_LOG_ERROR, "Lva malloc optimal failed, no numa has space to malloc.");
    return nullptr;
}

extern "C" int LvaFreeOptimal(uint32_t medium, uint32_t numaMask, uint64_t size, void *addr)
{
    (void)numaMask;
    if (medium == LVA_MEDIUM_AEP) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Free aep is not supported in current version.");
        return -1;
    }
    if (medium != LVA_MEDIUM_DRAM) {
        return -1;
    }
    uint64_t block = reinterpret_cast<uintptr_t>(addr);
    // The magic at a chunk head gives the segment start and its second word the metadata. The
    // metadata's own magic and page kind are checked before it is used.
    uint64_t segAddr = FindSegment(block);
    if (segAddr == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Free object failed, invalid object address.");
        return -1;
    }
    auto *seg = reinterpret_cast<LvaSegment *>(static_cast<uintptr_t>(reinterpret_cast<uint64_t *>(segAddr)[1]));
    if (seg == nullptr || seg->magic != LVA_SEGMENT_MAGIC) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Free object failed, invalid seg meta data address.");
        return -1;
    }
    if (seg->kind >= LVA_PAGE_BUTT) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Free object failed, invalid page kind(%d).", static_cast<int>(seg->kind));
        return -1;
    }
    uint64_t pageSize = LvaGetPageSize(seg->kind);
    // The page index is the block's offset divided by the page size: in a small-page segment at S,
    // a block at S + 0x30010 lies on page 3.
    LvaPage *page = &seg->pages[((block - segAddr) / pageSize) % PAGE_INDEX_MOD];
    LVA_RWLOCK_WR(&page->lock);
    *reinterpret_cast<uint64_t *>(addr) = page->freeHead;
    // The freed block's first eight bytes now link to the old list head. The block's class for
    // statistics comes from size, while its byte count comes from the page.
    page->freeHead = block;
    AddUsed(page, -1);
    uint64_t blockSize = page->blockSize;
    LVA_RWLOCK_UNLOCK(&page->lock);
    if (size < TWO_MIB) {
        CountFree(NeonBin(size), size, blockSize);
    }
    return 0;
}
