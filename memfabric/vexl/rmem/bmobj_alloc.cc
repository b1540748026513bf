// Allocation, expansion and free of objects, locally and on other nodes.
#include "memfabric/vexl/rmem/bmobj_alloc.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "chkmem.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/vexl/rmem/bmobj_map.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"
#include "memfabric/vexl/rmem/bmobj_remote.h"

// BmObj_ChooseSeg takes the first row, in this order, whose threshold is at most the bytes still
// needed and whose class bit has not failed, so the row order decides which slice sizes are
// preferred.
BmSegmentMark g_SegmentMarkTable[BM_SEGMENT_ROWS] = {
    {134217728, 134217728, 9, 512}, {67108864, 67108864, 8, 256},
    {33554432, 33554432, 7, 128},   {16777216, 16777216, 6, 64},
    {8388608, 8388608, 5, 32},      {4194304, 4194304, 4, 16},
    {2097152, 2097152, 3, 8},       {524288, 524288, 1, 2},
    {262144, 262144, 0, 1},         {1, 262144, 0, 1},
};

namespace {

using ull = unsigned long long;

// When this bit is set, the remaining bits of the affinity name the target node directly.
constexpr uint32_t AFFINITY_NODE_BIT = 0x80000000U;
// A batch free holds at most this many owner groups; ids whose owner would need a further group
// are left out of the batch.
constexpr uint32_t FREE_GROUP_MAX = 65535;

uint32_t LocalNid()
{
    return ClusterMetaGetLocalNodeId();
}

bool NoLocalNid(uint32_t nid)
{
    // UINT32_MAX from ClusterMetaGetLocalNodeId is taken to mean this node has no id yet.
    return nid == UINT32_MAX;
}

// ns must fit in BM_NS_NAME_LEN with room for its terminator; every refusal returns -79996.
int BmObj_AllocParaCheck(const char *ns, uint64_t size, const BmInnerId *innerId)
{
    if (ns == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Ns is NULL.");
        return -79996;
    }
    size_t len = strnlen(ns, BM_NS_NAME_LEN);
    if (len >= BM_NS_NAME_LEN) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Ns len is invalid, len(%d).", static_cast<int>(len));
        return -79996;
    }
    if (innerId == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Id buffer  is NULL.");
        return -79996;
    }
    if (size == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Input mem length(=0) is invalid.");
        return -79996;
    }
    return 0;
}

// The id is zeroed first, so bytes that no field covers are zero, and the encoded text depends
// only on the root, the first slice and the serial.
void BmObj_GenerateInnerId(const GvaAddr &root, const GvaAddr &first, BmInnerId *id)
{
    (void)memset_s(id, sizeof(*id), 0, sizeof(*id));
    id->root = root;
    id->firstSlice = first;
    id->serial = BmObjNextSerialNo();
}

void InitMetaHead(const BmInnerId &id, uint64_t size, uint64_t reserved, uint32_t flags, BmMetaHead *head)
{
    (void)memset_s(head, sizeof(*head), 0, sizeof(*head));
    // The owner node id is kept in 16 bits.
    head->ownerNid = static_cast<uint16_t>(BmInnerIdNodeId(&id));
    head->length = size;
    // The part of the reservation beyond the asked size becomes spare, which a later expand uses
    // first: size 3 with reserved 4 gives spare 1.
    head->spare = reserved > size ? reserved - size : 0;
    head->innerId = id;
    head->serial = id.serial;
    head->flags = flags;
}

// The namespace's token as the head keeps it (its digest), and the life of
// the namespace the object goes into.
int GetSecId(const char *ns, uint8_t *token, uint64_t *instance)
{
    // Fills token with the digest kept for the namespace, and instance with the namespace's life
    // counter.
    int ret = BmMetaNsGetTokenDigestOf(ns, token, instance);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace traverse item step search hash fail(%d).", ret);
    }
    return ret;
}

void FreeOneGva(const GvaAddr &gva)
{
    // A failure is only logged, because callers are already on an error or teardown path.
    if (GVA_Free(&gva) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj free gva failed.");
    }
}

}  // namespace

