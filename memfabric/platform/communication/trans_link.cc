// The node's registered regions, the published region list and the cache of
// the peers' regions.
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <vector>

#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/platform/communication/trans_link.h"
#include "memfabric/platform/communication/trans_link_internal.h"

// List layout: an 8-byte head, then per region a 24-byte entry followed by keyLen key bytes. For
// example, two regions with 20-byte keys take 8 + 2 * (24 + 20) = 96 bytes.
static_assert(sizeof(TransMrListHead) == 8, "region list head");
static_assert(offsetof(TransMrListEntry, start) == 0 && offsetof(TransMrListEntry, len) == 8 &&
                  offsetof(TransMrListEntry, keyLen) == 16 && sizeof(TransMrListEntry) == 24,
              "region list entry");

namespace {

// Local regions by start address.
pthread_rwlock_t gLocalLock = PTHREAD_RWLOCK_INITIALIZER;
// Keyed by start. A second record with the same start is not stored; the first stays.
std::map<uint64_t, TransLocalMr> gLocal;
// Serialises registration runs (start and expansion notifications); a
// notification that comes after the exit (its area was added while the exit
// ran) finds gRegistering false and registers nothing.
std::mutex gRegLock;
bool gRegistering = false;
// The last built list.
std::mutex gPackLock;
// Empty before the first pack and after init or exit.
std::vector<char> gPacked;

// Regions keyed by start that never overlap. The map owns one reference on each entry.
struct NodeCache {
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    std::map<uint64_t, TransMrCacheEntry *> regions;
};
// Indexed by node id; public entry points check nid < TRANS_MAX_NODE_NUM.
NodeCache gCache[TRANS_MAX_NODE_NUM];

// Locked regions of one node; the lock is released by the destructor.
class CacheLock {
public:
    CacheLock(NodeCache &node, bool write) : mNode(node)
    {
        if (write) {
            pthread_rwlock_wrlock(&mNode.lock);
        } else {
            pthread_rwlock_rdlock(&mNode.lock);
        }
    }
    ~CacheLock() { pthread_rwlock_unlock(&mNode.lock); }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

private:
    NodeCache &mNode;
};

// The cached region whose [start, start + len) holds addr, or null.
TransMrCacheEntry *Holding(NodeCache &node, uint64_t addr)
{
    // upper_bound gives the first start above addr, so the one before it is the last start <=
    // addr. The unsigned difference tests containment: for region 0x1000 of length 0x100, addr
    // 0x10ff gives 0xff and is a hit, while 0x1100 gives 0x100 and is a miss.
    auto it = node.regions.upper_bound(addr);
    if (it == node.regions.begin()) {
        return nullptr;
    }
    --it;
    TransMrCacheEntry *e = it->second;
    return addr - e->start < e->len ? e : nullptr;
}

int TransMrCacheInsert(TransMrCacheEntry *entry)
{
    NodeCache &node = gCache[entry->nid];
    CacheLock lock(node, true);
    auto next = node.regions.lower_bound(entry->start);
    // The check uses differences instead of end addresses, so no end can wrap. The next region
    // overlaps if it starts before the new end; the previous one overlaps if the new start lies
    // before its end. For example, inserting at 0x1800 beside [0x1000, 0x2000) gives 0x800 <
    // 0x1000, so it overlaps.
    bool overlap = next != node.regions.end() && next->second->start - entry->start < entry->len;
    if (!overlap && next != node.regions.begin()) {
        auto prev = std::prev(next);
        overlap = entry->start - prev->second->start < prev->second->len;
    }
    if (overlap) {
        MF_LOG_WARNING("Trans areas overlapped failed, start(0x%llx) end(0x%llx).",
                       static_cast<unsigned long long>(entry->start),
                       static_cast<unsigned long long>(entry->start + entry->len));
        return -1;
    }
    // The map takes over the caller's reference.
    node.regions[entry->start] = entry;
    return 0;
}

// Removes entry from its node's cache when it is still there.
void TransMrCacheRemove(TransMrCacheEntry *entry)
{
    NodeCache &node = gCache[entry->nid];
    bool removed = false;
    {
        CacheLock lock(node, true);
        auto it = node.regions.find(entry->start);
        // The pointer is compared so that a different entry now cached at the same start is left
        // in place.
        if (it != node.regions.end() && it->second == entry) {
            node.regions.erase(it);
            removed = true;
        }
    }
    if (removed) {
        // The map's reference is dropped outside the lock, since the last put destroys keys and
        // frees the entry.
        TransMrCachePut(entry);
    }
}

// Every entry's fixed bytes and key inside len, no range wrapping.
bool ListIsWhole(const char *list, uint32_t len, uint16_t count)
{
    // Kept in 64 bits so adding keyLen cannot wrap.
    uint64_t off = sizeof(TransMrListHead);
    for (uint16_t i = 0; i < count; ++i) {
        // The first test keeps len - 24 from underflowing.
        if (len < sizeof(TransMrListEntry) || off > len - sizeof(TransMrListEntry)) {
            return false;
        }
        TransMrListEntry e;
        memcpy(&e, list + off, sizeof(e));
        off += sizeof(TransMrListEntry);
        // Rejects an empty key, a key running past len, an empty region and a start + len that
        // wraps.
        if (e.keyLen == 0 || e.keyLen > len - off || e.len == 0 || e.start + e.len < e.start) {
            return false;
        }
        off += e.keyLen;
    }
    return true;
}

// The returned entry holds one reference for the caller, plus a reference on ctx, so ctx outlives
// it.
TransMrCacheEntry *NewEntry(TransConnCtx *ctx, uint32_t connNum, uint32_t nid, const TransMrListEntry &e,
                            const char *key)
{
    auto *entry = static_cast<TransMrCacheEntry *>(calloc(1, sizeof(TransMrCacheEntry)));
    if (entry == nullptr) {
        MF_LOG_ERR("Trans malloc mr cache failed.");
        return nullptr;
    }
    entry->nid = nid;
    entry->start = e.start;
    entry->len = e.len;
    entry->ctx = ctx;
    entry->refs = 1;
    TransConnCtxGet(ctx);
    // One unpacked key per connection endpoint, up to min(connNum, TRANS_MAX_CONN_NUM).
    for (uint32_t i = 0; i < connNum && i < TRANS_MAX_CONN_NUM; ++i) {
        entry->rkey[i] = RyxRpcRdmaUnpackRkey(&ctx->ep[i], key, e.keyLen);
        if (entry->rkey[i] == nullptr) {
            MF_LOG_ERR("Trans mr unpack failed, nid(%u).", nid);
            TransMrCachePut(entry);
            return nullptr;
        }
        // keyNum counts the keys unpacked so far, so a failed entry's put destroys only those.
        entry->keyNum = i + 1;
    }
    return entry;
}

// Copies the records under the read lock. An empty map is an error, so an empty list is never
// packed.
int ScanLocal(std::vector<TransLocalMr> &items)
{
    pthread_rwlock_rdlock(&gLocalLock);
    for (const auto &kv : gLocal) {
        items.push_back(kv.second);
    }
    size_t root = gLocal.size();
    pthread_rwlock_unlock(&gLocalLock);
    if (items.empty()) {
        MF_LOG_ERR("Trans scan num is 0.");
        return -1;
    }
    if (items.size() != root) {
        MF_LOG_ERR("Trans traverse size(%d) differ root size(%d).", static_cast<int>(items.size()),
                   static_cast<int>(root));
        return -1;
    }
    return 0;
}

int ScanAndPack()
{
    std::vector<TransLocalMr> items;
    int ret = ScanLocal(items);
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to traverse cache(%d).", ret);
        return -1;
    }
    ret = TrankLinkPackMr(items.data(), static_cast<uint32_t>(items.size()));
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to pack mr info(%d).", ret);
        return -1;
    }
    return 0;
}

