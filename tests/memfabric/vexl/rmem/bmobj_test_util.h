// Fixtures of the object-service tests: a local-mode fabric with a small
// sparse pool started from an mf.conf (the security switches off, isolation
// as the case needs) and the namespace table, objects stored straight
// through the metadata code with slices from GVA_Malloc, and readers of
// zones and allocator use. Every start is process-wide, so callers run
// inside RYX_EXPECT_IN_FRESH_PROCESS.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/gtm/spa/gva/gva.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "memfabric/vexl/rmem/bmobj_meta.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"
#include "support/fresh_process.h"
#include "tests/memfabric/common/mf_config_test_util.h"
#include "tests/memfabric/gtm/spa/lva/lva_test_util.h"

namespace ryx::test {

// Every rate-limited line passes: the limiter's clock jumps 100 s a call.
inline uint64_t BmTestLogClock()
{
    static uint64_t now = 0;
    return __atomic_add_fetch(&now, 100, __ATOMIC_RELAXED);
}

// mf.conf, fabric in local mode (node 0) with a 4 GiB pool, namespaces.
inline std::string StartBmFabric(bool isolated, uint64_t poolSize = 4 * GiB)
{
    static MfHome *home = nullptr;
    home = new MfHome(BaseMfConf() + "ryx.quarn.server.isIsolated = " + (isolated ? "true" : "false") + "\n");
    if (MfConfigInit(home->Path().c_str()) != 0) {
        return "mf.conf not read\n";
    }
    MfLogSetLimitClockForTest(BmTestLogClock);
    MF_SetInitFlags(MF_INIT_FLAG_LOCAL_MODE);
    BMSetInitFlags(BM_INIT_FLAG_LOCAL_MODE);
    if (StartPool(poolSize) != 0) {
        return "pool not started\n";
    }
    if (NsMetaInit() != 0) {
        return "namespaces not started\n";
    }
    return "";
}

inline uint64_t PoolUsed()
{
    uint64_t total = 0;
    uint64_t used = 0;
    (void)LvaGetCapacity(0, 255, &total, &used);
    return used;
}

// Allocates count slices of size bytes onto the list, newest first.
inline int AllocSlices(BmSliceList *list, uint32_t count, uint64_t size)
{
    for (uint32_t i = 0; i < count; ++i) {
        auto *node = static_cast<BmSliceNode *>(calloc(1, sizeof(BmSliceNode)));
        GvaAllocReq req = {0, 0, 0, size};
        int ret = GVA_Malloc(&req, &node->gva);
        if (ret != 0) {
            free(node);
            return ret;
        }
        node->size = size;
        BmSliceListPushFront(list, node);
    }
    return 0;
}

// Frees what is left on a list, slices and nodes.
inline void DropSlices(BmSliceList *list)
{
    while (list->tail != nullptr) {
        BmSliceNode *node = list->tail;
        BmSliceListUnlink(list, node);
        (void)GVA_Free(&node->gva);
        free(node);
    }
}

// The slices of an object in allocation order.
inline std::vector<GvaAddr> SlicesOf(const BmSliceList &list)
{
    std::vector<GvaAddr> out;
    for (const BmSliceNode *n = list.tail; n != nullptr; n = n->prev) {
        out.push_back(n->gva);
    }
    return out;
}

struct TestObject {
    BmInnerId id{};
    std::vector<GvaAddr> slices;
};

// An object stored through the metadata code and listed in ns: sizes are
// the slice sizes in allocation order. The store's result, or what failed.
inline int MakeObject(const char *ns, const std::vector<uint64_t> &sizes, uint32_t flags, TestObject *obj)
{
    GvaAddr root{};
    int ret = BmObj_MetaGvaAlloc(&root);
    if (ret != 0) {
        return ret;
    }
    BmSliceList list{};
    uint64_t length = 0;
    for (uint64_t size : sizes) {
        ret = AllocSlices(&list, 1, size);
        if (ret != 0) {
            DropSlices(&list);
            return ret;
        }
        length += size;
    }
    obj->slices = SlicesOf(list);
    memset(&obj->id, 0, sizeof(obj->id));
    memcpy(&obj->id.root, &root, sizeof(root));
    if (list.tail != nullptr) {
        memcpy(&obj->id.firstSlice, &list.tail->gva, sizeof(GvaAddr));
    }
    obj->id.serial = BmObjNextSerialNo();
    BmMetaHead head{};
    head.ownerNid = 0;
    head.length = length;
    memcpy(&head.innerId, &obj->id, sizeof(obj->id));
    head.serial = obj->id.serial;
    head.flags = flags;
    strncpy(head.ns, ns, sizeof(head.ns) - 1);
    (void)BmMetaNsGetTokenDigest(ns, head.token);
    ret = BmObj_StoreMeta(&obj->id, &head, &root, &list);
    if (ret == 0) {
        ret = BmMetaNsInsertItem(ns, &obj->id, length);
    }
    if (ret != 0) {
        DropSlices(&list);
        (void)GVA_Free(&root);
        return ret;
    }
    while (list.tail != nullptr) {
        BmSliceNode *node = list.tail;
        BmSliceListUnlink(&list, node);
        free(node);
    }
    return 0;
}

inline int MakeObject(const char *ns, uint32_t count, uint64_t size, TestObject *obj, uint32_t flags = 0)
{
    return MakeObject(ns, std::vector<uint64_t>(count, size), flags, obj);
}

inline BmMetaZone *RootOf(const BmInnerId &id)
{
    GvaAddr root;
    memcpy(&root, &id.root, sizeof(root));
    return BmMetaZoneOf(&root);
}

// The zones of an object in number order.
inline std::vector<BmMetaZone *> ZonesOf(const BmInnerId &id)
{
    BmMetaZone *zones[BM_ZONE_NUM_MAX];
    uint32_t num = 0;
    if (BmMetaCollectZones(RootOf(id), zones, &num) != 0) {
        return {};
    }
    return std::vector<BmMetaZone *>(zones, zones + num);
}

inline std::vector<uint32_t> EntryCounts(const BmInnerId &id)
{
    std::vector<uint32_t> out;
    for (BmMetaZone *z : ZonesOf(id)) {
        out.push_back(z->head.entryNum);
    }
    return out;
}

inline bool SameGva(const GvaAddr &a, const GvaAddr &b)
{
    return a.word0 == b.word0 && a.localAddr == b.localAddr;
}

}  // namespace ryx::test
