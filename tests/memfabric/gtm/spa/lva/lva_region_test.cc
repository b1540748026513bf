// Memory regions: first fit over the buckets, coalescing, band statistics,
// the choice by NUMA mask and the expansion below 20 %.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "lva_test_util.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "tests/memfabric/common/mf_config_test_util.h"

namespace {

using namespace ryx::test;

// A region of exactly size - 2 MiB of media as (medium, numa).
std::string AlignedRegion(uint32_t medium, uint32_t numa, uint64_t size)
{
    TestMedia media;
    if (!MapMemfd(size, &media)) {
        return "memfd not mapped\n";
    }
    // The memfd mapping may start anywhere, so the start is rounded up to 2 MiB. That can skip up
    // to 2 MiB of the mapping, and ending at begin + size - 2 MiB keeps the joined span inside it.
    // For a 1 GiB memfd the region is exactly 1 GiB - 2 MiB.
    uint64_t begin = AlignUp(media.begin, 2 * MiB);
    LvaMediaJoin join = {medium, numa, begin, begin + size - 2 * MiB, media.fdId};
    LvaMediaRegion mr = {medium, numa, 0, 0, 0, 0};
    // The three calls must run in this order: join the media, carve a media region from it, then
    // make that a memory region. The first nonzero return stops the chain.
    if (MediaRegionJoin(&join) != 0 || MediaRegionMalloc(&mr) != 0 || MemoryRegionJoin(&mr) != 0) {
        return "region not made\n";
    }
    return "";
}

uint64_t FreeAreas(LvaMemoryRegion *region)
{
    uint64_t n = 0;
    for (struct rb_node *node = rb_first(&region->tree); node != nullptr; node = rb_next(node)) {
        n++;
    }
    return n;
}

// Runs check on a fresh medium-2 region of 1 GiB - 2 MiB on NUMA 0.
void OnSmallRegion(const std::function<std::string(LvaMemoryRegion *, LogCapture &)> &check)
{
    // Setup goes through process-wide tables, so each check gets its own process with a single
    // medium-2 region on NUMA 0.
    RYX_EXPECT_IN_FRESH_PROCESS([&check] {
        StartWithoutPool();
        std::string why = AlignedRegion(2, 0, GiB);
        LvaMemoryRegion *region = LvaGetMemoryRegion(2, 0);
        // why is kept in the message, so a failed setup reports both its own reason and the
        // missing region.
        if (!why.empty() || region == nullptr) {
            return why + "no region\n";
        }
        LogCapture log;
        return check(region, log);
    });
}

TEST(LvaRegionTest, ExactFitLeavesNoEmptyNode)
{
    OnSmallRegion([](LvaMemoryRegion *region, LogCapture &) {
        std::string why;
        uint64_t total = region->total;
        // A single free area covering the whole region is counted in bucket total / LVA_GRANULE.
        // Lengths beyond the last bucket are clamped to LVA_BUCKET_NUM - 1.
        uint64_t bucket = std::min<uint64_t>(total / LVA_GRANULE, LVA_BUCKET_NUM - 1);
        Want(why, "bucket before", region->bucketCount[bucket], 1ULL);
        // Asking for exactly the whole length must use up the only area with no remainder, so its
        // bucket count and the tree both fall to zero.
        Want(why, "take all", RegionMalloc(2, 0, total) != nullptr, true);
        Want(why, "bucket after", region->bucketCount[bucket], 0ULL);
        Want(why, "free areas", FreeAreas(region), 0ULL);
        Want(why, "remain", region->remain, 0ULL);
        return why;
    });
}

TEST(LvaRegionTest, FreeBetweenTwoFreeAreasLeavesOne)
{
    OnSmallRegion([](LvaMemoryRegion *region, LogCapture &) {
        std::string why;
        uint64_t total = region->total;
        char *a = static_cast<char *>(RegionMalloc(2, 0, MiB));
        char *b = static_cast<char *>(RegionMalloc(2, 0, MiB));
        char *c = static_cast<char *>(RegionMalloc(2, 0, MiB));
        // First fit hands out space from the low end, so three 1 MiB requests come back adjacent
        // in address order.
        Want(why, "low end first", b == a + MiB && c == b + MiB, true);
        Want(why, "free a", RegionFree(2, 0, a, MiB), 0);
        Want(why, "free c", RegionFree(2, 0, c, MiB), 0);
        // b still separates the areas. a becomes its own area at the start, and c merges with the
        // untouched tail after it.
        Want(why, "two areas", FreeAreas(region), 2ULL);
        // Freeing b touches free space on both sides, so all three merge into one area as long as
        // the region.
        Want(why, "free b", RegionFree(2, 0, b, MiB), 0);
        Want(why, "one area", FreeAreas(region), 1ULL);
        auto *area = rb_entry(rb_first(&region->tree), LvaFreeArea, tree);
        Want(why, "length", area->length, total);
        Want(why, "remain", region->remain, total);
        // b now lies inside a free area, so a second free of it is refused with -1.
        Want(why, "double free", RegionFree(2, 0, b, MiB), -1);
        return why;
    });
}

TEST(LvaRegionTest, FreeAreasFallIntoLengthBands)
{
    OnSmallRegion([](LvaMemoryRegion *region, LogCapture &) {
        std::string why;
        // The whole region is taken first, so each freed prefix is the only free area and its band
        // is the only one to change.
        char *all = static_cast<char *>(RegionMalloc(2, 0, region->total));
        struct Row {
            uint64_t length;
            int band;
        };
        // Each row pairs a freed length with the band that should count it. -1 means the length
        // lands in no band.
        for (const Row &row : {Row{MiB, -1}, Row{2 * MiB, 0}, Row{64 * MiB, 1}, Row{128 * MiB, 2}}) {
            // Band statistics are read by band index alone, not per region, so the test compares
            // against a snapshot taken before each free rather than absolute values.
            LvaRegionStat before[3] = {*LvaGetRegionStat(0), *LvaGetRegionStat(1), *LvaGetRegionStat(2)};
            Want(why, "free", RegionFree(2, 0, all, row.length), 0);
            for (int band = 0; band < 3; ++band) {
                const LvaRegionStat *now = LvaGetRegionStat(band);
                uint64_t wantCount = before[band].count + (band == row.band ? 1 : 0);
                uint64_t wantBytes = before[band].bytes + (band == row.band ? row.length : 0);
                Want(why, std::to_string(row.length) + " band " + std::to_string(band),
                     now->count == wantCount && now->bytes == wantBytes, true);
            }
            // The freed prefix is the only free space, so allocating its length again must return
            // `all`. This restores the fully taken state for the next row.
            Want(why, "taken again", RegionMalloc(2, 0, row.length) == all, true);
        }
        // Three bands exist, indices 0 to 2, so index 3 gives nullptr.
        Want(why, "no band 3", LvaGetRegionStat(3) == nullptr, true);
        return why;
    });
}

TEST(LvaRegionTest, RequestBelowOneGranuleFindsNothing)
{
    OnSmallRegion([](LvaMemoryRegion *region, LogCapture &log) {
        std::string why;
        // 102400 bytes is below one granule and must fail. The log line reports the requested
        // length and the region's whole remain.
        Want(why, "100 KiB", RegionMalloc(2, 0, 102400) == nullptr, true);
        // NUMA 5 has no region of medium 2, so the lookup fails before any scan.
        Want(why, "no region", RegionMalloc(2, 5, MiB) == nullptr, true);
        return why + WantLines(log, {"Areas scan failed, length(102400) remain(" + std::to_string(region->total) + ").",
                                     "Region is null, medium(2) numa id(5)."});
    });
}

TEST(LvaRegionTest, MaskChoosesTheRegionWithMostRemainingLowerNumaOnATie)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        StartWithoutPool();
        // Two equal medium-0 regions of 1 GiB - 2 MiB, one on NUMA 0 and one on NUMA 1.
        std::string why = AlignedRegion(0, 0, GiB) + AlignedRegion(0, 1, GiB);
        Want(why, "numa count", LvaGetNumaNumber(0), 2U);
        // Mask 3 has bits 0 and 1 set, one per joined NUMA node.
        Want(why, "numa mask", LvaGetNumaMask(0), 3U);
        // Preset to an id neither region has, so a lookup that leaves numa untouched cannot pass.
        uint32_t numa = 9;
        // Both regions have the same remain, so the tie goes to the lower NUMA id, 0. NUMA 0 then
        // has 1 MiB less left, so the second request goes to NUMA 1.
        void *first = RegionMallocByMask(0, 3, MiB);
        Want(why, "tie", LvaMemAreaGetNumaId(reinterpret_cast<uintptr_t>(first), &numa) == 0 && numa == 0, true);
        void *second = RegionMallocByMask(0, 3, MiB);
        Want(why, "more left", LvaMemAreaGetNumaId(reinterpret_cast<uintptr_t>(second), &numa) == 0 && numa == 1, true);
        // Freeing by mask finds the owning region from the address, so NUMA 1 gets its full remain
        // back.
        Want(why, "free by mask", RegionFreeByMask(0, 3, second, MiB), 0);
        Want(why, "numa 1 whole again", Remain(0, 1), LvaGetMemoryRegion(0, 1)->total);

