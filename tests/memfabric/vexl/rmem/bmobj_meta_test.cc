// Metadata zones of objects on one node: the zone tree of a store, the
// expansion and its rollback, offset search, the id check against forged
// ids and edited zones, and the release.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "tests/memfabric/vexl/rmem/bmobj_test_util.h"

namespace {

using namespace ryx::test;

// Every object in this file is cut into slices of this size, so a zone full of 96 entries records
// 96 * 256 KiB = 24 MiB, the total length the tree test expects in the root's record of zone 1.
constexpr uint64_t SLICE = 256 * KiB;

// Compares the address list that GetBmGvaItem filled in with the slices the object was made from,
// entry by entry in allocation order. It returns an empty string on a match, or one line naming
// the first mismatch, so callers can append the result to their failure text.
std::string ListMatches(const TestObject &obj, const BmObjQuery &query)
{
    // A count mismatch returns before the loop, which would otherwise index past the shorter of
    // the two lists.
    if (query.gvaNum != obj.slices.size()) {
        return "list count " + std::to_string(query.gvaNum) + ", want " + std::to_string(obj.slices.size()) + "\n";
    }
    for (uint32_t i = 0; i < query.gvaNum; ++i) {
        if (!SameGva(query.gvaList[i], obj.slices[i])) {
            return "list entry " + std::to_string(i) + " is not the slice allocated at that place\n";
        }
    }
    return "";
}

// Writes each entry count followed by one space, trailing space included, so counts 96, 96, 96 and
// 9 compare equal to "96 96 96 9 ".
std::string Counts(const std::vector<uint32_t> &counts)
{
    std::string out;
    for (uint32_t c : counts) {
        out += std::to_string(c) + " ";
    }
    return out;
}

// Stores objects of several sizes and checks three things: each zone takes 96 entries before the
// next is used, the address list follows slice order, and the delete and release give back every
// byte the store took.
TEST(BmObjMetaTest, StoreFillsZonesInSliceOrder)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        struct Row {
            uint32_t slices;
            uint32_t zones;
        };
        // Worked rows: 1 slice gives one zone; 96 slices give a full zone and an empty second one;
        // 97 give 96 and 1; 7008 = 73 * 96 fill all 73 zones.
        for (const Row &row : {Row{1, 1}, Row{96, 2}, Row{97, 2}, Row{7008, 73}}) {
            // Measured per row before the store, so the last check of the row shows that the
            // delete and release returned both the slices and the zones.
            uint64_t usedBefore = PoolUsed();
            TestObject obj;
            Want(why, "store " + std::to_string(row.slices), MakeObject("default", row.slices, SLICE, &obj), 0);
            std::vector<uint32_t> counts = EntryCounts(obj.id);
            Want(why, "zones of " + std::to_string(row.slices), counts.size(), static_cast<size_t>(row.zones));
            for (size_t z = 0; z < counts.size(); ++z) {
                // Each zone should hold what is left after the z full zones before it, capped at
                // 96. For 97 slices, zone 0 wants 96 and zone 1 wants 97 - 96 = 1. The inner min
                // keeps the subtraction from wrapping for zones past the data, which then want 0.
                uint32_t want = std::min<uint32_t>(96, row.slices - std::min<uint32_t>(row.slices, 96 * z));
                Want(why, "entries of zone " + std::to_string(z) + " of " + std::to_string(row.slices), counts[z],
                     want);
            }
            BmObjQuery query{};
            query.innerId = obj.id;
            Want(why, "address list", GetBmGvaItem(&query), 0);
            why += ListMatches(obj, query);
            free(query.gvaList);
            Want(why, "check", BmCheckBmIdValid(&obj.id), 0);
            if (row.slices == BM_SLICE_NUM_MAX) {
                // Full: an expansion has no zone left to open.
                BmSliceList more{};
                (void)AllocSlices(&more, 1, SLICE);
                Want(why, "expansion of a full object", BmObj_UpdateMetaUseGvalist(&obj.id, &more), BM_ERR_OBJ);
                // A refused expansion leaves the slice in the caller's list, so the test still
                // owns it and drops it itself.
                Want(why, "slice stays listed", more.count, 1U);
                Want(why, "last zone unchanged", EntryCounts(obj.id).back(), 96U);
                DropSlices(&more);
            }
            // The namespace entry is removed before the space is released; the check test shows
            // the id already fails validation after the delete alone.
            Want(why, "ns delete", BmMetaNsDeleteItem("default", &obj.id), 0);
            Want(why, "release", FreeBmAllSpace(&obj.id), 0);
            Want(why, "pool use after release", PoolUsed(), usedBefore);
        }
        return why;
    });
}