// Returns the chosen row's index, or -1 when every eligible row's class has failed or no threshold
// fits.
extern "C" int BmObj_ChooseSeg(uint64_t remaining, uint64_t failedMask, uint64_t *sliceSize, uint64_t *sizeClass)
{
    for (uint32_t i = 0; i < BM_SEGMENT_ROWS; ++i) {
        const BmSegmentMark &row = g_SegmentMarkTable[i];
        if (row.threshold <= remaining && (row.classBit & failedMask) == 0) {
            *sliceSize = row.size;
            *sizeClass = row.sizeClass;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Frees only the list nodes, not their gvas, for use once the metadata owns the slices.
extern "C" void BmObj_BatchDelGvaList(BmSliceList *slices)
{
    while (slices->head != nullptr) {
        BmSliceNode *node = slices->head;
        BmSliceListUnlink(slices, node);
        free(node);
    }
}

extern "C" void BmObj_BatchFreeGvaSeg(BmSliceList *slices)
{
    // Every gva is released before any node is unlinked, so the next pointers stay valid during
    // the walk.
    for (BmSliceNode *node = slices->head; node != nullptr; node = node->next) {
        FreeOneGva(node->gva);
    }
    BmObj_BatchDelGvaList(slices);
}

// Slices are taken from the table until size is covered. A class that GVA_Malloc refuses is masked
// and not tried again for this object. When no row is left, every slice taken so far is released
// and -79999 is returned.
extern "C" int BmObj_AllocGvaSlices(uint64_t size, BmSliceList *slices, uint64_t *reserved)
{
    *reserved = 0;
    uint32_t nid = LocalNid();
    if (NoLocalNid(nid)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj get local node id failed.");
        return -79996;
    }
    uint64_t failedMask = 0;
    uint64_t remaining = size;
    while (remaining > 0) {
        uint64_t sliceSize = 0;
        uint64_t sizeClass = 0;
        int row = BmObj_ChooseSeg(remaining, failedMask, &sliceSize, &sizeClass);
        if (row < 0) {
            BmObj_BatchFreeGvaSeg(slices);
            *reserved = 0;
            return -79999;
        }
        auto *node = static_cast<BmSliceNode *>(calloc(1, sizeof(BmSliceNode)));
        if (node == nullptr) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm malloc failed.");
            BmObj_BatchFreeGvaSeg(slices);
            *reserved = 0;
            return -9997;
        }
        GvaAllocReq req{nid, 0, 0, sliceSize};
        if (GVA_Malloc(&req, &node->gva) != 0) {
            // Smaller classes next; this one is not tried again for the object.
            free(node);
            failedMask |= g_SegmentMarkTable[row].classBit;
            continue;
        }
        node->size = sliceSize;
        // Pushed to the front, so the list's tail is the first slice allocated.
        BmSliceListPushFront(slices, node);
        *reserved += sliceSize;
        // A slice may overshoot: remaining 3 with a 4-byte slice leaves 0 and adds 4 to reserved.
        // The clamp keeps remaining from wrapping.
        remaining = sliceSize >= remaining ? 0 : remaining - sliceSize;
    }
    return 0;
}

// Returns -1 without a local id. With the node bit set, the remaining bits are returned:
// 0x80000005 gives 5. Affinity 1 gives node 1, and any other value gives this node.
extern "C" int BmObj_GetAffinityNode(uint32_t affinity)
{
    uint32_t local = LocalNid();
    if (NoLocalNid(local)) {
        return -1;
    }
    if ((affinity & AFFINITY_NODE_BIT) != 0) {
        return static_cast<int>(affinity & ~AFFINITY_NODE_BIT);
    }
    return affinity == 1 ? 1 : static_cast<int>(local);
}

// Order: meta gva, data slices, id, head, namespace token, stored metadata, namespace entry. Each
// failure undoes the steps before it and returns -79996, except failures in the first two steps,
// which return their own code. affinity is not used.
extern "C" int BmObj_LocalAlloc(const char *ns, uint64_t size, uint32_t flags, uint32_t affinity, BmInnerId *innerId)
{
    (void)affinity;
    GvaAddr root{};
    int ret = BmObj_MetaGvaAlloc(&root);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj malloc meta gva failed.");
        return ret;
    }
    BmSliceList slices{};
    uint64_t reserved = 0;
    ret = BmObj_AllocGvaSlices(size, &slices, &reserved);
    if (ret != 0) {
        FreeOneGva(root);
        return ret;
    }
    alignas(8) BmInnerId id{};
    // The tail is the first slice allocated, because slices are pushed to the front.
    BmObj_GenerateInnerId(root, slices.tail->gva, &id);
    BmMetaHead head{};
    InitMetaHead(id, size, reserved, flags, &head);
    (void)strncpy_s(head.ns, sizeof(head.ns), ns, sizeof(head.ns) - 1);
    uint64_t instance = 0;
    ret = GetSecId(ns, head.token, &instance);
    bool stored = false;
    if (ret == 0) {
        ret = BmObj_StoreMeta(&id, &head, &root, &slices);
        stored = ret == 0;
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj store meta failed, bmId(%d-%d).", static_cast<int>(BmInnerIdNodeId(&id)),
                         static_cast<int>(id.serial));
        }
    }
    if (ret == 0) {
        ret = BmMetaNsInsertItemOf(ns, &id, reserved, instance);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm meta insert NS(%s) failed, length(%llu), bmId(%u-%u).", ns,
                         static_cast<ull>(reserved), BmInnerIdNodeId(&id), id.serial);
        }
    }
    if (ret != 0) {
        // Once the store succeeds, the metadata owns root and slices, so FreeBmAllSpace releases
        // them and only the list nodes remain to delete; before that, each gva is released
        // directly.
        if (stored) {
            // The zones the store opened go with the slices.
            (void)FreeBmAllSpace(&id);
            BmObj_BatchDelGvaList(&slices);
        } else {
            BmObj_BatchFreeGvaSeg(&slices);
            FreeOneGva(root);
        }
        return -79996;
    }
    // On success the metadata owns the gvas, so only the list nodes are freed; capacity counts
    // both the asked size and the reservation.
    BmObj_BatchDelGvaList(&slices);
    BmCapacityStatInc(size, reserved);
    *innerId = id;
    return 0;
}

