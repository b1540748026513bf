// Global addresses on this node: the size rule, local allocation and free,
// and the translation a client maps by.
#include "memfabric/gtm/spa/gva/gva.h"

#include <atomic>

#include "memfabric/common/mf_log.h"
#include "memfabric/gtm/spa/gva/gva_remote.h"
#include "memfabric/gtm/spa/lva/lva_hold.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"
#include "memfabric/gtm/spa/lva/lva_region.h"

// The cluster layer's getter; until that layer is linked in, no node is the
// local one.
extern "C" uint32_t ClusterMetaGetLocalNodeId(void) __attribute__((weak));

namespace {

// The largest value the 10-bit mantissa field can hold.
constexpr uint32_t MANTISSA_MAX = 1023;
constexpr uint64_t KIB = 1024;

uint32_t LocalNodeId()
{
    return ClusterMetaGetLocalNodeId != nullptr ? ClusterMetaGetLocalNodeId() : UINT32_MAX;
}

// m x 1024^e, or 0 when it does not fit.
uint64_t Scale(uint64_t m, uint32_t e)
{
    uint64_t size = m;
    for (uint32_t i = 0; i < e; ++i) {
        if (size > UINT64_MAX / KIB) {
            return 0;
        }
        size *= KIB;
    }
    return size;
}

unsigned long long Hex(uint64_t word)
{
    return static_cast<unsigned long long>(word);
}

}  // namespace

// word0 holds the node in bits 0-15, the exponent in bits 18-21, the mantissa in bits 22-31, the
// NUMA id in bits 32-47 and the medium in bits 48-63.
extern "C" uint32_t GvaGetNodeId(const GvaAddr *addr)
{
    return static_cast<uint32_t>(addr->word0 & 0xffff);
}

extern "C" uint32_t GvaGetNumaId(const GvaAddr *addr)
{
    return static_cast<uint32_t>((addr->word0 >> 32) & 0xffff);
}

extern "C" uint32_t GvaGetMedium(const GvaAddr *addr)
{
    return static_cast<uint32_t>((addr->word0 >> 48) & 0xffff);
}

// Mantissa 5 with exponent 1 gives 5 x 1024 = 5120 bytes; a product past 64 bits gives 0.
extern "C" uint64_t GvaGetFreeSize(const GvaAddr *addr)
{
    return Scale((addr->word0 >> 22) & 0x3ff, static_cast<uint32_t>((addr->word0 >> 18) & 0xf));
}

extern "C" uint64_t GvaGetSize(const GvaAddr *addr)
{
    // When bits 16-17 are set, bits 18-23 hold a power of two instead: the value 20 there gives
    // 1048576 bytes.
    if (((addr->word0 >> 16) & 0x3) != 0) {
        return 1ULL << ((addr->word0 >> 18) & 0x3f);
    }
    return GvaGetFreeSize(addr);
}

// Sizes above GVA_SIZE_ROUND first round up to a multiple of it. The mantissa is then divided by
// 1024, rounding up, until it fits in 10 bits, so the encoded size never falls short: 1024 gives m
// 1 and e 1, and 5000 reaching the loop gives m 5 and e 1, that is 5120.
extern "C" int GvaSizeEncode(uint64_t size, uint32_t *m, uint32_t *e)
{
    if (size > GVA_SIZE_ROUND) {
        // Rounding up would overflow 64 bits.
        if (size > UINT64_MAX - (GVA_SIZE_ROUND - 1)) {
            return -1;
        }
        size = (size + GVA_SIZE_ROUND - 1) / GVA_SIZE_ROUND * GVA_SIZE_ROUND;
    }
    uint64_t mantissa = size;
    uint32_t exponent = 0;
    while (mantissa > MANTISSA_MAX) {
        mantissa = (mantissa + KIB - 1) / KIB;
        exponent++;
    }
    *m = static_cast<uint32_t>(mantissa);
    *e = exponent;
    return 0;
}