        // Small blocks rotate over both NUMA nodes.
        std::vector<uint32_t> seen;
        for (int i = 0; i < 4; ++i) {
            void *block = LvaMallocOptimal(0, 255, 2048);
            seen.push_back(LvaMemAreaGetNumaId(reinterpret_cast<uintptr_t>(block), &numa) == 0 ? numa : 99);
        }
        Want(why, "rotation", seen[0] != seen[1] && seen[0] == seen[2] && seen[1] == seen[3], true);

        LogCapture log;
        // Mask 4 sets only bit 2, and no region exists there.
        Want(why, "mask without region", RegionMallocByMask(0, 4, MiB) == nullptr, true);
        int stackByte = 0;
        // A stack address lies in no region of the mask, so the free is refused and logged as
        // invalid.
        Want(why, "free outside", RegionFreeByMask(0, 3, &stackByte, MiB), -1);
        return why + WantLines(log, {"Region is null, medium(0) numa mask(4).",
                                     "Invalid, length(1048576) medium(0) numa mask(3)."});
    });
}

// Each (address, length) pair reported to Notify, in call order. The expansion test reads it after
// expansion ends.
std::vector<std::pair<uint64_t, uint64_t>> gNotified;

// Installed through LvaSetRegMemInfoNotifyFp. It copies every entry of the report and always
// accepts it by returning 0.
int Notify(LvaRegMemInfo *info)
{
    for (uint32_t i = 0; i < info->count; ++i) {
        gNotified.emplace_back(info->addr[i], info->len[i]);
    }
    return 0;
}