// A store of 9 * 96 + 1 = 865 slices needs 10 zones. The root links zones 1 to 8, and the tenth
// zone goes one level down, as the only child of zone 1 rather than of the root.
TEST(BmObjMetaTest, ZoneTreeKeepsLevelTwoBelowZoneOne)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        TestObject obj;
        Want(why, "store", MakeObject("default", 9 * 96 + 1, SLICE, &obj), 0);
        std::vector<BmMetaZone *> zones = ZonesOf(obj.id);
        Want(why, "zones", zones.size(), static_cast<size_t>(10));
        // Guarded so that a wrong zone count is reported as a failure instead of indexing past the
        // vector.
        if (zones.size() == 10) {
            Want(why, "root children", static_cast<int>(zones[0]->head.extNum), 8);
            Want(why, "zone 1 children", static_cast<int>(zones[1]->head.extNum), 1);
            // A child record holds the node-local address of the child zone, so the link is
            // compared with the zone pointer itself.
            Want(why, "zone 9 under zone 1", zones[1]->ext[0].zone.localAddr, reinterpret_cast<uintptr_t>(zones[9]));
            Want(why, "zone 1 record entries", static_cast<int>(zones[0]->ext[0].entryNum), 96);
            Want(why, "zone 1 record length", zones[0]->ext[0].totalLen, 96 * SLICE);
        }
        return why;
    });
}

// 7009 slices is one more than 73 zones of 96 entries can hold, so the store must fail and return
// every zone it had already made.
TEST(BmObjMetaTest, StoreBeyondSeventyThreeZonesReleasesItsZones)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        GvaAddr root{};
        Want(why, "root", BmObj_MetaGvaAlloc(&root), 0);
        BmSliceList list{};
        Want(why, "slices", AllocSlices(&list, 7009, SLICE), 0);
        // Measured after the root and the slices exist, so only zones made inside the store can
        // change it; equal use afterwards shows the failed store freed them.
        uint64_t usedBefore = PoolUsed();
        BmInnerId id{};
        // The id is built by hand around a root the test allocated, which is why the test, not the
        // store, frees that root at the end.
        memcpy(&id.root, &root, sizeof(root));
        BmMetaHead head{};
        Want(why, "store", BmObj_StoreMeta(&id, &head, &root, &list), BM_ERR_OBJ);
        Want(why, "pool use after the failed store", PoolUsed(), usedBefore);
        // A failed store takes no slices from the list, so the test drops all of them here.
        Want(why, "list left alone", list.count, 7009U);
        DropSlices(&list);
        Want(why, "root free", GVA_Free(&root), 0);
        return why;
    });
}

// Expands a 97-slice object by 200 slices. 95 top up zone 1 to 96, 96 fill a new zone 2 and the
// last 9 go to zone 3, giving counts 96 96 96 9.
TEST(BmObjMetaTest, ExpansionAddsZonesUnderTheirParents)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        TestObject obj;
        Want(why, "store", MakeObject("default", 97, SLICE, &obj), 0);
        BmSliceList list{};
        Want(why, "slices", AllocSlices(&list, 200, SLICE), 0);
        // Copied before the expansion, which empties the list, so the later address-list check
        // knows which slices were added and in what order.
        std::vector<GvaAddr> added = SlicesOf(list);
        Want(why, "expand", BmObj_UpdateMetaUseGvalist(&obj.id, &list), 0);
        Want(why, "list emptied", list.count, 0U);
        Want(why, "counts", Counts(EntryCounts(obj.id)), std::string("96 96 96 9 "));
        std::vector<BmMetaZone *> zones = ZonesOf(obj.id);
        if (zones.size() == 4) {
            Want(why, "root children", static_cast<int>(zones[0]->head.extNum), 3);
            Want(why, "zone 3 in the root", zones[0]->ext[2].zone.localAddr, reinterpret_cast<uintptr_t>(zones[3]));
            // After the expansion, the root's record for zone 3 carries an entry count of 0, as
            // this check expects.
            Want(why, "added record count", static_cast<int>(zones[0]->ext[2].entryNum), 0);
        }
        // The expected address list is the original slices followed by the added ones in list
        // order.
        obj.slices.insert(obj.slices.end(), added.begin(), added.end());
        BmObjQuery query{};
        query.innerId = obj.id;
        Want(why, "address list", GetBmGvaItem(&query), 0);
        why += ListMatches(obj, query);
        free(query.gvaList);
        return why;
    });
}

// How many more zone allocations FailZonesAfterSome lets through before it refuses them.
std::atomic<int> gZoneAllocsLeft{0};

// Allocation hook. Requests of any size other than a metadata zone pass. A zone request passes
// only while the counter was above 0 before its decrement: with 2, the first two pass and every
// later one fails, as the counter keeps running below zero.
int FailZonesAfterSome(const GvaAllocReq *req)
{
    if (req->size == BM_META_ZONE_SIZE && gZoneAllocsLeft.fetch_sub(1) <= 0) {
        return -1999;
    }
    return 0;
}