namespace {

// Reply handler for a remote alloc: a non-zero status passes through, and the body must be exactly
// one inner id, which is copied into ctx.
int32_t AllocReply(void *ctx, int32_t status, const void *data, uint32_t len)
{
    if (status != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm alloc remote handle fail(%d).", status);
        return status;
    }
    if (len != BM_INNER_ID_SIZE || data == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check len fail, real(%u) need(%u).", len, BM_INNER_ID_SIZE);
        return -1;
    }
    int ret = memcpy_s(ctx, BM_INNER_ID_SIZE, data, BM_INNER_ID_SIZE);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm alloc remote copy rsp info failed(%d).", ret);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int BmObj_RemoteAlloc(const char *ns, uint64_t size, uint32_t flags, uint32_t affinity, BmInnerId *innerId)
{
    if (NoLocalNid(LocalNid())) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj get local nid failed.");
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj init msg failed.");
        return -79996;
    }
    int target = BmObj_GetAffinityNode(affinity);
    BmAllocMsg body{};
    // A failed copy is only logged, and the message is still sent.
    if (strncpy_s(body.ns, sizeof(body.ns), ns, sizeof(body.ns) - 1) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bm memcpy failed");
    }
    body.affinity = affinity;
    body.size = size;
    body.flags = flags;
    alignas(8) BmInnerId got{};
    BmRemoteTexts texts{"Bm remote alloc mem failed.", "Bm remote alloc failed, ret(%d), req(%llu)."};
    int ret = BmRemoteCall(static_cast<uint32_t>(target), BM_MSG_ALLOC, &body, sizeof(body), AllocReply, &got, &texts);
    // innerId is written only on success.
    if (ret == 0) {
        *innerId = got;
    }
    return ret;
}

extern "C" int BmObj_Alloc(const char *ns, uint64_t size, uint32_t flags, uint32_t affinity, BmInnerId *innerId)
{
    int ret = BmObj_AllocParaCheck(ns, size, innerId);
    if (ret != 0) {
        return ret;
    }
    uint32_t local = LocalNid();
    if (NoLocalNid(local)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj get local node id failed.");
        return -79996;
    }
    int target = BmObj_GetAffinityNode(affinity);
    // The target is compared with the local id as unsigned: any other node, or -1, goes the remote
    // way.
    ret = static_cast<uint32_t>(target) == local ? BmObj_LocalAlloc(ns, size, flags, affinity, innerId)
                                                 : BmObj_RemoteAlloc(ns, size, flags, affinity, innerId);
    // -79999, no slice class left, is not logged here.
    if (ret != 0 && ret != -79999) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj alloc failed(%d) size(%llu), localNid(%d) affinityNid(%d).", ret,
                     static_cast<ull>(size), static_cast<int>(local), target);
    }
    return ret;
}