TEST(LvaRegionTest, FallingBelowTwentyPercentStartsOneExpansion)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        Want(why, "init", StartPool(500 * GiB), 0);
        // The media span is the pool start rounded up to 2 MiB through the pool end rounded down
        // to 2 MiB.
        uint64_t mediaBegin = AlignUp(PoolBegin(), 2 * MiB);
        uint64_t mediaEnd = (PoolBegin() + 500 * GiB) / (2 * MiB) * (2 * MiB);
        LvaMemoryRegion *region = LvaGetMemoryRegion(0, 0);
        // At start the region holds one media region less one granule.
        uint64_t firstUsable = LVA_MEDIA_REGION_MAX - LVA_GRANULE;
        Want(why, "start area", region->total, firstUsable);
        uint64_t dataStart = 0;
        uint64_t dataEnd = 0;
        Want(why, "top", LvaMemAreaGetDataAddr(mediaEnd - 1, &dataStart, &dataEnd), 0);
        // That first area sits at the top of the media. Its data starts one granule above mediaEnd
        // - LVA_MEDIA_REGION_MAX.
        Want(why, "top start", dataStart, mediaEnd - LVA_MEDIA_REGION_MAX + LVA_GRANULE);

        LvaSetRegMemInfoNotifyFp(Notify);
        // Holding keeps the expansion running, so the next allocation happens while it is still in
        // progress.
        LvaRegionHoldExpandForTest(1);
        // Taking 81 % of the usable space, rounded up to a granule, leaves less than 20 % and
        // triggers expansion.
        uint64_t cross = AlignUp(firstUsable / 100 * 81, LVA_GRANULE);
        Want(why, "crossing", LvaMalloc(0, 255, cross) != nullptr, true);
        Want(why, "expanding", LvaIsMemExpand(0, 255), 1);
        Want(why, "more", LvaMalloc(0, 255, GiB) != nullptr, true);
        // A second allocation during the held expansion must not start another one, so the start
        // count stays at 1.
        Want(why, "starts while held", LvaRegionExpandStartsForTest(), 1ULL);
        LvaRegionHoldExpandForTest(0);
        Want(why, "expansion ended", WaitExpansionEnd(0), true);
        Want(why, "starts", LvaRegionExpandStartsForTest(), 1ULL);

        // The added area runs from one granule above the media start up to the bottom of the first
        // media region. The two areas are one granule apart and never touch.
        uint64_t secondStart = mediaBegin + LVA_GRANULE;
        uint64_t secondEnd = mediaEnd - LVA_MEDIA_REGION_MAX;
        // The new area is reported once, with exactly that start and length.
        Want(why, "notifications", gNotified.size(), 1U);
        if (gNotified.size() == 1) {
            Want(why, "notified start", gNotified[0].first, secondStart);
            Want(why, "notified length", gNotified[0].second, secondEnd - secondStart);
        }
        LvaRegMemInfo info;
        (void)LvaGetRegMemInfo(&info);
        Want(why, "areas", info.count, 2U);
        // The region's total grows by exactly the added area's length.
        Want(why, "total", region->total, firstUsable + (secondEnd - secondStart));
        uint64_t total = 0;
        // Preset to nonzero, so a call that leaves free unchanged cannot pass. After expansion no
        // media is left.
        uint64_t free = 1;
        MediaRegionCapInfo(0, 0, &total, &free);
        Want(why, "media free", free, 0ULL);
        return why;
    });
}

