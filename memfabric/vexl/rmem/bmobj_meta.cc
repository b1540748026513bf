// Metadata zones of an object: store, expansion, address list, offsets.
#include "memfabric/vexl/rmem/bmobj_meta.h"

#include <stdlib.h>
#include <string.h>

#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"

// Keeps an object's metadata in fixed-size zones allocated from this node's global address space.
// Each zone holds the object head, up to BM_ZONE_ENTRY_MAX slice addresses and up to
// BM_ZONE_EXT_MAX links to child zones, and each later zone hangs under an earlier one so a
// breadth-first walk meets zones in number order. BmObj_StoreMeta builds the zones of a new object
// from a slice list, and BmObj_UpdateMetaUseGvalist appends slices, undoing its own work on
// failure. GetBmGvaItem flattens the entries into one list for FindStartGvaIdx, and FreeBmAllSpace
// releases slices and then zones. Each zone is reached through BmMetaZoneOf, which turns a local
// address in the data area into a pointer.
extern "C" void BmSliceListPushFront(BmSliceList *list, BmSliceNode *node)
{
    node->prev = nullptr;
    node->next = list->head;
    if (list->head != nullptr) {
        list->head->prev = node;
    } else {
        list->tail = node;
    }
    list->head = node;
    list->count++;
}

// Decrements count and clears the node's links. The node must be on this list, since head and tail
// are updated from its neighbours.
extern "C" void BmSliceListUnlink(BmSliceList *list, BmSliceNode *node)
{
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    node->next = node->prev = nullptr;
    list->count--;
}

// Orders by node id, then by serial; no other part of the id is compared.
extern "C" int BmInnerIdCompare(const BmInnerId *a, const BmInnerId *b)
{
    uint32_t na = BmInnerIdNodeId(a);
    uint32_t nb = BmInnerIdNodeId(b);
    if (na != nb) {
        return na < nb ? -1 : 1;
    }
    if (a->serial != b->serial) {
        return a->serial < b->serial ? -1 : 1;
    }
    return 0;
}

extern "C" uint64_t BmSliceLength(const GvaAddr *gva)
{
    return GvaGetSize(gva);
}

// Only an out-of-memory address failure keeps its own meaning; every other code becomes
// BM_ERR_OBJ.
extern "C" int RetCodeTransGvaToBm(int ret)
{
    return ret == GVA_NO_MEMORY ? BM_ERR_NO_SLICE : BM_ERR_OBJ;
}

namespace {

unsigned long long Hex(uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

// Metadata zones come from the local node, NUMA 0 and medium 0, one zone size each.
void InitMetaGvaAttr(GvaAllocReq *req)
{
    req->nodeId = ClusterMetaGetLocalNodeId();
    req->numaId = 0;
    req->medium = 0;
    req->size = BM_META_ZONE_SIZE;
}

// The zones of a walk with their global addresses, in zone-number order.
struct ZoneWalk {
    BmMetaZone *zones[BM_ZONE_NUM_MAX];
    GvaAddr gvas[BM_ZONE_NUM_MAX];
    uint32_t num;
};

// Breadth-first from the root; every count read from the pool is checked,
// and a zone listed twice (an edited table) ends the walk.
int CollectZones(const GvaAddr *rootGva, ZoneWalk *walk)
{
    // num is set before any return, so a caller that logs walk.num after a failure sees how far
    // the walk got.
    walk->num = 0;
    BmMetaZone *root = BmMetaZoneOf(rootGva);
    if (root == nullptr) {
        return BM_ERR_OBJ;
    }
    walk->zones[0] = root;
    walk->gvas[0] = *rootGva;
    walk->num = 1;
    // num grows inside the loop, so children appended here are visited later, breadth first.
    for (uint32_t i = 0; i < walk->num; ++i) {
        const BmMetaZone *zone = walk->zones[i];
        // Counts are checked before extNum bounds the child loop.
        if (BmMetaZoneCountsValid(zone) != 0) {
            return BM_ERR_OBJ;
        }
        uint8_t children = zone->head.extNum;
        for (uint8_t c = 0; c < children; ++c) {
            // The walk never holds more than BM_ZONE_NUM_MAX zones.
            if (walk->num >= BM_ZONE_NUM_MAX) {
                return BM_ERR_OBJ;
            }
            GvaAddr gva;
            memcpy(&gva, &zone->ext[c].zone, sizeof(gva));
            BmMetaZone *child = BmMetaZoneOf(&gva);
            if (child == nullptr) {
                return BM_ERR_OBJ;
            }
            // A zone already collected means a cycle or a shared child. The quadratic scan is
            // bounded by BM_ZONE_NUM_MAX.
            for (uint32_t k = 0; k < walk->num; ++k) {
                if (walk->zones[k] == child) {
                    return BM_ERR_OBJ;
                }
            }
            walk->zones[walk->num] = child;
            walk->gvas[walk->num] = gva;
            walk->num++;
        }
    }
    return BM_OK;
}

// Releases one slice of this node; a slice of another node or outside every
// area is a failed release.
int FreeLocalSlice(const GvaAddr *gva)
{
    if (GvaGetNodeId(gva) != ClusterMetaGetLocalNodeId()) {
        return BM_ERR_FAIL;
    }
    // A zero free size, or a range outside the data area, is refused before GVA_Free.
    uint64_t size = GvaGetFreeSize(gva);
    if (size == 0 || LvaMemAreaCheckDataRange(gva->localAddr, size) != 0) {
        return BM_ERR_FAIL;
    }
    return GVA_Free(gva);
}

int FreeZone(const GvaAddr *gva, BmMetaZone *zone)
{
    // The head is cleared before the release and stays cleared if the release fails, so the zone
    // no longer carries the object's head.
    memset(&zone->head, 0, sizeof(zone->head));
    int ret = FreeLocalSlice(gva);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm roll back gva failed(%d), GVA(0x%llx-%llx).", ret, Hex(gva->word0),
                     Hex(gva->localAddr));
    }
    return ret;
}

