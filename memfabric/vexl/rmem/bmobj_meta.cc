// Metadata zones of an object: store, expansion, address list, offsets.
#include "memfabric/vexl/rmem/bmobj_meta.h"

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

extern "C" int RetCodeTransGvaToBm(int ret)
{
    return ret == GVA_NO_MEMORY ? BM_ERR_NO_SLICE : BM_ERR_OBJ;
}

extern "C" int BmObj_MetaGvaAlloc(GvaAddr *)
{
    return BM_ERR_OBJ;
}
extern "C" int BmObj_StoreMeta(const BmInnerId *, const BmMetaHead *, const GvaAddr *, const BmSliceList *)
{
    return BM_ERR_OBJ;
}
extern "C" int BmObj_UpdateMetaUseGvalist(const BmInnerId *, BmSliceList *)
{
    return BM_ERR_OBJ;
}
extern "C" int GetBmGvaItem(BmObjQuery *)
{
    return BM_ERR_OBJ;
}
extern "C" int FindStartGvaIdx(const BmObjQuery *, uint64_t, uint32_t *, uint64_t *)
{
    return BM_ERR_OBJ;
}
extern "C" int BmCheckBmIdValid(const BmInnerId *)
{
    return BM_ERR_NO_ID;
}
extern "C" int FreeBmDataSpace(BmMetaZone *)
{
    return BM_ERR_OBJ;
}
extern "C" int FreeBmAllSpace(const BmInnerId *)
{
    return BM_ERR_OBJ;
}
extern "C" BmMetaZone *BmMetaZoneOf(const GvaAddr *)
{
    return nullptr;
}
extern "C" int BmMetaCollectZones(BmMetaZone *, BmMetaZone **, uint32_t *)
{
    return BM_ERR_OBJ;
}
extern "C" int BmMetaZoneCountsValid(const BmMetaZone *)
{
    return BM_ERR_OBJ;
}
extern "C" int BmLiveIdAdd(const BmInnerId *)
{
    return BM_ERR_FAIL;
}
extern "C" void BmLiveIdRemove(const BmInnerId *) {}
extern "C" int BmLiveIdContains(const BmInnerId *)
{
    return 0;
}