namespace {

int LocalExpand(const BmInnerId *given, uint64_t added, uint64_t *newLength)
{
    // Ids may sit unaligned in callers' arrays; the zone walk wants aligned addresses.
    alignas(8) BmInnerId copy = *given;
    const BmInnerId *innerId = &copy;
    int ret = BmCheckBmIdValid(innerId);
    if (ret != 0) {
        return ret;
    }
    BmMetaZone *root = BmMetaZoneOf(&innerId->root);
    if (root == nullptr) {
        return -79998;
    }
    BmMetaHead &head = root->head;
    uint64_t oldLen = head.length;
    uint64_t oldSpare = head.spare;
    // Refuses a growth that would wrap the 64-bit length.
    if (added > UINT64_MAX - oldLen) {
        return -9999;
    }
    // Spare covers the growth: length 10, spare 6 and added 4 give length 14 and spare 2, with no
    // new slices.
    if (oldSpare >= added) {
        head.length = oldLen + added;
        head.spare = oldSpare - added;
        if (newLength != nullptr) {
            *newLength = head.length;
        }
        return 0;
    }
    // While the new slices are linked in, the head counts the whole old reservation as length;
    // each failure path below puts the old figures back.
    head.length = oldLen + oldSpare;
    BmSliceList slices{};
    uint64_t reserved = 0;
    ret = BmObj_AllocGvaSlices(added - oldSpare, &slices, &reserved);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj malloc data gva failed(%d).", ret);
        head.length = oldLen;
        return ret;
    }
    ret = BmObj_UpdateMetaUseGvalist(innerId, &slices);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj update meta failed(%d).", ret);
        BmObj_BatchFreeGvaSeg(&slices);
        head.length = oldLen;
        head.spare = oldSpare;
        return ret;
    }
    BmObj_BatchDelGvaList(&slices);
    // The spare becomes what the new slices reserved beyond the shortfall: added 10 with spare 6
    // needs 4; if the slices reserve 8, the length grows by 10 and the spare is 4.
    head.length = oldLen + added;
    head.spare = reserved - (added - oldSpare);
    if (newLength != nullptr) {
        *newLength = head.length;
    }
    char ns[BM_NS_NAME_LEN];
    (void)memcpy_s(ns, sizeof(ns), head.ns, sizeof(ns));
    // The head's namespace field may lack a terminator, so the copy is terminated before the
    // namespace entry's length is updated; that update's result is ignored.
    ns[BM_NS_NAME_LEN - 1] = '\0';
    (void)BmMetaNsUpdateItem(ns, innerId, head.length);
    return 0;
}

}  // namespace