// Zones opened by a store that failed: all but the root, which the caller
// owns.
void BmFreeExtMem(BmExtEntry *records, BmMetaZone **zones, uint32_t zoneNum)
{
    // Starts at 1, so the root is not released here. Slice addresses already recorded in the zones
    // are not released either.
    for (uint32_t i = 1; i < zoneNum; ++i) {
        GvaAddr gva;
        memcpy(&gva, &records[i].zone, sizeof(gva));
        (void)FreeZone(&gva, zones[i]);
    }
}

// Links zone k (1 and up) below zone (k - 1) / 8, in number order.
int BmobjExtLoop(BmExtEntry *records, BmMetaZone **zones, uint32_t zoneNum)
{
    for (uint32_t k = 1; k < zoneNum; ++k) {
        // Example: zone k = BM_ZONE_EXT_MAX + 1 goes under zone 1.
        BmMetaZone *parent = zones[(k - 1) / BM_ZONE_EXT_MAX];
        if (parent->head.extNum >= BM_ZONE_EXT_MAX) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj memcpy failed(%d).", -1);
            return BM_ERR_FAIL;
        }
        // The record carries the totals StoreMeta gathered for zone k.
        memcpy(&parent->ext[parent->head.extNum], &records[k], sizeof(BmExtEntry));
        parent->head.extNum++;
    }
    return BM_OK;
}

// Fills zone from the list's oldest slices up to 96 entries, taking each
// recorded slice off the list.
void BmObj_UpdateOneMetaZone(BmMetaZone *zone, BmSliceList *slices)
{
    // Takes the tail first, so with lists built by BmSliceListPushFront the oldest slice is
    // recorded first.
    while (slices->tail != nullptr && zone->head.entryNum < BM_ZONE_ENTRY_MAX) {
        BmSliceNode *node = slices->tail;
        memcpy(&zone->data[zone->head.entryNum], &node->gva, sizeof(GvaAddr));
        zone->head.entryNum++;
        BmSliceListUnlink(slices, node);
        // Each recorded node is freed here; the caller keeps only the nodes not yet recorded.
        free(node);
    }
}