// With 97 slices stored and 300 to add, 95 top up zone 1 and zones 2 and 3 take 96 each. The third
// zone request then fails, and the expansion must undo all of it.
TEST(BmObjMetaTest, FailedExpansionRestoresCountsAndFreesDroppedSlices)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        TestObject obj;
        Want(why, "store", MakeObject("default", 97, SLICE, &obj), 0);
        // Measured before the 300 slices are allocated. After the 13 slices still listed are
        // dropped, equal use shows that the failed expansion freed the 287 slices it had taken,
        // and zones 2 and 3.
        uint64_t usedBefore = PoolUsed();
        BmSliceList list{};
        Want(why, "slices", AllocSlices(&list, 300, SLICE), 0);
        // Zones 2 and 3 are made, zone 4 is refused.
        gZoneAllocsLeft = 2;
        GvaSetMallocFailHookForTest(FailZonesAfterSome);
        Want(why, "expand", BmObj_UpdateMetaUseGvalist(&obj.id, &list), BM_ERR_NO_SLICE);
        // Cleared straight after the call, so that later zone allocations in this process are not
        // refused.
        GvaSetMallocFailHookForTest(nullptr);
        // Zone 1 is back to its single entry and the root to one child, the state before the
        // expansion.
        Want(why, "counts", Counts(EntryCounts(obj.id)), std::string("96 1 "));
        Want(why, "root children", static_cast<int>(RootOf(obj.id)->head.extNum), 1);
        // 300 - 95 - 96 - 96 = 13 slices were never placed and stay in the caller's list.
        Want(why, "slices still listed", list.count, 300U - 95U - 96U - 96U);
        DropSlices(&list);
        Want(why, "pool use", PoolUsed(), usedBefore);
        BmObjQuery query{};
        query.innerId = obj.id;
        Want(why, "address list", GetBmGvaItem(&query), 0);
        why += ListMatches(obj, query);
        free(query.gvaList);
        return why;
    });
}

TEST(BmObjMetaTest, OffsetSearch)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        LogCapture log;
        TestObject obj;
        // Three slices of unequal size (4 MiB, 512 KiB and 256 KiB), so the search cannot find a
        // slice by dividing by one slice size.
        Want(why, "store", MakeObject("default", {4 * MiB, 512 * KiB, SLICE}, 0, &obj), 0);
        BmObjQuery query{};
        query.innerId = obj.id;
        // The sum of the three slices, 4980736 bytes; any offset from here on lies past the
        // object.
        query.objLen = 4 * MiB + 768 * KiB;
        Want(why, "address list", GetBmGvaItem(&query), 0);
        struct Row {
            uint64_t offset;
            int ret;
            uint32_t index;
            uint64_t inSlice;
        };
        // Offset 4 MiB - 1 is the last byte of slice 0, 4 MiB is the first byte of slice 1, and 4
        // MiB + 512 KiB + 5 lies 5 bytes into slice 2. The last two rows are out of range, one of
        // them so large that adding a length to it would wrap.
        for (const Row &row : {Row{0, 0, 0, 0}, Row{4 * MiB - 1, 0, 0, 4 * MiB - 1}, Row{4 * MiB, 0, 1, 0},
                               Row{4 * MiB + 512 * KiB + 5, 0, 2, 5}, Row{query.objLen, BM_ERR_OBJ, 9, 9},
                               Row{UINT64_MAX - 7, BM_ERR_OBJ, 9, 9}}) {
            // Preset to 9, so that the failing rows can show their outputs were left untouched.
            uint32_t index = 9;
            uint64_t inSlice = 9;
            std::string at = " at " + std::to_string(row.offset);
            Want(why, "result" + at, FindStartGvaIdx(&query, row.offset, &index, &inSlice), row.ret);
            Want(why, "index" + at, index, row.index);
            Want(why, "offset in slice" + at, inSlice, row.inSlice);
        }
        // Only the row at exactly the object length is expected to be logged.
        why += WantLines(log, {"Bm RW offset invalid,head size(4980736) gvanum(3) total offset(4980736), find "
                               "offset(4980736)."});
        free(query.gvaList);
        return why;
    });
}