extern "C" int GvaMallocLocal(const GvaAllocReq *req, GvaAddr *out)
{
    uint32_t m = 0;
    uint32_t e = 0;
    if (GvaSizeEncode(req->size, &m, &e) != 0) {
        return GVA_NO_MEMORY;
    }
    // Holds already due are reaped first. If the allocation still fails and a full reap returns
    // nonzero, the allocation is tried once more.
    LvaHoldReapDue();
    // The block has the encoded size, which can exceed the request, so a free computes the same
    // amount from the address. Any NUMA node is taken; the requested NUMA id is only stored in the
    // address.
    void *block = LvaMalloc(req->medium, GVA_ANY_NUMA, Scale(m, e));
    if (block == nullptr && LvaHoldReap() != 0) {
        block = LvaMalloc(req->medium, GVA_ANY_NUMA, Scale(m, e));
    }
    if (block == nullptr) {
        // Out of memory is reported as GVA_NO_MEMORY_EXPANDING when LvaIsMemExpand returns 1 for
        // the medium.
        return LvaIsMemExpand(req->medium, GVA_ANY_NUMA) == 1 ? GVA_NO_MEMORY_EXPANDING : GVA_NO_MEMORY;
    }
    out->word0 = (static_cast<uint64_t>(req->nodeId) & 0xffff) | (static_cast<uint64_t>(e) << 18) |
                 (static_cast<uint64_t>(m) << 22) | (static_cast<uint64_t>(req->numaId) << 32) |
                 (static_cast<uint64_t>(req->medium) << 48);
    out->localAddr = reinterpret_cast<uintptr_t>(block);
    return 0;
}

extern "C" int GvaFreeLocal(const GvaAddr *addr)
{
    uint64_t size = GvaGetFreeSize(addr);
    uint32_t medium = GvaGetMedium(addr);
    // The free must stay inside one area: an end address or a block running
    // past it would put memory outside the pool on the free lists.
    int ret = LvaCheckFreeRange(medium, addr->localAddr, size);
    // A block a client process still maps is not handed to the next object.
    if (ret == 0 && LvaHoldKeep(medium, addr->localAddr, size) == 1) {
        return 0;
    }
    if (ret == 0) {
        ret = LvaFree(medium, GVA_ANY_NUMA, size, reinterpret_cast<void *>(static_cast<uintptr_t>(addr->localAddr)));
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva free failed, gva id(0x%llx-0x%llx) freeSize(%llu) type(%d) ret(%d).",
                     Hex(addr->word0), Hex(addr->localAddr), static_cast<unsigned long long>(size), medium, ret);
        return -1;
    }
    return 0;
}

namespace {
std::atomic<GvaMallocFailHook> gMallocFailHook{nullptr};
}  // namespace

extern "C" void GvaSetMallocFailHookForTest(GvaMallocFailHook hook)
{
    gMallocFailHook.store(hook);
}

extern "C" int GVA_Malloc(const GvaAllocReq *req, GvaAddr *out)
{
    if (req == nullptr || out == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva input param is null.");
        return -1;
    }
    // A test hook's nonzero result is returned as is, before routing and without the warning
    // below.
    GvaMallocFailHook hook = gMallocFailHook.load(std::memory_order_relaxed);
    if (hook != nullptr) {
        int injected = hook(req);
        if (injected != 0) {
            return injected;
        }
    }
    // Without the cluster getter the local id is UINT32_MAX, so requests naming any other node
    // take the remote path.
    int ret = req->nodeId == LocalNodeId() ? GvaMallocLocal(req, out) : GvaMallocRemote(req, out);
    // A plain GVA_NO_MEMORY is returned without a warning; every other failure is logged,
    // rate-limited.
    if (ret != 0 && ret != GVA_NO_MEMORY) {
        MF_LOG_LIMIT(MF_LOG_WARN, "Gva malloc failed, size(%llu) nodeId(%u) numaId(%u) type(%d) ret(%d).",
                     static_cast<unsigned long long>(req->size), req->nodeId, req->numaId, req->medium, ret);
    }
    return ret;
}

extern "C" int GVA_Free(const GvaAddr *addr)
{
    if (addr == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva input param is null.");
        return -1;
    }
    // Routed by the node in bits 0-15 of word0, compared with this node's id.
    int ret = GvaGetNodeId(addr) == LocalNodeId() ? GvaFreeLocal(addr) : GvaFreeRemote(addr);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva free failed, gva id(0x%llx-0x%llx) ret(%d).", Hex(addr->word0),
                     Hex(addr->localAddr), ret);
    }
    return ret;
}

extern "C" int GVA_TransToMmapInfo(const GvaAddr *addr, GvaMmapInfo *out)
{
    if (addr == nullptr || out == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva input param is null.");
        return -1;
    }
    uint64_t fdId = 0;
    uint64_t offset = 0;
    // Only the local address is translated; the size comes from word0.
    int ret = LvaTransLocalToMmapInfo(addr->localAddr, &fdId, &offset);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva trans id to mmap info failed, gva id(0x%llx-0x%llx).", Hex(addr->word0),
                     Hex(addr->localAddr));
        return ret;
    }
    out->fdId = fdId;
    out->offset = offset;
    out->size = GvaGetSize(addr);
    // The mapping is marked only after the translation succeeded, with the same size and offset
    // that go back to the caller in out.
    LvaHoldMarkMapped(addr->localAddr, out->size, fdId, offset);
    return 0;
}
