// Memory regions: free areas in buckets, coalescing, expansion, NUMA tables
// and capacity figures.
#include "memfabric/gtm/spa/lva/lva_region.h"

#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/gtm/spa/lva/lva_extent.h"
#include "memfabric/gtm/spa/lva/lva_lock.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"
#include "memfabric/gtm/spa/lva/lva_optimal.h"

namespace {

// Band 0 spans BAND0_MIN to BAND0_MAX inclusive, band 1 spans BAND0_MAX + 1 up to BAND2_MIN - 1,
// and band 2 starts at BAND2_MIN.
constexpr uint64_t BAND0_MIN = 2097152ULL;
constexpr uint64_t BAND0_MAX = 67108863ULL;
constexpr uint64_t BAND2_MIN = 134217728ULL;
// RegionMalloc compares the integer percentage remain * 100 / total against this value, so 199 MiB
// left of 1000 MiB gives 19 and starts an expansion.
constexpr uint64_t EXPAND_PERCENT = 20;

// Null wherever no media region has joined. MemoryRegionJoin creates an entry on first join, and
// only LvaMemoryRegionExit frees it.
LvaMemoryRegion *gRegions[LVA_MEDIUM_NUM][LVA_NUMA_NUM];
// gNumaMax and gNumaNum both hold the count of nodes that have a region, and gNumaMask holds their
// bits. MemoryRegionJoin recomputes all three after each successful join.
uint32_t gNumaMax[LVA_MEDIUM_NUM];
uint32_t gNumaNum[LVA_MEDIUM_NUM];
uint32_t gNumaMask[LVA_MEDIUM_NUM];
// One set of counters is shared by every region, but each region's lock covers only that region,
// so these counters are only changed atomically.
LvaRegionStat gStat[LVA_REGION_STAT_BANDS];

// Expansion threads still running, and the test hold.
std::mutex gExpandMutex;
std::condition_variable gExpandCond;
// gExpandRunning is raised before an expansion thread is started and lowered as the thread's last
// step, and LvaMemoryRegionExit waits for it to reach zero. gExpandStarts counts every start
// attempt, including failed ones.
uint64_t gExpandRunning = 0;
uint64_t gExpandStarts = 0;
bool gExpandHold = false;

// Worked example: 96 MiB (100663296) is above BAND0_MAX and below BAND2_MIN, so it falls in band
// 1. A 1 MiB length returns -1.
int Band(uint64_t length)
{
    if (length >= BAND2_MIN) {
        return 2;
    }
    if (length > BAND0_MAX) {
        return 1;
    }
    return length >= BAND0_MIN ? 0 : -1;
}

void StatMove(uint64_t length, bool add)
{
    // Free areas shorter than 2 MiB are counted in no band.
    int band = Band(length);
    if (band < 0) {
        return;
    }
    if (add) {
        __atomic_add_fetch(&gStat[band].count, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&gStat[band].bytes, length, __ATOMIC_RELAXED);
    } else {
        __atomic_sub_fetch(&gStat[band].count, 1, __ATOMIC_RELAXED);
        __atomic_sub_fetch(&gStat[band].bytes, length, __ATOMIC_RELAXED);
    }
}

uint64_t BucketOf(uint64_t length)
{
    // The bucket is the number of whole granules, clamped at the last bucket. 1 MiB gives bucket
    // 4, 300 KiB gives bucket 1, and any length of 1023 granules or more shares bucket 1023.
    uint64_t bucket = length / LVA_GRANULE;
    return bucket < LVA_BUCKET_NUM ? bucket : LVA_BUCKET_NUM - 1;
}

// Keeps buckets, their counters and the band statistics in step with the
// free areas of one region.
struct BucketHooks {
    LvaMemoryRegion *region;

    // Precondition: the area is linked in bucket area->bucket. The band figures use the current
    // area->length, so this must run before the length changes, or the statistics drift.
    void Removed(LvaFreeArea *area)
    {
        LvaFreeBucket &bucket = region->buckets[area->bucket];
        if (area->prev != nullptr) {
            area->prev->next = area->next;
        } else {
            bucket.head = area->next;
        }
        if (area->next != nullptr) {
            area->next->prev = area->prev;
        } else {
            bucket.tail = area->prev;
        }
        // Stale links are cleared so that a later Added starts from a detached node.
        area->prev = area->next = nullptr;
        __atomic_sub_fetch(&region->bucketCount[area->bucket], 1, __ATOMIC_RELAXED);
        StatMove(area->length, false);
    }