int TransInsertLocalMr(const TransLocalMr &record)
{
    pthread_rwlock_wrlock(&gLocalLock);
    bool fresh = gLocal.emplace(record.start, record).second;
    pthread_rwlock_unlock(&gLocalLock);
    if (!fresh) {
        MF_LOG_WARNING("Trans ucx insert  addr(%llu) exist.", static_cast<unsigned long long>(record.start));
    }
    return 0;
}

bool TransCheckExistLocalMr(uint64_t start)
{
    pthread_rwlock_rdlock(&gLocalLock);
    bool found = gLocal.count(start) != 0;
    pthread_rwlock_unlock(&gLocalLock);
    return found;
}

void TransCleanLocalMr()
{
    RyxRpcRdmaEndpoint server = TransUcxServerEndpoint();
    pthread_rwlock_wrlock(&gLocalLock);
    // Each region is deregistered before the map is cleared.
    for (auto &kv : gLocal) {
        RyxRpcRdmaDeregMr(&server, kv.second.mr);
    }
    gLocal.clear();
    pthread_rwlock_unlock(&gLocalLock);
}

}  // namespace

extern "C" int TransLinkInit(void)
{
    for (uint32_t nid = 0; nid < TRANS_MAX_NODE_NUM; ++nid) {
        (void)TransMrCacheClean(nid);
    }
    std::lock_guard<std::mutex> guard(gPackLock);
    gPacked.clear();
    return 0;
}