// Undoes an expansion: zones it added are unlinked, their slices and the
// zones released; the zone it appended to gets back its counts and releases
// the slices it had received.
void BmObj_UpdateMetaFreeRes(ZoneWalk *walk, uint32_t origNum, const uint8_t *origExt, uint32_t lastEntries)
{
    // Zones added by this expansion lose their slices first, then are released themselves.
    for (uint32_t i = origNum; i < walk->num; ++i) {
        BmMetaZone *zone = walk->zones[i];
        for (uint32_t e = 0; e < zone->head.entryNum && e < BM_ZONE_ENTRY_MAX; ++e) {
            GvaAddr gva;
            memcpy(&gva, &zone->data[e], sizeof(gva));
            (void)FreeLocalSlice(&gva);
        }
        (void)FreeZone(&walk->gvas[i], zone);
    }
    // Entries from lastEntries on were appended by this expansion. They are released and zeroed,
    // and the count goes back.
    BmMetaZone *last = walk->zones[origNum - 1];
    for (uint32_t e = lastEntries; e < last->head.entryNum && e < BM_ZONE_ENTRY_MAX; ++e) {
        GvaAddr gva;
        memcpy(&gva, &last->data[e], sizeof(gva));
        (void)FreeLocalSlice(&gva);
        memset(&last->data[e], 0, sizeof(GvaAddr));
    }
    last->head.entryNum = lastEntries;
    for (uint32_t i = 0; i < origNum; ++i) {
        BmMetaZone *zone = walk->zones[i];
        // Ext entries added after the snapshot are zeroed and extNum is restored, which unlinks
        // the released zones. Slices still on the list remain the caller's.
        for (uint32_t c = origExt[i]; c < zone->head.extNum && c < BM_ZONE_EXT_MAX; ++c) {
            memset(&zone->ext[c], 0, sizeof(BmExtEntry));
        }
        zone->head.extNum = origExt[i];
    }
    walk->num = origNum;
}

}  // namespace

extern "C" BmMetaZone *BmMetaZoneOf(const GvaAddr *gva)
{
    // Only a non-zero address of this node whose whole zone lies in the data area passes.
    if (gva == nullptr || GvaGetNodeId(gva) != ClusterMetaGetLocalNodeId() || gva->localAddr == 0 ||
        LvaMemAreaCheckDataRange(gva->localAddr, BM_META_ZONE_SIZE) != 0) {
        return nullptr;
    }
    // The local address serves directly as the zone's pointer in this process.
    return reinterpret_cast<BmMetaZone *>(static_cast<uintptr_t>(gva->localAddr));
}

extern "C" int BmMetaZoneCountsValid(const BmMetaZone *zone)
{
    // Bounds both counts before they are used as loop limits or indexes.
    if (zone == nullptr || zone->head.extNum > BM_ZONE_EXT_MAX || zone->head.entryNum > BM_ZONE_ENTRY_MAX) {
        return BM_ERR_OBJ;
    }
    return BM_OK;
}

extern "C" int BmMetaCollectZones(BmMetaZone *root, BmMetaZone **zones, uint32_t *zoneNum)
{
    if (root == nullptr || zones == nullptr || zoneNum == nullptr) {
        return BM_ERR_OBJ;
    }
    ZoneWalk walk;
    GvaAddr rootGva;
    memcpy(&rootGva, &root->head.innerId.root, sizeof(rootGva));
    // The root must be the zone its own head names, so a zone reached any other way is refused.
    if (BmMetaZoneOf(&rootGva) != root) {
        return BM_ERR_OBJ;
    }
    int ret = CollectZones(&rootGva, &walk);
    if (ret != 0) {
        return ret;
    }
    // zones must have room for BM_ZONE_NUM_MAX pointers.
    memcpy(zones, walk.zones, walk.num * sizeof(BmMetaZone *));
    *zoneNum = walk.num;
    return BM_OK;
}

extern "C" int BmObj_MetaGvaAlloc(GvaAddr *gva)
{
    GvaAllocReq req;
    InitMetaGvaAttr(&req);
    int ret = GVA_Malloc(&req, gva);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj malloc meta gva failed(%d).", ret);
        return RetCodeTransGvaToBm(ret);
    }
    return BM_OK;
}