    void Added(LvaFreeArea *area)
    {
        // The bucket is recomputed from the current length. Appending at the tail means FirstFit
        // meets the oldest area of a bucket first.
        area->bucket = BucketOf(area->length);
        LvaFreeBucket &bucket = region->buckets[area->bucket];
        area->next = nullptr;
        area->prev = bucket.tail;
        if (bucket.tail != nullptr) {
            bucket.tail->next = area;
        } else {
            bucket.head = area;
        }
        bucket.tail = area;
        __atomic_add_fetch(&region->bucketCount[area->bucket], 1, __ATOMIC_RELAXED);
        StatMove(area->length, true);
    }
};

int InsertFree(LvaMemoryRegion *region, uint64_t start, uint64_t length)
{
    BucketHooks hooks{region};
    // The hooks are handed to ExtentInsert so that every area it adds or drops is also linked into
    // or unlinked from the buckets. Callers treat 0 as success.
    return lva::ExtentInsert<LvaFreeArea>(&region->tree, start, length, hooks);
}

// Under the region's write lock: the first free area of at least length,
// scanning the buckets from the one of that length upwards.
LvaFreeArea *FirstFit(LvaMemoryRegion *region, uint64_t length)
{
    // Only the starting bucket can hold areas shorter than length: an area in bucket b >
    // BucketOf(length) is at least b granules long. For example, a 300 KiB request starts in
    // bucket 1, where a 256 KiB area fails the check and is skipped.
    for (uint64_t b = BucketOf(length); b < LVA_BUCKET_NUM; ++b) {
        for (LvaFreeArea *area = region->buckets[b].head; area != nullptr; area = area->next) {
            if (area->length >= length) {
                return area;
            }
        }
    }
    return nullptr;
}

// Under the region's write lock: cuts [start, start + length) from the low
// end of area.
void TakeLow(LvaMemoryRegion *region, LvaFreeArea *area, uint64_t length)
{
    BucketHooks hooks{region};
    // Unlinking happens first, while area->length still holds the old length, so the old length's
    // band is debited.
    hooks.Removed(area);
    if (area->length == length) {
        rb_erase(&area->tree, &region->tree);
        return;
    }
    // The remainder's header is written into the free memory at the cut point. This is inside the
    // area because FirstFit guaranteed area->length > length on this path.
    auto *rest = reinterpret_cast<LvaFreeArea *>(static_cast<uintptr_t>(area->start + length));
    rest->start = area->start + length;
    rest->end = area->end;
    rest->length = area->end - rest->start;
    // The remainder covers the tail of the same range, so it takes the old node's place without
    // changing tree order. Example: cutting 256 KiB from a 1 MiB area leaves 768 KiB at start +
    // 256 KiB, which goes into bucket 3.
    rb_replace_node(&area->tree, &rest->tree, &region->tree);
    hooks.Added(rest);
}

void ClearExpanding(LvaMemoryRegion *region)
{
    // The flag is cleared under the write lock because RegionMalloc reads and sets it under that
    // same lock.
    LVA_RWLOCK_WR(&region->lock);
    __atomic_store_n(&region->expanding, 0, __ATOMIC_RELAXED);
    LVA_RWLOCK_UNLOCK(&region->lock);
}

void ExpandEnded()
{
    std::lock_guard<std::mutex> guard(gExpandMutex);
    // The notify wakes LvaMemoryRegionExit, which may be waiting for the count to reach zero.
    gExpandRunning--;
    gExpandCond.notify_all();
}

uint64_t AlignUp(uint64_t value, uint64_t align)
{
    // Example: 300000 rounded up to 262144 gives (300000 + 262143) / 262144 = 2 granules, which is
    // 524288.
    return (value + align - 1) / align * align;
}

// NUMA nodes with a region of the medium.
uint32_t RegionCount(uint32_t medium)
{
    uint32_t count = 0;
    for (uint32_t n = 0; n < LVA_NUMA_NUM; ++n) {
        count += gRegions[medium][n] != nullptr ? 1 : 0;
    }
    return count;
}

}  // namespace

extern "C" LvaMemoryRegion *LvaGetMemoryRegion(uint32_t medium, uint32_t numa)
{
    if (medium >= LVA_MEDIUM_NUM || numa >= LVA_NUMA_NUM) {
        return nullptr;
    }
    return gRegions[medium][numa];
}