TEST(LvaRegionTest, PoolWithinOneMediaRegionNeverStartsAThread)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        Want(why, "init", StartPool(50 * GiB), 0);
        LvaMemoryRegion *region = LvaGetMemoryRegion(0, 0);
        // A 50 GiB pool leaves no media beyond the first region to add. Crossing 20 % raises the
        // flag, but it falls back to 0 without a thread ever being started.
        uint64_t cross = AlignUp(region->total / 100 * 81, LVA_GRANULE);
        Want(why, "crossing", LvaMalloc(0, 255, cross) != nullptr, true);
        Want(why, "flag back", LvaIsMemExpand(0, 255), 0);
        Want(why, "starts", LvaRegionExpandStartsForTest(), 0ULL);
        return why;
    });
}

// Threads allocate and free while an expansion joins its area under the
// same region lock: at the end every block is back and each area's free
// space is one free area again.
TEST(LvaRegionTest, ConcurrentBlocksAndAnExpansionCoalesceBackPerArea)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        Want(why, "init", StartPool(500 * GiB), 0);
        LvaMemoryRegion *region = LvaGetMemoryRegion(0, 0);
        std::vector<std::string> results(4);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 4; ++t) {
            threads.emplace_back([t, &results] {
                // Each thread gets a different fixed seed, so runs differ between threads but can
                // be repeated.
                std::mt19937_64 random(t + 7);
                std::vector<std::pair<uint8_t *, uint64_t>> live;
                for (int op = 0; op < 2000; ++op) {
                    // Each thread holds at most 16 blocks. It allocates on about half of the steps
                    // and otherwise frees its newest block.
                    if (live.size() < 16 && random() % 2 == 0) {
                        // Sizes are 1 to 32 granules.
                        uint64_t size = LVA_GRANULE * (1 + random() % 32);
                        auto *p = static_cast<uint8_t *>(LvaMalloc(0, 255, size));
                        if (p == nullptr) {
                            results[t] = "allocation failed\n";
                            return;
                        }
                        // The first and last bytes are stamped with the thread's number plus one,
                        // so overlap with another thread's block shows up when it is freed.
                        p[0] = p[size - 1] = static_cast<uint8_t>(t + 1);
                        live.emplace_back(p, size);
                    } else if (!live.empty()) {
                        auto [p, size] = live.back();
                        live.pop_back();
                        if (p[0] != t + 1 || p[size - 1] != t + 1 || LvaFree(0, 255, size, p) != 0) {
                            results[t] = "block damaged or not freed\n";
                            return;
                        }
                    }
                }
                // Blocks still held at the end are returned, so the region can be checked as fully
                // free.
                for (auto [p, size] : live) {
                    (void)LvaFree(0, 255, size, p);
                }
            });
        }
        // The main thread crosses 20 % while the workers run, so the expansion adds its area
        // alongside their allocations and frees.
        uint64_t cross = AlignUp(region->total / 100 * 81, LVA_GRANULE);
        void *big = LvaMalloc(0, 255, cross);
        for (auto &thread : threads) {
            thread.join();
        }
        for (const auto &r : results) {
            why += r;
        }
        Want(why, "crossing", big != nullptr, true);
        Want(why, "expansion ended", WaitExpansionEnd(0), true);
        Want(why, "free big", LvaFree(0, 255, cross, big), 0);
        // Once every block and the big one are back, remain must equal the grown total.
        Want(why, "all back", region->remain, region->total);
        // Each area coalesces back into one free area. The two areas are one granule apart, so
        // they cannot merge.
        Want(why, "one free area per area", FreeAreas(region), 2ULL);
        return why;
    });
}

}  // namespace