extern "C" int BmObj_StoreMeta(const BmInnerId *innerId, const BmMetaHead *head, const GvaAddr *rootZone,
                               const BmSliceList *slices)
{
    if (innerId == nullptr || head == nullptr || rootZone == nullptr || slices == nullptr) {
        return BM_ERR_OBJ;
    }
    BmMetaZone *root = BmMetaZoneOf(rootZone);
    if (root == nullptr) {
        return BM_ERR_OBJ;
    }
    const size_t workSize = BM_ZONE_NUM_MAX * sizeof(BmExtEntry);
    auto *records = static_cast<BmExtEntry *>(calloc(1, workSize));
    if (records == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj alloc mem failed, size(%d).", static_cast<int>(workSize));
        return BM_ERR_FAIL;
    }
    BmMetaZone *zones[BM_ZONE_NUM_MAX];
    // The root is cleared and given the head, with both counts reset, before any entry is written.
    memset(root, 0, sizeof(*root));
    memcpy(&root->head, head, sizeof(*head));
    root->head.extNum = 0;
    root->head.entryNum = 0;
    memcpy(&records[0].zone, rootZone, sizeof(GvaAddr));
    zones[0] = root;
    uint32_t zoneNum = 1;
    uint32_t total = 0;
    // Walks from the tail, oldest slice first.
    for (const BmSliceNode *node = slices->tail; node != nullptr; node = node->prev) {
        if (total >= BM_SLICE_NUM_MAX) {
            BmFreeExtMem(records, zones, zoneNum);
            free(records);
            return BM_ERR_OBJ;
        }
        uint32_t cur = zoneNum - 1;
        BmMetaZone *zone = zones[cur];
        memcpy(&zone->data[zone->head.entryNum], &node->gva, sizeof(GvaAddr));
        // Per-zone totals go into the record that BmobjExtLoop later copies into the parent's ext
        // entry.
        records[cur].totalLen += node->size;
        records[cur].entryNum++;
        zone->head.entryNum++;
        total++;
        // A new zone opens as soon as one fills, even when no slice follows. A slice count that is
        // an exact multiple of BM_ZONE_ENTRY_MAX therefore leaves a trailing zone with no entries,
        // where GetBmGvaItem stops.
        if (total % BM_ZONE_ENTRY_MAX == 0 && zoneNum < BM_ZONE_NUM_MAX) {
            GvaAddr gva;
            BmMetaZone *next = nullptr;
            if (BmObj_MetaGvaAlloc(&gva) == 0) {
                next = BmMetaZoneOf(&gva);
                // An address that does not resolve to a local zone is given back at once.
                if (next == nullptr) {
                    (void)GVA_Free(&gva);
                }
            }
            if (next == nullptr) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj malloc meta gva failed.");
                // The root keeps its partial entries, and the slice addresses themselves are not
                // released here.
                BmFreeExtMem(records, zones, zoneNum);
                free(records);
                return BM_ERR_OBJ;
            }
            memset(next, 0, sizeof(*next));
            memcpy(&next->head, head, sizeof(*head));
            next->head.extNum = 0;
            next->head.entryNum = 0;
            memcpy(&records[zoneNum].zone, &gva, sizeof(gva));
            zones[zoneNum++] = next;
        }
    }
    (void)BmobjExtLoop(records, zones, zoneNum);
    free(records);
    return BM_OK;
}