extern "C" int BmObj_Expand(const BmInnerId *innerId, uint64_t size, uint32_t flags, uint64_t *newLength)
{
    (void)flags;
    if (size == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj mem length(=0) is invalid.");
        return -9999;
    }
    uint32_t local = LocalNid();
    if (NoLocalNid(local) || innerId == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj get local node id failed.");
        return -79996;
    }
    uint32_t owner = BmInnerIdNodeId(innerId);
    // No node request grows another node's object: such a call is refused.
    int ret = owner == local ? LocalExpand(innerId, size, newLength) : -79996;
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj expand failed(%d), bmId(%d-%d), localNid(%d), dstNid(%d).", ret,
                     static_cast<int>(owner), static_cast<int>(innerId->serial), static_cast<int>(local),
                     static_cast<int>(owner));
    }
    return ret;
}

// Removes the id from its namespace first; if that fails, the space stays allocated and -79998 is
// returned. A namespace name that fills its whole field returns -9999.
extern "C" int BmMfFreeLocal(const BmInnerId *given, uint32_t flags)
{
    (void)flags;
    alignas(8) BmInnerId copy = *given;
    const BmInnerId *innerId = &copy;
    int ret = BmCheckBmIdValid(innerId);
    if (ret != 0) {
        return ret;
    }
    const BmMetaZone *root = BmMetaZoneOf(&innerId->root);
    if (root == nullptr) {
        return -79998;
    }
    uint32_t nid = BmInnerIdNodeId(innerId);
    char ns[BM_NS_NAME_LEN];
    size_t len = strnlen(root->head.ns, sizeof(root->head.ns));
    if (len >= sizeof(ns)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free bmId(%u-%u) failed(%d), ns(%s) invalid.", nid, innerId->serial, -9999, "");
        return -9999;
    }
    (void)memcpy_s(ns, sizeof(ns), root->head.ns, len);
    ns[len] = '\0';
    ret = BmDeleteInNs(innerId, ns, static_cast<uint32_t>(len));
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free bmId(%u-%u) rm ns failed(%d).", nid, innerId->serial, ret);
        return -79998;
    }
    ret = FreeBmAllSpace(innerId);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free bmId(%u-%u) data gva failed(%d).", nid, innerId->serial, ret);
    }
    return ret;
}

// Runs a free that another node requested, on the node that owns the object.
extern "C" int BmObj_FreeMsgReqHandle(const BmFreeMsg *body)
{
    int ret = BmMfFreeLocal(&body->innerId, body->flags);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free failed(%d), bmId(%u-%u).", ret, BmInnerIdNodeId(&body->innerId),
                     body->innerId.serial);
    }
    return ret;
}

extern "C" int BmObj_Free(const BmInnerId *innerId, uint32_t flags)
{
    if (innerId == nullptr) {
        return -9999;
    }
    uint32_t local = LocalNid();
    if (NoLocalNid(local)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj get local nid failed.");
        return -79996;
    }
    uint32_t owner = BmInnerIdNodeId(innerId);
    int ret = 0;
    // The owner node inside the id decides whether the free runs here or is sent to that node.
    if (owner == local) {
        ret = BmMfFreeLocal(innerId, flags);
    } else {
        BmFreeMsg body{*innerId, flags};
        BmRemoteTexts texts{"Bm alloc mem failed.", "Bm free failed, ret(%d), req(%llu)."};
        ret = BmRemoteCall(owner, BM_MSG_FREE, &body, sizeof(body), nullptr, nullptr, &texts);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free bmId(%u-%u) failed(%d).", owner, innerId->serial, ret);
    }
    return ret;
}

extern "C" int BmFreeArrayLocal(const BmFreeGroup *group)
{
    // Stops at the first failure, so the ids after it in the group are not freed.
    for (uint32_t i = 0; i < group->count; ++i) {
        const BmInnerId &id = group->ids[i];
        int ret = BmMfFreeLocal(&id, 0);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free failed, bmId(%u-%u) bmInfo(0x%llx-%llx-%llx-%llx-%llx-%x).",
                         BmInnerIdNodeId(&id), id.serial, static_cast<ull>(id.root.word0),
                         static_cast<ull>(id.root.localAddr), static_cast<ull>(id.firstSlice.word0),
                         static_cast<ull>(id.firstSlice.localAddr), static_cast<ull>(id.serial), 0U);
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free array local failed(%d).", ret);
            return ret;
        }
    }
    return 0;
}

