// The fine-grained allocator: classes, page layouts, block reuse, the free's
// probe, concurrent use and the capacity figures it feeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lva_test_util.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "tests/memfabric/common/mf_config_test_util.h"

namespace {

using namespace ryx::test;

TEST(LvaOptimalTest, NeonBinIsTheSmallestClassThatHoldsTheSize)
{
    struct Row {
        uint32_t index;
        uint64_t block;
    };
    // Indexes 0 and 1 both give 8 bytes. Index 73 and above step past 2 MiB by 8 bytes each, while
    // index 72 is 4 MiB.
    for (const Row &row :
         {Row{0, 8}, Row{1, 8}, Row{8, 64}, Row{9, 80}, Row{12, 128}, Row{28, 2048}, Row{40, 16384}, Row{52, 131072},
          Row{56, 262144}, Row{68, 2097152}, Row{72, 4194304}, Row{73, 2097160}, Row{74, 2097168}}) {
        EXPECT_EQ(LvaGetBlockSizeByIndex(row.index), row.block) << row.index;
    }
    uint32_t expect = 1;
    for (uint64_t size = 0; size <= 2097152; ++size) {
        // Walks the index forward as size grows, so each size is expected at the smallest index
        // whose block holds it. Size 0 maps to index 1.
        while (LvaGetBlockSizeByIndex(expect) < size) {
            expect++;
        }
        if (NeonBin(size) != expect) {
            FAIL() << "size " << size << " gives " << NeonBin(size) << ", want " << expect;
        }
    }
    // Sizes above 2 MiB, up to UINT64_MAX, all map to index 73.
    EXPECT_EQ(NeonBin(2097153), 73U);
    EXPECT_EQ(NeonBin(UINT64_MAX), 73U);
    EXPECT_EQ(LvaGetPageSize(0), 65536U);
    EXPECT_EQ(LvaGetPageSize(2), 4194304U);
    EXPECT_EQ(LvaGetPageSize(3), 0U);
    EXPECT_EQ(LvaGetPageSize(4), 1U);
}

TEST(LvaOptimalTest, PagesHoldTheirClassWithPageZeroReserved)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        Want(why, "init", StartPool(50 * GiB), 0);
        std::vector<uint64_t> blocks;
        for (int i = 0; i < 32; ++i) {
            blocks.push_back(reinterpret_cast<uintptr_t>(LvaMalloc(0, 255, 2048)));
        }
        // The first 2048-byte block sits 16 bytes past a segment start. The segment must begin on
        // an LVA_GRANULE boundary and hold the magic word.
        uint64_t segment = blocks[0] - 16;
        Want(why, "segment on a chunk", segment % LVA_GRANULE, 0ULL);
        Want(why, "magic", *reinterpret_cast<uint64_t *>(segment), LVA_SEGMENT_MAGIC);
        Want(why, "31st", blocks[30], segment + 16 + 30 * 2048);
        // Page 0 loses 16 bytes to the header, so it holds 31 blocks of 2048 bytes. The 32nd block
        // opens page 1 at 64 KiB.
        Want(why, "32nd on page 1", blocks[31], segment + 65536);
        LvaHeap *heap = LvaGetHeap(0);
        // Class 28 is the 2048-byte class. Its list starts with the newest page, so page 0 is
        // next.
        LvaPage *newest = heap->classes[28].pages;
        Want(why, "page 1 capacity", LVA_PAGE_CAPACITY(newest->state), 32);
        Want(why, "page 0 capacity", LVA_PAGE_CAPACITY(newest->next->state), 31);
        Want(why, "page 0 used", LVA_PAGE_USED(newest->next->state), 31);