extern "C" void RegionNumaMaxNumberUpdate(void)
{
    for (uint32_t m = 0; m < LVA_MEDIUM_NUM; ++m) {
        gNumaMax[m] = RegionCount(m);
    }
}

extern "C" void RegionNumaNumberUpdate(void)
{
    for (uint32_t m = 0; m < LVA_MEDIUM_NUM; ++m) {
        gNumaNum[m] = RegionCount(m);
    }
}

extern "C" void RegionNumaMaskUpdate(void)
{
    for (uint32_t m = 0; m < LVA_MEDIUM_NUM; ++m) {
        uint32_t mask = 0;
        for (uint32_t n = 0; n < LVA_NUMA_NUM; ++n) {
            // Bit n is set for each node n that has a region. Regions on nodes 0 and 2 give 0b101,
            // which is 5.
            mask |= gRegions[m][n] != nullptr ? (1U << n) : 0;
        }
        gNumaMask[m] = mask;
    }
}

extern "C" uint32_t RegionNumaMaxNumberGet(uint32_t medium)
{
    return medium < LVA_MEDIUM_NUM ? gNumaMax[medium] : 0;
}

extern "C" uint32_t RegionNumaNumberGet(uint32_t medium)
{
    return medium < LVA_MEDIUM_NUM ? gNumaNum[medium] : 0;
}

extern "C" uint32_t RegionNumaMaskGet(uint32_t medium)
{
    return medium < LVA_MEDIUM_NUM ? gNumaMask[medium] : 0;
}

extern "C" uint32_t LvaGetNumaNumber(uint32_t medium)
{
    if (medium >= LVA_MEDIUM_NUM) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Invalid para, medium type(%d).", medium);
        return 0;
    }
    return RegionNumaNumberGet(medium);
}

extern "C" uint32_t LvaGetNumaMask(uint32_t medium)
{
    if (medium >= LVA_MEDIUM_NUM) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Invalid para, medium type(%d).", medium);
        return 0;
    }
    return RegionNumaMaskGet(medium);
}

extern "C" const LvaRegionStat *LvaGetRegionStat(uint32_t index)
{
    return index < LVA_REGION_STAT_BANDS ? &gStat[index] : nullptr;
}

extern "C" int MemoryRegionJoin(const LvaMediaRegion *mr)
{
    // The start is aligned up to a granule, then one more granule is skipped, and the end is
    // aligned down. Example: begin 0x40010000 aligns to 0x40040000, so data starts at 0x40080000.
    uint64_t dataStart = AlignUp(mr->begin, LVA_GRANULE) + LVA_GRANULE;
    uint64_t dataEnd = mr->end / LVA_GRANULE * LVA_GRANULE;
    LvaMemAreaDesc desc = {mr->numa, mr->begin, mr->end, 0, 0, dataStart, dataEnd, mr->fdId, mr->offset};
    // Short-circuit order means LvaMemAreaAdd registers the range only after the medium and node
    // checks pass. The dataEnd <= dataStart test keeps dataEnd - dataStart from wrapping.
    if (mr->medium >= LVA_MEDIUM_NUM || mr->numa >= LVA_NUMA_NUM || dataEnd <= dataStart || LvaMemAreaAdd(&desc) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Region join failed, medium(%d) numa id(%d).", mr->medium, mr->numa);
        return -1;
    }
    LvaMemoryRegion *region = gRegions[mr->medium][mr->numa];
    if (region == nullptr) {
        // calloc leaves the buckets, counters, total, remain and expanding at zero, and the region
        // is published before its first area is inserted.
        region = static_cast<LvaMemoryRegion *>(calloc(1, sizeof(LvaMemoryRegion)));
        if (region == nullptr) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Memory region malloc failed, medium(%d) numa id(%d).", mr->medium, mr->numa);
            return -1;
        }
        LVA_RWLOCK_INIT(&region->lock);
        region->tree = RB_ROOT_INIT;
        region->medium = mr->medium;
        region->numa = mr->numa;
        gRegions[mr->medium][mr->numa] = region;
    }
    LVA_RWLOCK_WR(&region->lock);
    int ret = InsertFree(region, dataStart, dataEnd - dataStart);
    // total, remain and the NUMA tables change only after the area is in the tree, so a failed
    // insert leaves the capacity figures as they were.
    if (ret == 0) {
        region->total += dataEnd - dataStart;
        region->remain += dataEnd - dataStart;
        RegionNumaMaxNumberUpdate();
        RegionNumaNumberUpdate();
        RegionNumaMaskUpdate();
    }
    LVA_RWLOCK_UNLOCK(&region->lock);
    return ret;
}