namespace {

// The local batch frees under way, by the order they were handed over in. A
// namespace's destroy waits for those handed over before it: a client that
// frees its objects and then destroys their namespace must not have the
// destroy free (and the batch then miss) the same objects.
struct LocalFrees {
    std::mutex lock;
    std::condition_variable ended;
    // Starts at 1, because ticket 0 means a free that nobody waits for.
    uint64_t next = 1;
    // Tickets of local frees not yet ended; ordered, so begin() is the oldest still running.
    std::set<uint64_t> running;
};

// Never destroyed: detached workers use it while the process exits.
LocalFrees &Frees()
{
    static auto *frees = new LocalFrees();
    return *frees;
}

// A waiting destroy gives up after this long, logs a warning and goes on.
constexpr auto LOCAL_FREE_WAIT_LIMIT = std::chrono::seconds(10);

// One owner node's ids and, for this node's own, its place in LocalFrees.
struct FreeJob {
    BmFreeGroup group;
    // 0 for another node's group, or when the ticket could not be recorded.
    uint64_t ticket;
};

uint64_t LocalFreeBegins()
{
    LocalFrees &frees = Frees();
    std::lock_guard<std::mutex> guard(frees.lock);
    // The counter advances even when the insert fails, so tickets are never reused.
    uint64_t ticket = frees.next++;
    try {
        frees.running.insert(ticket);
    } catch (const std::bad_alloc &) {
        return 0;  // not waited for
    }
    return ticket;
}

void LocalFreeEnds(uint64_t ticket)
{
    if (ticket == 0) {
        return;
    }
    LocalFrees &frees = Frees();
    {
        std::lock_guard<std::mutex> guard(frees.lock);
        frees.running.erase(ticket);
    }
    // Notifies after the lock is released, so woken waiters can take it at once.
    frees.ended.notify_all();
}

int BmFreeArrayRemote(const BmFreeGroup *group)
{
    uint32_t local = LocalNid();
    if (group->nid == local) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "srcNid(%d), dstNid(%d), nodeId(%d).", static_cast<int>(local),
                     static_cast<int>(group->nid), static_cast<int>(local));
        // A group of this node must take the local path; -192 is returned.
        return -192;
    }
    // Body: a u32 count, then count ids; count 3 gives 4 + 3 * sizeof(BmInnerId) bytes.
    uint64_t bodyLen = sizeof(uint32_t) + static_cast<uint64_t>(group->count) * sizeof(BmInnerId);
    auto *body = static_cast<uint8_t *>(malloc(bodyLen));
    if (body == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm alloc mem failed.");
        return -9997;
    }
    (void)memcpy_s(body, bodyLen, &group->count, sizeof(uint32_t));
    (void)memcpy_s(body + sizeof(uint32_t), bodyLen - sizeof(uint32_t), group->ids,
                   static_cast<size_t>(group->count) * sizeof(BmInnerId));
    BmRemoteTexts texts{"Bm alloc mem failed.", "Bm free failed, ret(%d), req(%llu)."};
    int ret =
        BmRemoteCall(group->nid, BM_MSG_FREE_ARRAY, body, static_cast<uint32_t>(bodyLen), nullptr, nullptr, &texts);
    free(body);
    return ret;
}

// Runs on a detached thread, or inline when no thread could start. It owns the job and its id
// array, and frees both after ending the ticket.
void *BmFreeArrayHandle(void *arg)
{
    auto *job = static_cast<FreeJob *>(arg);
    const BmFreeGroup *group = &job->group;
    if (group->nid == LocalNid()) {
        (void)BmFreeArrayLocal(group);
    } else {
        int ret = BmFreeArrayRemote(group);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free array rmt(%d) failed(%d).", static_cast<int>(group->nid), ret);
        }
    }
    LocalFreeEnds(job->ticket);
    free(group->ids);
    free(job);
    return nullptr;
}

}  // namespace