extern "C" void TransLinkExit(void)
{
    // Peer caches go first, releasing their keys and ctx references. Clearing gRegistering under
    // gRegLock then stops later notifications before the local regions are deregistered. gRegLock
    // is taken before gPackLock, the same order as the notification path.
    for (uint32_t nid = 0; nid < TRANS_MAX_NODE_NUM; ++nid) {
        (void)TransMrCacheClean(nid);
    }
    std::lock_guard<std::mutex> reg(gRegLock);
    gRegistering = false;
    TransCleanLocalMr();
    std::lock_guard<std::mutex> pack(gPackLock);
    gPacked.clear();
}

extern "C" int InitMem(LvaRegMemInfo *info, int publish)
{
    RyxRpcRdmaEndpoint server = TransUcxServerEndpoint();
    for (uint32_t i = 0; i < info->count && i < LVA_MEM_AREA_MAX; ++i) {
        // A start that is already registered is skipped, even if its length differs, so a repeated
        // notification registers nothing twice.
        if (TransCheckExistLocalMr(info->addr[i])) {
            continue;
        }
        RyxRpcMr mr = RyxRpcRdmaRegMr(&server, reinterpret_cast<void *>(info->addr[i]), info->len[i]);
        if (mr == nullptr) {
            MF_LOG_ERR("Trans failed to register rdma.");
            // Regions registered earlier in this call stay registered and recorded.
            return -1;
        }
        RyxRpcMrInfo mrInfo{};
        RyxRpcRdmaGetMrInfo(mr, &mrInfo);
        TransLocalMr record{info->addr[i], info->len[i], mrInfo.rkey, mrInfo.rkeyLen, mr};
        int ret = TransInsertLocalMr(record);
        if (ret != 0) {
            RyxRpcRdmaDeregMr(&server, mr);
            MF_LOG_ERR("Trans failed to insert mr, ret(%d).", ret);
            return ret;
        }
    }
    // The initial run (publish 0) only registers. A notification repacks the whole local list and
    // pushes it to the cluster metadata.
    if (publish == 0) {
        return 0;
    }
    int ret = ScanAndPack();
    if (ret != 0) {
        return ret;
    }
    return TransLinkNotifyChange();
}

extern "C" int SyncInitAddMem(LvaRegMemInfo *info)
{
    if (info == nullptr) {
        return -1;
    }
    // The lock is held through the whole registration and publication, serialising it with the
    // start and the exit.
    std::lock_guard<std::mutex> guard(gRegLock);
    if (!gRegistering) {
        return -1;
    }
    return InitMem(info, 1);
}