extern "C" int LvaMemoryRegionInit(void)
{
    for (uint32_t m = 0; m < LVA_MEDIUM_NUM; ++m) {
        for (uint32_t n = 0; n < LVA_NUMA_NUM; ++n) {
            LvaMediaRegion mr = {m, n, 0, 0, 0, 0};
            // A nonzero result means there is no media region for this pair, and the pair is
            // skipped without logging.
            if (MediaRegionMalloc(&mr) != 0) {
                continue;
            }
            int ret = MemoryRegionJoin(&mr);
            // The first failed join aborts initialisation with its code, and regions joined
            // earlier stay in place.
            if (ret != 0) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Memory region init failed, ret(%d).", ret);
                return ret;
            }
        }
    }
    return 0;
}

extern "C" void LvaMemoryRegionExit(void)
{
    {
        std::unique_lock<std::mutex> lock(gExpandMutex);
        // This wait keeps a running expansion thread from touching a region after it is freed.
        // While the test hold is set, a started thread blocks and so does this wait.
        gExpandCond.wait(lock, [] { return gExpandRunning == 0; });
    }
    for (uint32_t m = 0; m < LVA_MEDIUM_NUM; ++m) {
        for (uint32_t n = 0; n < LVA_NUMA_NUM; ++n) {
            if (gRegions[m][n] != nullptr) {
                LVA_RWLOCK_DESTROY(&gRegions[m][n]->lock);
                // Only the region record is freed here, because the free-area headers live inside
                // the pool memory itself.
                free(gRegions[m][n]);
                gRegions[m][n] = nullptr;
            }
        }
        gNumaMax[m] = gNumaNum[m] = gNumaMask[m] = 0;
    }
    for (auto &band : gStat) {
        __atomic_store_n(&band.count, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&band.bytes, 0, __ATOMIC_RELAXED);
    }
}

extern "C" void *RegionExpandHandle(void *arg)
{
    auto *region = static_cast<LvaMemoryRegion *>(arg);
    {
        std::unique_lock<std::mutex> lock(gExpandMutex);
        // The hold is checked before the media region is taken, so a test can stall the expansion
        // at this point.
        gExpandCond.wait(lock, [] { return !gExpandHold; });
    }
    LvaMediaRegion mr = {static_cast<uint32_t>(region->medium), static_cast<uint32_t>(region->numa), 0, 0, 0, 0};
    // If MediaRegionMalloc fails, nothing is joined and no log is written. If the join fails, the
    // media region is handed back.
    if (MediaRegionMalloc(&mr) == 0) {
        int ret = MemoryRegionJoin(&mr);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Memory region join failed, medium(%d) numa id(%d) ret(%d).", mr.medium, mr.numa,
                         ret);
            (void)MediaRegionFree(&mr);
        }
    }
    // The flag is cleared before the running count drops, so LvaMemoryRegionExit cannot free the
    // region while ClearExpanding still needs its lock.
    ClearExpanding(region);
    ExpandEnded();
    return nullptr;
}

extern "C" void RegionExpand(LvaMemoryRegion *region)
{
    uint64_t total = 0;
    uint64_t free = 0;
    MediaRegionCapInfo(static_cast<uint32_t>(region->medium), static_cast<uint32_t>(region->numa), &total, &free);
    // The caller has already set expanding to 1. With no free media capacity no thread is started,
    // and clearing the flag lets a later allocation retry.
    if (free == 0) {
        ClearExpanding(region);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(gExpandMutex);
        // The count is raised before the thread exists, so LvaMemoryRegionExit's wait covers a
        // thread that has not run yet.
        gExpandRunning++;
        gExpandStarts++;
    }
    int ret = MFSwitchThreadAsync(region, RegionExpandHandle);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Create expand task failed, medium(%d) numa id(%d) ret(%d).",
                     static_cast<int>(region->medium), static_cast<int>(region->numa), ret);
        // The flag and running count are undone as if the thread had run, but gExpandStarts keeps
        // the attempt.
        ClearExpanding(region);
        ExpandEnded();
    }
}