// Ids that name no live object must fail the check: a changed serial, a forged head placed in
// data, a root too close to the area end, and an id after its delete and its release.
TEST(BmObjMetaTest, CheckRefusesStaleAndForgedIds)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        LogCapture log;
        TestObject obj;
        TestObject other;
        Want(why, "store", MakeObject("default", 2, SLICE, &obj), 0);
        Want(why, "store other", MakeObject("default", 1, SLICE, &other), 0);

        // A changed serial matches no allocation; the log line shows the serial the check looked
        // for.
        BmInnerId wrongSerial = obj.id;
        wrongSerial.serial += 1000;
        Want(why, "serial mismatch", BmCheckBmIdValid(&wrongSerial), BM_ERR_NO_ID);
        why += WantLines(log, {"Bm check failed, bmId(0-" + std::to_string(wrongSerial.serial) + ") no exist, sno(" +
                               std::to_string(wrongSerial.serial) + "-0)."});

        // A head copied into another object's data, named by an id of its
        // own: the bytes match, but no allocation handed the id out.
        BmInnerId forged = obj.id;
        forged.root.localAddr = other.slices[0].localAddr;
        forged.root.word0 = obj.id.root.word0;
        // The root zone is copied into the first slice of the other object, which is a valid pool
        // address, and its head is rewritten to carry the forged id. Only the record of ids handed
        // out can tell it apart.
        auto *fake = reinterpret_cast<BmMetaZone *>(static_cast<uintptr_t>(other.slices[0].localAddr));
        memcpy(fake, RootOf(obj.id), sizeof(BmMetaZone));
        memcpy(&fake->head.innerId, &forged, sizeof(forged));
        Want(why, "forged in data", BmCheckBmIdValid(&forged), BM_ERR_NO_ID);

        // A root 40 bytes before the end of the area.
        uint64_t dataStart = 0;
        uint64_t dataEnd = 0;
        Want(why, "area", LvaMemAreaGetDataAddr(obj.id.root.localAddr, &dataStart, &dataEnd), 0);
        BmInnerId atEnd = obj.id;
        // 40 bytes before the end leaves no room for a zone, so both the id check and the list
        // query must refuse it.
        atEnd.root.localAddr = dataEnd - 40;
        Want(why, "at the area end", BmCheckBmIdValid(&atEnd), BM_ERR_NO_ID);
        BmObjQuery query{};
        query.innerId = atEnd;
        Want(why, "list at the area end", GetBmGvaItem(&query), BM_ERR_OBJ);

        Want(why, "ns delete", BmMetaNsDeleteItem("default", &obj.id), 0);
        Want(why, "freed id", BmCheckBmIdValid(&obj.id), BM_ERR_NO_ID);
        Want(why, "release", FreeBmAllSpace(&obj.id), 0);
        Want(why, "released id", BmCheckBmIdValid(&obj.id), BM_ERR_NO_ID);
        return why;
    });
}

// Each row edits one field of the root of a 96-slice object. Listing, release and expansion must
// each refuse the object with BM_ERR_OBJ.
TEST(BmObjMetaTest, EditedZonesAreRefused)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        struct Row {
            const char *what;
            void (*edit)(BmMetaZone *root);
        };
        // The rows set an entry count one over the 96 a zone holds, a ninth child, a child at
        // address 4096 outside the pool, and a child record that points back at the root itself.
        const Row rows[] = {
            {"entry count 97", [](BmMetaZone *root) { root->head.entryNum = 97; }},
            {"nine children", [](BmMetaZone *root) { root->head.extNum = 9; }},
            {"child outside the pool", [](BmMetaZone *root) { root->ext[0].zone.localAddr = 4096; }},
            {"child is the root", [](BmMetaZone *root) { memcpy(&root->ext[0].zone, &root->head.innerId.root, 16); }},
        };
        for (const Row &row : rows) {
            TestObject obj;
            Want(why, std::string("store ") + row.what, MakeObject("default", 96, SLICE, &obj), 0);
            row.edit(RootOf(obj.id));
            BmObjQuery query{};
            query.innerId = obj.id;
            Want(why, std::string("list with ") + row.what, GetBmGvaItem(&query), BM_ERR_OBJ);
            Want(why, std::string("release with ") + row.what, FreeBmAllSpace(&obj.id), BM_ERR_OBJ);
            // The slice offered to the expansion is dropped by the test whatever the result.
            BmSliceList list{};
            (void)AllocSlices(&list, 1, SLICE);
            Want(why, std::string("expand with ") + row.what, BmObj_UpdateMetaUseGvalist(&obj.id, &list), BM_ERR_OBJ);
            DropSlices(&list);
        }
        // A data entry outside the pool is not released.
        TestObject obj;
        Want(why, "store", MakeObject("default", 2, SLICE, &obj), 0);
        // The second data entry now points at address 4096, outside the pool, and the release must
        // refuse rather than free it.
        RootOf(obj.id)->data[1].localAddr = 4096;
        Want(why, "release of a foreign slice", FreeBmAllSpace(&obj.id), BM_ERR_OBJ);
        return why;
    });
}

}  // namespace
