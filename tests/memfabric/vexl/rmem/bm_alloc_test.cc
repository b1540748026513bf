// Allocation, expansion and free on one node: the slice plan, failing size
// classes, argument checks, affinity, expansion into spare bytes and new
// slices, free and batch free.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "memfabric/vexl/rmem/bmobj_map.h"
#include "support/log_capture.h"
#include "tests/memfabric/vexl/rmem/bm_local_env.h"

namespace {

using namespace ryx::test;

// Slice sizes of a list in allocation order (the list is newest first).
std::vector<uint64_t> Sizes(const BmSliceList &list)
{
    // Starts from the tail and follows prev, so with the newest slice at the head the sizes come
    // out oldest first.
    std::vector<uint64_t> sizes;
    for (const BmSliceNode *n = list.tail; n != nullptr; n = n->prev) {
        sizes.push_back(n->size);
    }
    return sizes;
}

std::string Text(const std::vector<uint64_t> &sizes)
{
    std::string out;
    for (uint64_t s : sizes) {
        // Whole MiB print as "NM" and the rest as "NK", each followed by a space, e.g. 256 KiB
        // gives "256K ".
        out += (s % MiB == 0 ? std::to_string(s / MiB) + "M" : std::to_string(s / KiB) + "K") + " ";
    }
    return out;
}

// A request fails when its size shares a bit with this mask, so with power-of-two slice classes,
// 128 MiB fails only that class.
std::atomic<uint64_t> gFailMask{0};  // class sizes (in MiB bits) that fail
// Counts 128 MiB requests to show that a failing class is tried only once.
std::atomic<int> gAsked128{0};
std::atomic<bool> gFailAll{false};

// Installed through GvaSetMallocFailHookForTest for each slice request; a nonzero return makes
// that request fail with GVA_NO_MEMORY.
int FailHook(const GvaAllocReq *req)
{
    if (req->size == 128 * MiB) {
        gAsked128++;
    }
    if (gFailAll.load() && req->size >= 256 * KiB) {
        return GVA_NO_MEMORY;
    }
    return (gFailMask.load() & req->size) != 0 ? GVA_NO_MEMORY : 0;
}

TEST(BmAllocTest, SlicePlansFollowTheSizeClasses)
{
    OnBmNode(false, [] {
        std::string why;
        struct Row {
            uint64_t size;
            const char *plan;
            uint64_t reserved;
        };
        // E.g. 5000000 is 4194304 (4 MiB) + 524288 + 262144 = 4980736, still short, so one more
        // 256 KiB slice reserves 5242880 = 5 MiB; 300 MiB is 128 + 128 + 32 + 8 + 4; 100 KiB still
        // takes a whole 256 KiB slice.
        for (const Row &row :
             {Row{2 * MiB, "2M ", 2 * MiB}, Row{2 * MiB + 1, "2M 256K ", 2 * MiB + 256 * KiB},
              Row{300 * MiB, "128M 128M 32M 8M 4M ", 300 * MiB}, Row{100 * KiB, "256K ", 256 * KiB},
              Row{1536 * KiB, "512K 512K 512K ", 1536 * KiB}, Row{5000000, "4M 512K 256K 256K ", 5 * MiB}}) {
            BmSliceList list{};
            uint64_t reserved = 0;
            Want(why, "alloc " + std::to_string(row.size), BmObj_AllocGvaSlices(row.size, &list, &reserved), 0);
            Want(why, "plan " + std::to_string(row.size), Text(Sizes(list)), std::string(row.plan));
            Want(why, "reserved " + std::to_string(row.size), reserved, row.reserved);
            // Each row's slices are freed before the next row plans its own.
            BmObj_BatchFreeGvaSeg(&list);
        }
        BmInnerId id{};
        BmCapacityStatEnableForTest(1);
        Want(why, "object", BmObj_Alloc("default", 2 * MiB + 1, 0, 0, &id), 0);
        BmCapacityStat cap = BmGetCapacityStat();
        Want(why, "requested", cap.requested, 2 * MiB + 1);
        Want(why, "allocated", cap.allocated, 2 * MiB + 256 * KiB);
        // 2 MiB + 256 KiB reserved minus 2 MiB + 1 requested leaves 262144 - 1 = 262143, which is
        // also the object's spare.
        Want(why, "peak difference", cap.peakDiff, 262143ULL);
        Want(why, "spare", RootHead(id).spare, 262143ULL);
        Want(why, "length", RootHead(id).length, 2 * MiB + 1);
        Want(why, "free", BmObj_Free(&id, 0), 0);
        return why;
    });
}

TEST(BmAllocTest, FailingClassesFallBackToSmallerSlices)
{
    OnBmNode(false, [] {
        std::string why;
        GvaSetMallocFailHookForTest(FailHook);
        gFailMask = 128 * MiB;
        BmSliceList list{};
        uint64_t reserved = 0;
        Want(why, "alloc", BmObj_AllocGvaSlices(300 * MiB, &list, &reserved), 0);
        // Without 128 MiB the plan uses 64 MiB slices: 4 x 64 + 32 + 8 + 4 = 300.
        Want(why, "plan", Text(Sizes(list)), std::string("64M 64M 64M 64M 32M 8M 4M "));
        // One request for 128 MiB shows that after the failure the class is not asked again for
        // later slices.
        Want(why, "128 asked once", gAsked128.load(), 1);
        BmObj_BatchFreeGvaSeg(&list);

        gFailMask = 0;
        BmInnerId warm{};
        Want(why, "warm-up", BmObj_Alloc("default", MiB, 0, 0, &warm), 0);
        Want(why, "warm-up free", BmObj_Free(&warm, 0), 0);
        gFailAll = true;
        LogCapture log;
        // Pool usage before the failing allocations; it must be the same afterwards, so whatever
        // was taken before a failure is returned.
        uint64_t before = PoolUsed();
        BmInnerId id{};
        // With every slice of 256 KiB or more failing, the call returns -79999 and logs no "BmObj
        // alloc failed" line.
        Want(why, "no class", BmObj_Alloc("default", 300 * MiB, 0, 0, &id), -79999);
        Want(why, "not logged", LogHas(log, "BmObj alloc failed"), false);
        Want(why, "in use", PoolUsed(), before);

        // The 2 MiB slice taken first goes back when the small classes fail.
        gFailAll = false;
        // 2 MiB + 1 needs a 256 KiB slice after the 2 MiB one, and that class now fails.
        gFailMask = 256 * KiB | 512 * KiB;
        Want(why, "small classes", BmObj_Alloc("default", 2 * MiB + 1, 0, 0, &id), -79999);
        Want(why, "in use after", PoolUsed(), before);
        // The hook is removed so later allocations are unaffected.
        GvaSetMallocFailHookForTest(nullptr);
        return why;
    });
}

TEST(BmAllocTest, BadArgumentsAndAffinity)
{
    OnBmNode(false, [] {
        std::string why;
        // 63 characters is the longest namespace accepted; 64 is refused below.
        std::string ns63(63, 'n');
        std::string ns64(64, 'n');
        Want(why, "create 63", BmObj_CreateNS(ns63.c_str()), 0);
        BmInnerId id{};
        struct Row {
            const char *what;
            const char *ns;
            uint64_t size;
            BmInnerId *out;
        };
        // Each row breaks one argument, and all of them, including an unknown namespace, get
        // -79996.
        for (const Row &row : {Row{"null ns", nullptr, MiB, &id}, Row{"64 chars", ns64.c_str(), MiB, &id},
                               Row{"null out", "default", MiB, nullptr}, Row{"size 0", "default", 0, &id},
                               Row{"unknown ns", "never-made", MiB, &id}}) {
            Want(why, row.what, BmObj_Alloc(row.ns, row.size, 0, 0, row.out), -79996);
        }
        Want(why, "63 chars", BmObj_Alloc(ns63.c_str(), MiB, 0, 0, &id), 0);
        Want(why, "63 free", BmObj_Free(&id, 0), 0);

        // With the top bit set the low bits come back as they are (3), while 3 without it gives 0,
        // and 1 gives 1.
        Want(why, "top bit", BmObj_GetAffinityNode(0x80000003U), 3);
        Want(why, "one", BmObj_GetAffinityNode(1), 1);
        Want(why, "three", BmObj_GetAffinityNode(3), 0);
        Want(why, "zero", BmObj_GetAffinityNode(0), 0);
        return why;
    });
}

TEST(BmAllocTest, ExpansionUsesSpareBytesFirst)
{
    OnBmNode(false, [] {
        std::string why;
        BmInnerId id{};
        Want(why, "alloc", BmObj_Alloc("default", 2 * MiB + 1, 0, 0, &id), 0);
        BmMetaHead before = RootHead(id);
        uint64_t len = 0;
        // Growing by exactly the spare bytes needs no new slice: 2 MiB + 1 + 262143 = 2 MiB +
        // 262144, with spare 0.
        Want(why, "into spare", BmObj_Expand(&id, 262143, 0, &len), 0);
        Want(why, "new length", len, 2 * MiB + 262144);
        Want(why, "spare", RootHead(id).spare, 0ULL);
        BmMetaHead after = RootHead(id);
        after.length = before.length;
        after.spare = before.spare;
        // With length and spare set back, the head must match the old one byte for byte, so no
        // other field changed.
        Want(why, "nothing else", memcmp(&after, &before, sizeof(before)), 0);

        // One more byte takes a new 256 KiB slice, leaving spare 262144 - 1 and three entries (2
        // MiB, 256 KiB, 256 KiB).
        Want(why, "one byte more", BmObj_Expand(&id, 1, 0, &len), 0);
        Want(why, "length", len, 2 * MiB + 262145);
        Want(why, "spare after", RootHead(id).spare, 262143ULL);
        Want(why, "entries", RootHead(id).entryNum, 3U);
        uint8_t *list = nullptr;
        uint32_t count = 0;
        // The traversal hands back an allocated buffer that the caller frees; each entry's length
        // follows its id at BM_INNER_ID_SIZE and must show the expanded length.
        Want(why, "traverse", BmMetaNsTraverseItem("default", &list, &count), 0);
        if (count == 1) {
            uint64_t indexed = 0;
            memcpy(&indexed, list + BM_INNER_ID_SIZE, sizeof(indexed));
            Want(why, "index length", indexed, 2 * MiB + 262145);
        }
        free(list);
        // Expanding by 0 is refused with -9999.
        Want(why, "size 0", BmObj_Expand(&id, 0, 0, &len), -9999);
        Want(why, "free", BmObj_Free(&id, 0), 0);
        return why;
    });
}

TEST(BmAllocTest, FreeAndBatchFreeTakeObjectsOut)
{
    OnBmNode(false, [] {
        std::string why;
        BmInnerId ids[3] = {};
        for (auto &id : ids) {
            Want(why, "alloc", BmObj_Alloc("default", 5000000, 0, 0, &id), 0);
        }
        uint32_t count = 0;
        Want(why, "count", BmMetaNsObjectCount("default", &count), 0);
        Want(why, "three", count, 3U);
        Want(why, "free", BmObj_Free(&ids[0], 0), 0);
        // A freed id fails the validity check with -79998, and freeing it again gets the same
        // code.
        Want(why, "check", BmCheckBmIdValid(&ids[0]), -79998);
        Want(why, "second free", BmObj_Free(&ids[0], 0), -79998);
        Want(why, "count after", BmMetaNsObjectCount("default", &count), 0);
        Want(why, "two", count, 2U);

        Want(why, "batch", BmObj_FreeArray(&ids[1], 2, 0), 0);
        // Polled rather than checked once, so the ids may become invalid some time after
        // BmObj_FreeArray returns.
        Want(why, "both gone",
             Eventually([&] { return BmCheckBmIdValid(&ids[1]) == -79998 && BmCheckBmIdValid(&ids[2]) == -79998; }),
             true);
        return why;
    });
}

}  // namespace