        auto a = reinterpret_cast<uintptr_t>(LvaMalloc(0, 255, 65));
        auto b = reinterpret_cast<uintptr_t>(LvaMalloc(0, 255, 65));
        // 65 bytes rounds up to the 80-byte class, so neighbouring blocks lie 80 bytes apart.
        Want(why, "80-byte blocks", b - a, 80ULL);
        uint64_t segmentsBefore = LvaGetStat()->segments;
        void *big = LvaMalloc(0, 255, 262143);
        // 262143 bytes uses the 262144-byte class on 4 MiB pages, which lose one system page to
        // the header. With 4 KiB pages that is (4194304 − 4096) / 262144 = 15 blocks.
        Want(why, "4 MiB page capacity", LVA_PAGE_CAPACITY(heap->classes[56].pages->state),
             static_cast<uint16_t>((4194304 - getpagesize()) / 262144));
        Want(why, "262143 took a segment", LvaGetStat()->segments, segmentsBefore + 1);
        void *region = LvaMalloc(0, 255, 262144);
        // Exactly 262144 bytes must not add a segment.
        Want(why, "262144 no segment", LvaGetStat()->segments, segmentsBefore + 1);
        Want(why, "both", big != nullptr && region != nullptr, true);

        LogCapture log;
        // Medium 1 has no region in this pool and medium 3 is rejected as a parameter. Both return
        // null and log.
        Want(why, "medium 1", LvaMalloc(1, 255, 2048) == nullptr, true);
        Want(why, "medium 3", LvaMalloc(3, 255, 2048) == nullptr, true);
        Want(why, "free medium 3", LvaFree(3, 255, 2048, big), -1);
        return why + WantLines(log, {"Region is null, medium(1) numa mask(255).", "Invalid para, medium type(3)."});
    });
}

TEST(LvaOptimalTest, FreedBlockIsReusedAndForeignAddressesAreRefused)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        Want(why, "init", StartPool(50 * GiB), 0);
        // The pool's first bytes go to a region block, so no segment lies
        // near the data start: the probe below must stop there.
        char *region = static_cast<char *>(LvaMalloc(0, 255, 64 * MiB));
        uint64_t dataStart = 0;
        uint64_t dataEnd = 0;
        (void)LvaMemAreaGetDataAddr(reinterpret_cast<uintptr_t>(region), &dataStart, &dataEnd);
        Want(why, "region at data start", reinterpret_cast<uintptr_t>(region), dataStart);
        void *a = LvaMalloc(0, 255, 100);
        void *b = LvaMalloc(0, 255, 100);
        Want(why, "free a", LvaFree(0, 255, 100, a), 0);
        // The freed block is the one handed out next for the same size.
        Want(why, "reused", LvaMalloc(0, 255, 100) == a, true);
        Want(why, "b kept", b != a, true);

        LogCapture log;
        // Each address lies in memory no segment describes: inside the region block, 1 MiB past
        // the data start, and 4 KiB before the data start in the header gap. All three must be
        // refused with the same log line.
        Want(why, "inside region block", LvaFree(0, 255, 100, region + 8 * MiB), -1);
        Want(why, "near data start", LvaFree(0, 255, 100, region + MiB), -1);
        Want(why, "in the header gap", LvaFree(0, 255, 100, region - 4096), -1);
        return why + WantLines(log, {"Free object failed, invalid object address."});
    });
}

// A block still allocated: where it is, how long it is, and the byte it was filled with.
struct Live {
    uint64_t addr;
    uint64_t size;
    uint8_t pattern;
};

// Allocates, fills and frees random sizes; what stays live at the end is
// returned for the overlap check.
std::string Churn(unsigned seed, std::vector<Live> *kept)
{
    std::mt19937_64 random(seed);
    std::vector<Live> live;
    for (int op = 0; op < 3000; ++op) {
        // About two of every three steps allocate, and an empty list always allocates. Sizes run
        // from 1 to LVA_SMALL_MAX.
        if (live.empty() || random() % 3 != 0) {
            uint64_t size = 1 + random() % LVA_SMALL_MAX;
            auto *p = static_cast<uint8_t *>(LvaMalloc(0, 255, size));
            if (p == nullptr) {
                return "allocation failed\n";
            }
            auto pattern = static_cast<uint8_t>(random());
            memset(p, pattern, size);
            live.push_back({reinterpret_cast<uintptr_t>(p), size, pattern});
        } else {
            size_t i = random() % live.size();
            Live item = live[i];
            // Removal swaps the last element into the slot, so the order of live blocks is not
            // kept.
            live[i] = live.back();
            live.pop_back();
            auto *p = reinterpret_cast<uint8_t *>(item.addr);
            // Checking the first and last bytes before the free catches another block written over
            // either end.
            if (p[0] != item.pattern || p[item.size - 1] != item.pattern) {
                return "pattern overwritten\n";
            }
            if (LvaFree(0, 255, item.size, p) != 0) {
                return "free failed\n";
            }
        }
    }
    *kept = live;
    return "";
}