extern "C" void BmObj_WaitLocalFrees(void)
{
    LocalFrees &frees = Frees();
    std::unique_lock<std::mutex> guard(frees.lock);
    // Snapshot of the newest ticket handed out before this call; frees that begin later do not
    // hold the wait.
    const uint64_t last = frees.next - 1;
    if (!frees.ended.wait_for(guard, LOCAL_FREE_WAIT_LIMIT,
                              [&] { return frees.running.empty() || *frees.running.begin() > last; })) {
        MF_LOG_LIMIT(MF_LOG_WARN, "Bm batch frees still running after %lld s.",
                     static_cast<long long>(LOCAL_FREE_WAIT_LIMIT.count()));
    }
}

extern "C" int BmObj_FreeArray(const BmInnerId *ids, int32_t count, uint32_t flags)
{
    (void)flags;
    if (ids == nullptr || count <= 0) {
        return -9999;
    }
    // Groups hold each owner's ids. A first pass counts ids per owner and arrays are sized; a
    // second pass fills them, so one walk sizes and one copies.
    auto *groups = static_cast<BmFreeGroup *>(calloc(FREE_GROUP_MAX, sizeof(BmFreeGroup)));
    if (groups == nullptr) {
        return -9997;
    }
    uint32_t groupNum = 0;
    // Linear search by owner; adds a group when none matches, or returns null once FREE_GROUP_MAX
    // groups exist.
    auto groupOf = [&](uint32_t nid) -> BmFreeGroup * {
        for (uint32_t g = 0; g < groupNum; ++g) {
            if (groups[g].nid == nid) {
                return &groups[g];
            }
        }
        if (groupNum == FREE_GROUP_MAX) {
            return nullptr;
        }
        groups[groupNum].nid = nid;
        return &groups[groupNum++];
    };
    for (int32_t i = 0; i < count; ++i) {
        BmFreeGroup *group = groupOf(BmInnerIdNodeId(&ids[i]));
        if (group != nullptr) {
            group->count++;
        }
    }
    int ret = 0;
    for (uint32_t g = 0; g < groupNum; ++g) {
        groups[g].ids = static_cast<BmInnerId *>(calloc(groups[g].count, sizeof(BmInnerId)));
        if (groups[g].ids == nullptr) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm alloc mem failed, size(%d), num(%d).",
                         static_cast<int>(groups[g].count * sizeof(BmInnerId)), static_cast<int>(groups[g].count));
            ret = -9997;
            // Nothing is handed over after this failure; the cleanup loop below frees every
            // group's array, and free ignores the null ones.
            break;
        }
        // The count is reset, so the second pass uses it as the fill index and ends with the same
        // value.
        groups[g].count = 0;
    }
    if (ret == 0) {
        for (int32_t i = 0; i < count; ++i) {
            BmFreeGroup *group = groupOf(BmInnerIdNodeId(&ids[i]));
            if (group != nullptr) {
                group->ids[group->count++] = ids[i];
            }
        }
    }
    uint32_t handed = 0;
    for (; ret == 0 && handed < groupNum; ++handed) {
        auto *record = static_cast<FreeJob *>(malloc(sizeof(FreeJob)));
        if (record == nullptr) {
            ret = -9997;
            break;
        }
        record->group = groups[handed];
        // The ticket is taken before the thread starts, so a namespace destroy that begins after
        // this call returns waits for this group.
        record->ticket = groups[handed].nid == LocalNid() ? LocalFreeBegins() : 0;
        pthread_t thread;
        pthread_attr_t attr;
        bool started = pthread_attr_init(&attr) == 0 &&
                       pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                       pthread_create(&thread, &attr, BmFreeArrayHandle, record) == 0;
        (void)pthread_attr_destroy(&attr);
        // If any setup step fails, the handler runs on this thread, so the group is still freed,
        // only synchronously.
        if (!started) {
            (void)BmFreeArrayHandle(record);
        }
    }
    // Only groups not handed to a job still own their arrays here.
    for (uint32_t g = handed; g < groupNum; ++g) {
        free(groups[g].ids);
    }
    free(groups);
    // Reports allocation failures only; the results of the frees themselves are logged by the
    // handlers.
    return ret;
}