extern "C" void *RegionMalloc(uint32_t medium, uint32_t numa, uint64_t length)
{
    LvaMemoryRegion *region = LvaGetMemoryRegion(medium, numa);
    if (region == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Region is null, medium(%d) numa id(%d).", medium, numa);
        return nullptr;
    }
    LVA_RWLOCK_WR(&region->lock);
    // Free areas are whole granules: a shorter request is refused outright.
    LvaFreeArea *area = length < LVA_GRANULE ? nullptr : FirstFit(region, length);
    if (area == nullptr) {
        uint64_t remain = region->remain;
        LVA_RWLOCK_UNLOCK(&region->lock);
        MF_LOG_LIMIT(MF_LOG_WARN, "Areas scan failed, length(%llu) remain(%llu).",
                     static_cast<unsigned long long>(length), static_cast<unsigned long long>(remain));
        return nullptr;
    }
    uint64_t start = area->start;
    TakeLow(region, area, length);
    // The taken range is inserted back at its old start before the lock is released, and the
    // caller gets null.
    if (region->remain < length) {
        (void)InsertFree(region, start, length);
        uint64_t remain = region->remain;
        LVA_RWLOCK_UNLOCK(&region->lock);
        MF_LOG_LIMIT(MF_LOG_WARN, "Malloc region failed, length(%llu) longer than remain(%llu).",
                     static_cast<unsigned long long>(length), static_cast<unsigned long long>(remain));
        return nullptr;
    }
    region->remain -= length;
    // Example: with total 1000 MiB and 150 MiB left, 150 * 100 / 1000 gives 15, which is below 20.
    // An expansion starts only if none is already flagged.
    bool expand = region->total != 0 && region->remain * 100 / region->total < EXPAND_PERCENT && region->expanding == 0;
    if (expand) {
        // The flag is set under the write lock, so only one of several concurrent callers starts
        // an expansion.
        __atomic_store_n(&region->expanding, 1, __ATOMIC_RELAXED);
    }
    LVA_RWLOCK_UNLOCK(&region->lock);
    // RegionExpand is called after unlocking because it may call ClearExpanding, which takes this
    // region's write lock again.
    if (expand) {
        RegionExpand(region);
    }
    return reinterpret_cast<void *>(static_cast<uintptr_t>(start));
}

extern "C" int RegionFree(uint32_t medium, uint32_t numa, void *addr, uint64_t length)
{
    LvaMemoryRegion *region = LvaGetMemoryRegion(medium, numa);
    if (region == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Region is null, medium(%d) numa id(%d).", medium, numa);
        return -1;
    }
    LVA_RWLOCK_WR(&region->lock);
    // The address and length are inserted as given. remain grows only when the insert succeeds.
    int ret = InsertFree(region, reinterpret_cast<uintptr_t>(addr), length);
    if (ret == 0) {
        region->remain += length;
    }
    LVA_RWLOCK_UNLOCK(&region->lock);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Areas scan failed, medium(%d) numa id(%d).", medium, numa);
        return -1;
    }
    return 0;
}

extern "C" void *RegionMallocByMask(uint32_t medium, uint32_t numaMask, uint64_t length)
{
    uint32_t count = RegionNumaNumberGet(medium);
    int best = -1;
    uint64_t bestRemain = 0;
    for (uint32_t n = 0; n < count && n < LVA_NUMA_NUM; ++n) {
        LvaMemoryRegion *region = gRegions[medium][n];
        if ((numaMask & (1U << n)) == 0 || region == nullptr) {
            continue;
        }
        LVA_RWLOCK_RD(&region->lock);
        uint64_t remain = region->remain;
        LVA_RWLOCK_UNLOCK(&region->lock);
        // The node with the most remaining bytes wins, and the strict comparison keeps the lowest
        // node on a tie. For example, remains of 40 and 40 on nodes 0 and 1 pick node 0.
        if (best < 0 || remain > bestRemain) {
            best = static_cast<int>(n);
            bestRemain = remain;
        }
    }
    if (best < 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Region is null, medium(%d) numa mask(%d).", medium, numaMask);
        return nullptr;
    }
    // Only the chosen node is tried, and its remain may have changed since it was read without a
    // held lock.
    return RegionMalloc(medium, static_cast<uint32_t>(best), length);
}