TEST(LvaOptimalTest, FourThreadsNeverShareABlock)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        Want(why, "init", StartPool(50 * GiB), 0);
        std::vector<std::string> results(4);
        std::vector<std::vector<Live>> kept(4);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 4; ++t) {
            // Each thread gets its own seed from 1 to 4 and writes only its own result and kept
            // slots, so the threads share no test state.
            threads.emplace_back([t, &results, &kept] { results[t] = Churn(t + 1, &kept[t]); });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        std::vector<Live> all;
        for (unsigned t = 0; t < 4; ++t) {
            why += results[t];
            all.insert(all.end(), kept[t].begin(), kept[t].end());
        }
        std::sort(all.begin(), all.end(), [](const Live &x, const Live &y) { return x.addr < y.addr; });
        for (size_t i = 1; i < all.size(); ++i) {
            // After sorting by address, any block that reaches past the start of the next one
            // means two threads were handed overlapping memory.
            if (all[i - 1].addr + all[i - 1].size > all[i].addr) {
                return why + "live blocks overlap\n";
            }
        }
        for (const Live &item : all) {
            auto *p = reinterpret_cast<uint8_t *>(item.addr);
            // Samples every 509th byte rather than every byte.
            for (uint64_t k = 0; k < item.size; k += 509) {
                if (p[k] != item.pattern) {
                    return why + "pattern lost\n";
                }
            }
            (void)LvaFree(0, 255, item.size, p);
        }
        Want(why, "block bytes", LvaGetStat()->blockBytes, 0ULL);
        Want(why, "requested bytes", LvaGetStat()->requested, 0ULL);
        // With nothing live, the fine-grained free size must equal the full size of every segment
        // still held.
        Want(why, "grain free", LvaMemGetGrainFreeSize(), LvaGetStat()->segments * LVA_SEGMENT_SIZE);
        return why;
    });
}

TEST(LvaOptimalTest, CapacityCountsBlocksNotSegments)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        Want(why, "init", StartPool(50 * GiB), 0);
        uint64_t total = 0;
        uint64_t used = 0;
        Want(why, "idle", LvaGetCapacity(0, 255, &total, &used), 0);
        Want(why, "idle used", used, 0ULL);
        // With nothing allocated, the total matches region (0, 0)'s total.
        Want(why, "total", total, LvaGetMemoryRegion(0, 0)->total);
        (void)LvaMalloc(0, 255, 2048);
        (void)LvaGetCapacity(0, 255, &total, &used);
        Want(why, "after 2048", used, 2048ULL);
        (void)LvaMalloc(0, 255, 4 * MiB);
        (void)LvaGetCapacity(0, 255, &total, &used);
        // Used grows by the requested sizes: 2048, then 2048 + 4 MiB.
        Want(why, "after 4 MiB", used, 2048ULL + 4 * MiB);
        uint64_t allTotal = 0;
        uint64_t allUsed = 0;
        Want(why, "total capacity", LvaGetTotalCapacity(&allTotal, &allUsed), 0);
        // Only medium 0 holds memory here, so the all-media figures must equal its figures.
        Want(why, "agrees", allTotal == total && allUsed == used, true);
        Want(why, "medium 3", LvaGetCapacity(3, 255, &total, &used), -1);
        return why;
    });
}

}  // namespace