extern "C" int BmObj_UpdateMetaUseGvalist(const BmInnerId *innerId, BmSliceList *slices)
{
    if (innerId == nullptr || slices == nullptr) {
        return BM_ERR_OBJ;
    }
    ZoneWalk walk;
    GvaAddr rootGva;
    memcpy(&rootGva, &innerId->root, sizeof(rootGva));
    if (CollectZones(&rootGva, &walk) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bmId(%u-%u), ext num(%d) invalid.", BmInnerIdNodeId(innerId), innerId->serial,
                     static_cast<int>(walk.num));
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj get ext info failed.");
        return BM_ERR_OBJ;
    }
    // GetLastExtInfo: zones are numbered in walk order, so the last one is
    // the one to append to.
    uint32_t origNum = walk.num;
    // Refused only when the walk already holds BM_ZONE_NUM_MAX zones and the last one is full.
    if (origNum == BM_ZONE_NUM_MAX && walk.zones[origNum - 1]->head.entryNum >= BM_ZONE_ENTRY_MAX) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bmId(%u-%u), ext num(%d) exceed.", BmInnerIdNodeId(innerId), innerId->serial,
                     static_cast<int>(origNum - 1));
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj get ext info failed.");
        return BM_ERR_OBJ;
    }
    // The ext counts and the last zone's entry count are saved so that a failure can restore them.
    uint8_t origExt[BM_ZONE_NUM_MAX];
    for (uint32_t i = 0; i < origNum; ++i) {
        origExt[i] = walk.zones[i]->head.extNum;
    }
    BmMetaZone *last = walk.zones[origNum - 1];
    uint32_t lastEntries = last->head.entryNum;
    // The last zone's free entries are filled before any new zone is taken.
    BmObj_UpdateOneMetaZone(last, slices);
    while (slices->tail != nullptr) {
        uint32_t k = walk.num;
        if (k >= BM_ZONE_NUM_MAX) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj ext meta exceed limit, ext zone num(%d).", static_cast<int>(k));
            BmObj_UpdateMetaFreeRes(&walk, origNum, origExt, lastEntries);
            return BM_ERR_OBJ;
        }
        GvaAllocReq req;
        InitMetaGvaAttr(&req);
        GvaAddr gva;
        int ret = GVA_Malloc(&req, &gva);
        BmMetaZone *zone = ret == 0 ? BmMetaZoneOf(&gva) : nullptr;
        if (zone == nullptr) {
            if (ret == 0) {
                (void)GVA_Free(&gva);
            }
            MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj malloc meta gva failed.");
            BmObj_UpdateMetaFreeRes(&walk, origNum, origExt, lastEntries);
            return RetCodeTransGvaToBm(ret);
        }
        // The new zone enters the walk before it is linked, so a rollback releases it too.
        memset(zone, 0, sizeof(*zone));
        walk.zones[k] = zone;
        walk.gvas[k] = gva;
        walk.num++;
        BmMetaZone *parent = walk.zones[(k - 1) / BM_ZONE_EXT_MAX];
        if (parent->head.extNum >= BM_ZONE_EXT_MAX) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "bmId(%u-%u), ext num(%d) invalid.", BmInnerIdNodeId(innerId), innerId->serial,
                         static_cast<int>(parent->head.extNum));
            BmObj_UpdateMetaFreeRes(&walk, origNum, origExt, lastEntries);
            return BM_ERR_OBJ;
        }
        // The zone is filled before it is linked. Its ext entry carries only the address, with
        // zero totals.
        BmObj_UpdateOneMetaZone(zone, slices);
        BmExtEntry entry;
        memset(&entry, 0, sizeof(entry));
        memcpy(&entry.zone, &gva, sizeof(gva));
        memcpy(&parent->ext[parent->head.extNum], &entry, sizeof(entry));
        parent->head.extNum++;
    }
    return BM_OK;
}

extern "C" int GetBmGvaItem(BmObjQuery *query)
{
    if (query == nullptr) {
        return BM_ERR_OBJ;
    }
    ZoneWalk walk;
    GvaAddr rootGva;
    memcpy(&rootGva, &query->innerId.root, sizeof(rootGva));
    if (CollectZones(&rootGva, &walk) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Zone num(%d) is invalid, bmId(%d-%d).", static_cast<int>(walk.num),
                     static_cast<int>(BmInnerIdNodeId(&query->innerId)), static_cast<int>(query->innerId.serial));
        return BM_ERR_OBJ;
    }
    // Allows one full zone of entries per zone walked, so the copies below cannot overrun:
    // CollectZones has already bounded each entry count.
    auto *list = static_cast<GvaAddr *>(malloc(static_cast<size_t>(walk.num) * BM_ZONE_ENTRY_MAX * sizeof(GvaAddr)));
    if (list == nullptr) {
        return BM_ERR_NO_BUFFER;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < walk.num; ++i) {
        const BmMetaZone *zone = walk.zones[i];
        uint32_t entries = zone->head.entryNum;
        // The first zone with no entries ends the list, and zones after it are not read.
        if (entries == 0) {
            break;
        }
        memcpy(&list[count], zone->data, entries * sizeof(GvaAddr));
        count += entries;
    }
    query->gvaList = list;
    query->gvaNum = count;
    // The list is the caller's to release.
    query->ownList = 1;
    return BM_OK;
}