extern "C" int TransLinkInitMem(void)
{
    LvaRegMemInfo *info = static_cast<LvaRegMemInfo *>(calloc(1, sizeof(LvaRegMemInfo)));
    if (info == nullptr) {
        MF_LOG_ERR("Trans failed to init mem, ret(%d).", -1);
        return -1;
    }
    int ret = LvaGetRegMemInfo(info);
    if (ret == 0) {
        std::lock_guard<std::mutex> guard(gRegLock);
        gRegistering = true;
        ret = InitMem(info, 0);
        if (ret != 0) {
            MF_LOG_ERR("Trans init mem failed(%d).", ret);
        }
    }
    free(info);
    if (ret != 0) {
        return -1;
    }
    // The notification callback is installed only after the initial registration succeeded.
    LvaSetRegMemInfoNotifyFp(SyncInitAddMem);
    return 0;
}

extern "C" int TrankLinkPackMr(const TransLocalMr *items, uint32_t num)
{
    // The head's count is 16 bits, so more than 65535 regions are refused.
    if (num > UINT16_MAX) {
        MF_LOG_ERR("Trans alloc pack memory failed.");
        return -1;
    }
    uint64_t total = sizeof(TransMrListHead);
    for (uint32_t i = 0; i < num; ++i) {
        total += sizeof(TransMrListEntry) + items[i].rkeyLen;
    }
    std::vector<char> list;
    // A failed allocation throws and is turned into -1.
    try {
        list.assign(total, 0);
    } catch (...) {
        MF_LOG_ERR("Trans alloc pack memory failed.");
        return -1;
    }
    TransMrListHead head{};
    head.count = static_cast<uint16_t>(num);
    memcpy(list.data(), &head, sizeof(head));
    uint64_t off = sizeof(head);
    for (uint32_t i = 0; i < num; ++i) {
        TransMrListEntry e{items[i].start, items[i].len, items[i].rkeyLen};
        memcpy(list.data() + off, &e, sizeof(e));
        off += sizeof(e);
        if (items[i].rkeyLen != 0) {
            memcpy(list.data() + off, items[i].rkey, items[i].rkeyLen);
        }
        off += items[i].rkeyLen;
    }
    std::lock_guard<std::mutex> guard(gPackLock);
    // The swap happens under the lock, so readers see a whole list. The guard is destroyed before
    // list, so the old buffer is freed after the unlock.
    gPacked.swap(list);
    return 0;
}

extern "C" uint32_t TransLinkCopyLastList(char *buf, uint32_t size)
{
    std::lock_guard<std::mutex> guard(gPackLock);
    // Returns 0 both when no list exists and when buf is too small.
    if (gPacked.empty() || gPacked.size() > size) {
        return 0;
    }
    memcpy(buf, gPacked.data(), gPacked.size());
    return static_cast<uint32_t>(gPacked.size());
}

extern "C" int TransLinkNotifyChange(void)
{
    std::vector<char> copy;
    {
        std::lock_guard<std::mutex> guard(gPackLock);
        // A copy is taken so the metadata update runs without gPackLock held.
        copy = gPacked;
    }
    return ClusterMetaUpdateLocalMr(copy.data(), static_cast<uint32_t>(copy.size()));
}

extern "C" int TransLinkGetLocalMr(char *buffer, uint32_t *len, uint32_t bufSize)
{
    if (buffer == nullptr || len == nullptr) {
        MF_LOG_ERR("Trans input params is invalid.");
        return -1;
    }
    // The list is rebuilt from the current regions first; this fails when none is registered.
    int ret = ScanAndPack();
    if (ret != 0) {
        return ret;
    }
    std::lock_guard<std::mutex> guard(gPackLock);
    if (gPacked.size() > bufSize) {
        MF_LOG_ERR("Trans encode buf size(%llu) over input buf size(%llu).",
                   static_cast<unsigned long long>(gPacked.size()), static_cast<unsigned long long>(bufSize));
        return -1;
    }
    memcpy(buffer, gPacked.data(), gPacked.size());
    *len = static_cast<uint32_t>(gPacked.size());
    return 0;
}