extern "C" int RegionFreeByMask(uint32_t medium, uint32_t numaMask, void *addr, uint64_t length)
{
    uint32_t numa = 0;
    // The node comes from the address registry filled by MemoryRegionJoin. numaMask is not used to
    // pick it and appears only in the log.
    if (LvaMemAreaGetNumaId(reinterpret_cast<uintptr_t>(addr), &numa) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Invalid, length(%llu) medium(%d) numa mask(%d).",
                     static_cast<unsigned long long>(length), medium, numaMask);
        return -1;
    }
    return RegionFree(medium, numa, addr, length);
}

extern "C" int LvaIsMemExpand(uint32_t medium, uint32_t numaMask)
{
    if (medium >= LVA_MEDIUM_NUM) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Invalid para, medium type(%d).", medium);
        return 0;
    }
    for (uint32_t n = 0; n < LVA_NUMA_NUM; ++n) {
        LvaMemoryRegion *region = gRegions[medium][n];
        // This is an unlocked snapshot. It returns 1 if any masked node has an expansion flagged.
        if ((numaMask & (1U << n)) != 0 && region != nullptr &&
            __atomic_load_n(&region->expanding, __ATOMIC_RELAXED) == 1) {
            return 1;
        }
    }
    return 0;
}

extern "C" int MemoryRegionCapacity(uint32_t medium, uint32_t numaMask, uint64_t *total, uint64_t *used)
{
    uint64_t sumTotal = 0;
    uint64_t sumRemain = 0;
    // Sums are taken only when node 0 has a region. An out-of-range medium, or no region on node
    // 0, reports zero total and zero used with result 0.
    if (medium < LVA_MEDIUM_NUM && gRegions[medium][0] != nullptr) {
        uint32_t count = RegionNumaNumberGet(medium);
        for (uint32_t n = 0; n < count && n < LVA_NUMA_NUM; ++n) {
            LvaMemoryRegion *region = gRegions[medium][n];
            if ((numaMask & (1U << n)) == 0 || region == nullptr) {
                continue;
            }
            LVA_RWLOCK_RD(&region->lock);
            sumTotal += region->total;
            sumRemain += region->remain;
            LVA_RWLOCK_UNLOCK(&region->lock);
        }
    }
    uint64_t sumUsed = sumTotal - sumRemain;
    if (medium == LVA_MEDIUM_DRAM) {
        // Room inside segments is taken from the region but not yet in use.
        uint64_t grainFree = LvaMemGetGrainFreeSize();
        // Example: total 8 GiB with 6 GiB remaining gives 2 GiB used. Subtracting 512 MiB of free
        // segment room leaves 1.5 GiB. The result is floored at zero rather than wrapping.
        sumUsed = sumUsed > grainFree ? sumUsed - grainFree : 0;
    }
    *total = sumTotal;
    *used = sumUsed;
    return 0;
}

extern "C" int LvaGetCapacity(uint32_t medium, uint32_t numaMask, uint64_t *total, uint64_t *used)
{
    if (medium >= LVA_MEDIUM_NUM) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Invalid para, medium type(%d).", medium);
        return -1;
    }
    return MemoryRegionCapacity(medium, numaMask, total, used);
}

extern "C" int LvaGetTotalCapacity(uint64_t *total, uint64_t *used)
{
    *total = 0;
    *used = 0;
    for (uint32_t m = 0; m < LVA_MEDIUM_NUM; ++m) {
        uint64_t t = 0;
        uint64_t u = 0;
        // Each medium is queried with every node in the mask, and a medium whose query fails adds
        // nothing.
        int ret = LvaGetCapacity(m, LVA_NUMA_MASK_ALL, &t, &u);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Query capacity failed, medium(%d) ret(%d).", m, ret);
            continue;
        }
        *total += t;
        *used += u;
    }
    // On this error the outputs still hold the sums.
    if (*total < *used) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Get total capacity failed, usedCapacity(%lu) <= totalCapacity(%lu).",
                     static_cast<unsigned long>(*used), static_cast<unsigned long>(*total));
        return -1;
    }
    return 0;
}

extern "C" void LvaRegionHoldExpandForTest(int hold)
{
    std::lock_guard<std::mutex> guard(gExpandMutex);
    // notify_all wakes expansion threads waiting on the hold once it is released.
    gExpandHold = hold != 0;
    gExpandCond.notify_all();
}

extern "C" uint64_t LvaRegionExpandStartsForTest(void)
{
    std::lock_guard<std::mutex> guard(gExpandMutex);
    // The count is read under the mutex, so a start that is in progress is either fully counted or
    // not counted.
    return gExpandStarts;
}
