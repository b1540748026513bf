// Local-only stand-ins of the free and the metadata query (see the header).
#include "memfabric/vexl/rmem/bmobj_free_standin.h"

#include <stdlib.h>
#include <string.h>

#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"

// Frees an object of this node. The id is checked, and its namespace is taken from the head of the
// metadata zone that holds its root address. The id is then removed from that namespace before the
// object's space is released. An id owned by another node fails with BM_ERR_OBJ.
extern "C" int BmObj_Free(const BmInnerId *innerId, uint32_t)
{
    if (innerId == nullptr || BmInnerIdNodeId(innerId) != ClusterMetaGetLocalNodeId()) {
        return BM_ERR_OBJ;
    }
    int ret = BmCheckBmIdValid(innerId);
    if (ret != 0) {
        return ret;
    }
    GvaAddr rootGva;
    memcpy(&rootGva, &innerId->root, sizeof(rootGva));
    const BmMetaZone *zone = BmMetaZoneOf(&rootGva);
    if (zone == nullptr) {
        return BM_ERR_NO_ID;
    }
    // The name is copied out of the zone and must end within BM_NS_NAME_LEN bytes. A name that
    // fills the whole field fails with BM_ERR_PARAM, so no unterminated length reaches the
    // namespace delete.
    char ns[BM_NS_NAME_LEN];
    memcpy(ns, zone->head.ns, sizeof(ns));
    uint32_t len = static_cast<uint32_t>(strnlen(ns, sizeof(ns)));
    if (len >= sizeof(ns)) {
        return BM_ERR_PARAM;
    }
    // Removal from the namespace comes first. If it fails, the space is still held and the call
    // returns BM_ERR_NO_ID.
    if (BmDeleteInNs(innerId, ns, len) != 0) {
        return BM_ERR_NO_ID;
    }
    return FreeBmAllSpace(innerId);
}

// Answers only for objects of this node. The zone head and its length are copied into the query,
// then GetBmGvaItem fills the address list.
extern "C" int BmQueryMetaInfo(BmObjQuery *query)
{
    if (query == nullptr || BmInnerIdNodeId(&query->innerId) != ClusterMetaGetLocalNodeId()) {
        return BM_ERR_OBJ;
    }
    int ret = BmCheckBmIdValid(&query->innerId);
    if (ret != 0) {
        return ret;
    }
    GvaAddr rootGva;
    memcpy(&rootGva, &query->innerId.root, sizeof(rootGva));
    const BmMetaZone *zone = BmMetaZoneOf(&rootGva);
    if (zone == nullptr) {
        return BM_ERR_NO_ID;
    }
    memcpy(&query->head, &zone->head, sizeof(query->head));
    query->objLen = zone->head.length;
    return GetBmGvaItem(query);
}

extern "C" void BmFreeItemMem(BmObjQuery *query)
{
    // Frees the list only when the query owns it, then clears the fields so that a second call
    // does nothing.
    if (query != nullptr && query->ownList != 0) {
        free(query->gvaList);
        query->gvaList = nullptr;
        query->gvaNum = 0;
        query->ownList = 0;
    }
}