extern "C" int TransLinkUnpackMr(TransConnCtx *ctx, uint32_t connNum, uint32_t nid, const char *list, uint32_t len)
{
    // A null list is accepted only together with len 0.
    if (nid >= TRANS_MAX_NODE_NUM || ctx == nullptr || (list == nullptr && len != 0)) {
        MF_LOG_ERR("Check fail.");
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    if (len < sizeof(TransMrListHead)) {
        MF_LOG_ERR("Check fail.");
        return -1;
    }
    TransMrListHead head;
    memcpy(&head, list, sizeof(head));
    // The whole list is checked first, and what this call cached goes again
    // on any failure: cached entries point into ctx.
    if (!ListIsWhole(list, len, head.count)) {
        MF_LOG_ERR("Check fail.");
        return -1;
    }
    std::vector<TransMrCacheEntry *> added;
    uint64_t off = sizeof(TransMrListHead);
    int ret = 0;
    for (uint16_t i = 0; i < head.count && ret == 0; ++i) {
        TransMrListEntry e;
        memcpy(&e, list + off, sizeof(e));
        const char *key = list + off + sizeof(e);
        off += sizeof(e) + e.keyLen;
        {
            // Only the region's start is tested, under a read lock released before insertion. A
            // partial overlap, or an entry inserted meanwhile, is caught by TransMrCacheInsert
            // under the write lock, and that rolls back the whole call.
            CacheLock lock(gCache[nid], false);
            if (Holding(gCache[nid], e.start) != nullptr) {
                continue;
            }
        }
        TransMrCacheEntry *entry = NewEntry(ctx, connNum, nid, e, key);
        if (entry == nullptr) {
            ret = -1;
            break;
        }
        ret = TransMrCacheInsert(entry);
        if (ret != 0) {
            MF_LOG_ERR("Trans insert mr cache failed(%d).", ret);
            // Drops NewEntry's only reference, which frees the entry.
            TransMrCachePut(entry);
            break;
        }
        added.push_back(entry);
    }
    if (ret != 0) {
        // The rollback removes only the entries that are still cached as this call's pointers.
        for (TransMrCacheEntry *entry : added) {
            TransMrCacheRemove(entry);
        }
        return -1;
    }
    return 0;
}

extern "C" int TransMrCacheQuery(uint32_t nid, uint64_t addr, uint64_t len, TransMrCacheEntry **out)
{
    // Rejects a range that wraps. For example, addr 0xffffffffffffff00 with len 0x200 wraps to
    // 0x100.
    if (nid >= TRANS_MAX_NODE_NUM || out == nullptr || addr + len < addr) {
        return -1;
    }
    NodeCache &node = gCache[nid];
    CacheLock lock(node, false);
    TransMrCacheEntry *e = Holding(node, addr);
    // The whole transfer must lie inside the region its key covers.
    if (e == nullptr || addr + len - e->start > e->len) {
        return -1;
    }
    // The caller's reference keeps the entry alive even if it leaves the map; it is released with
    // TransMrCachePut.
    __atomic_add_fetch(&e->refs, 1, __ATOMIC_ACQ_REL);
    *out = e;
    return 0;
}

extern "C" void TransMrCachePut(TransMrCacheEntry *entry)
{
    // The last reference destroys the keys through ctx's endpoints, then drops the ctx reference.
    if (entry == nullptr || __atomic_sub_fetch(&entry->refs, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    for (uint32_t i = 0; i < entry->keyNum; ++i) {
        RyxRpcRdmaDestroyRkey(&entry->ctx->ep[i], entry->rkey[i]);
    }
    TransConnCtxPut(entry->ctx);
    free(entry);
}

extern "C" int TransMrCacheClean(uint32_t nid)
{
    if (nid >= TRANS_MAX_NODE_NUM) {
        return -1;
    }
    std::map<uint64_t, TransMrCacheEntry *> gone;
    {
        CacheLock lock(gCache[nid], true);
        // The map is swapped out under the write lock, so the puts, which may destroy keys, run
        // unlocked.
        gone.swap(gCache[nid].regions);
    }
    for (auto &kv : gone) {
        TransMrCachePut(kv.second);
    }
    return 0;
}

extern "C" uint32_t TransMrCacheCount(uint32_t nid)
{
    if (nid >= TRANS_MAX_NODE_NUM) {
        return 0;
    }
    CacheLock lock(gCache[nid], false);
    // A snapshot that may change as soon as the lock is released.
    return static_cast<uint32_t>(gCache[nid].regions.size());
}