extern "C" int FindStartGvaIdx(const BmObjQuery *query, uint64_t offset, uint32_t *index, uint64_t *offsetInSlice)
{
    if (query == nullptr || index == nullptr || offsetInSlice == nullptr) {
        return BM_ERR_OBJ;
    }
    uint64_t sum = 0;
    for (uint32_t i = 0; query->gvaList != nullptr && i < query->gvaNum; ++i) {
        uint64_t len = BmSliceLength(&query->gvaList[i]);
        // sum never exceeds offset here, so the subtraction does not wrap. Example: slices of 4096
        // and 4096 with offset 5000 give index 1 and offset 904 within it.
        if (offset - sum < len) {
            *index = i;
            *offsetInSlice = offset - sum;
            return BM_OK;
        }
        sum += len;
    }
    // An offset at or past the end of the last slice ends here.
    MF_LOG_LIMIT(MF_LOG_ERROR, "Bm RW offset invalid,head size(%lld) gvanum(%u) total offset(%lld), find offset(%lld).",
                 static_cast<long long>(query->objLen), query->gvaNum, static_cast<long long>(sum),
                 static_cast<long long>(offset));
    return BM_ERR_OBJ;
}

extern "C" int BmCheckBmIdValid(const BmInnerId *innerId)
{
    if (innerId == nullptr) {
        return BM_ERR_NO_ID;
    }
    uint32_t zoneSerial = 0;
    // The live set is asked first, so no zone memory is read for an id this node never handed out
    // or has already freed.
    if (BmLiveIdContains(innerId) != 0) {
        GvaAddr rootGva;
        memcpy(&rootGva, &innerId->root, sizeof(rootGva));
        const BmMetaZone *zone = BmMetaZoneOf(&rootGva);
        if (zone != nullptr) {
            zoneSerial = zone->head.serial;
            // The whole id stored in the root head must match byte for byte.
            if (memcmp(&zone->head.innerId, innerId, sizeof(BmInnerId)) == 0) {
                return BM_OK;
            }
        }
    }
    // zoneSerial stays 0 when no zone was read.
    MF_LOG_LIMIT(MF_LOG_ERROR, "Bm check failed, bmId(%u-%u) no exist, sno(%u-%u).", BmInnerIdNodeId(innerId),
                 innerId->serial, innerId->serial, zoneSerial);
    return BM_ERR_NO_ID;
}

extern "C" int FreeBmDataSpace(BmMetaZone *zone)
{
    if (BmMetaZoneCountsValid(zone) != 0) {
        return BM_ERR_OBJ;
    }
    uint32_t entries = zone->head.entryNum;
    if (entries == 0) {
        return BM_OK;
    }
    // Stops at the first failed release, leaving the head and the later entries in place; the
    // earlier slices are already released.
    for (uint32_t i = 0; i < entries; ++i) {
        GvaAddr gva;
        memcpy(&gva, &zone->data[i], sizeof(gva));
        int ret = FreeLocalSlice(&gva);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm roll back gva failed(%d), GVA(0x%llx-%llx), idx:%d/%d.", ret, Hex(gva.word0),
                         Hex(gva.localAddr), static_cast<int>(i), static_cast<int>(entries));
            return BM_ERR_OBJ;
        }
    }
    memset(&zone->head, 0, sizeof(zone->head));
    return BM_OK;
}

extern "C" int FreeBmAllSpace(const BmInnerId *innerId)
{
    if (innerId == nullptr) {
        return BM_ERR_OBJ;
    }
    ZoneWalk walk;
    GvaAddr rootGva;
    memcpy(&rootGva, &innerId->root, sizeof(rootGva));
    if (CollectZones(&rootGva, &walk) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm meta zone(%d) is over max(%d).", static_cast<int>(walk.num),
                     static_cast<int>(BM_ZONE_NUM_MAX));
        return BM_ERR_OBJ;
    }
    // All data is released before any zone, so a data failure returns with every zone still
    // allocated.
    for (uint32_t i = 0; i < walk.num; ++i) {
        if (FreeBmDataSpace(walk.zones[i]) != 0) {
            return BM_ERR_OBJ;
        }
    }
    // The second pass releases the zones themselves, each through FreeZone, which clears its head
    // again first.
    for (uint32_t i = 0; i < walk.num; ++i) {
        if (FreeZone(&walk.gvas[i], walk.zones[i]) != 0) {
            return BM_ERR_OBJ;
        }
    }
    return BM_OK;
}
