// The memory-area registry and its address lookups.
#include "memfabric/gtm/spa/lva/lva_mem_area.h"

#include <stdlib.h>

#include <mutex>

#include "memfabric/common/mf_log.h"
#include "memfabric/gtm/spa/lva/lva_lock.h"

namespace {

// The one registry for the process. It starts zeroed, but its rwlock is set up only through
// InitLockOnce, so every entry point calls that before locking. LvaMemAreaExit leaves the lock
// initialized for a later LvaMemAreaInit.
LvaMemAreaMgr gMgr = {};
std::once_flag gMgrOnce;

void InitLockOnce()
{
    std::call_once(gMgrOnce, [] { LVA_RWLOCK_INIT(&gMgr.lock); });
}

// Under the manager's lock: the area with begin <= addr <= end.
LvaMemArea *FindArea(uint64_t addr)
{
    struct rb_node *n = gMgr.tree.rb_node;
    // Descends the tree by comparing with begin and end. An area with begin 0x1000 and end 0x1fff
    // holds 0x1fff, while 0x2000 goes on to the right subtree.
    while (n != nullptr) {
        auto *area = rb_entry(n, LvaMemArea, tree);
        if (addr < area->begin) {
            n = n->rb_left;
        } else if (addr > area->end) {
            n = n->rb_right;
        } else {
            return area;
        }
    }
    return nullptr;
}

// Caller holds the lock. The id builder keeps each area's pointer as the id's value, and a failed
// query or a stored 0 both mean no area.
LvaMemArea *AreaById(uint32_t id)
{
    uint64_t value = 0;
    if (LvaIdBuilderQueryValue(gMgr.ids, id, &value) != 0 || value == 0) {
        return nullptr;
    }
    return reinterpret_cast<LvaMemArea *>(static_cast<uintptr_t>(value));
}

// Caller holds the write lock. The new area goes left when it ends at or before the other's begin
// and right when it begins at or after the other's end. Anything else is an overlap and returns -1
// with the tree unchanged.
int LinkArea(LvaMemArea *area)
{
    struct rb_node **link = &gMgr.tree.rb_node;
    struct rb_node *parent = nullptr;
    while (*link != nullptr) {
        parent = *link;
        auto *other = rb_entry(parent, LvaMemArea, tree);
        if (area->end <= other->begin) {
            link = &parent->rb_left;
        } else if (area->begin >= other->end) {
            link = &parent->rb_right;
        } else {
            return -1;
        }
    }
    rb_link_node(&area->tree, parent, link);
    rb_insert_color(&area->tree, &gMgr.tree);
    return 0;
}

// Runs fn(area) under the read lock for the area holding addr; -1 when none
// does (the caller logs, under its own name).
template <typename Fn>
int WithArea(uint64_t addr, Fn fn)
{
    // fn runs while the read lock is held, so it only copies fields out. The return code comes
    // from the lookup alone.
    InitLockOnce();
    LVA_RWLOCK_RD(&gMgr.lock);
    LvaMemArea *area = FindArea(addr);
    if (area != nullptr) {
        fn(area);
    }
    LVA_RWLOCK_UNLOCK(&gMgr.lock);
    return area == nullptr ? -1 : 0;
}

// The same, but by an id given out by LvaMemAreaAdd. An id the builder rejects or never set gives
// -1.
template <typename Fn>
int WithAreaId(uint32_t id, Fn fn)
{
    InitLockOnce();
    LVA_RWLOCK_RD(&gMgr.lock);
    LvaMemArea *area = AreaById(id);
    if (area != nullptr) {
        fn(area);
    }
    LVA_RWLOCK_UNLOCK(&gMgr.lock);
    return area == nullptr ? -1 : 0;
}

}  // namespace

extern "C" int LvaMemAreaInit(void)
{
    // Resets the tree root and keeps an id builder that already exists. Only a failed creation
    // makes it return -1.
    InitLockOnce();
    LVA_RWLOCK_WR(&gMgr.lock);
    gMgr.tree = RB_ROOT_INIT;
    if (gMgr.ids == nullptr) {
        gMgr.ids = LvaIdBuilderCreate(LVA_MEM_AREA_MAX);
    }
    bool ok = gMgr.ids != nullptr;
    LVA_RWLOCK_UNLOCK(&gMgr.lock);
    if (!ok) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem area id builder create failed, size(%u).", LVA_MEM_AREA_MAX);
        return -1;
    }
    return 0;
}

extern "C" void LvaMemAreaExit(void)
{
    InitLockOnce();
    LVA_RWLOCK_WR(&gMgr.lock);
    // Removes the root until the tree is empty and frees each area LvaMemAreaAdd allocated, so
    // pointers reached through LvaGetMemAreaMgr are no longer valid.
    while (gMgr.tree.rb_node != nullptr) {
        struct rb_node *n = gMgr.tree.rb_node;
        rb_erase(n, &gMgr.tree);
        free(rb_entry(n, LvaMemArea, tree));
    }
    LvaIdBuilderDestory(gMgr.ids);
    gMgr.ids = nullptr;
    gMgr.notify = nullptr;
    LVA_RWLOCK_UNLOCK(&gMgr.lock);
}

extern "C" int LvaMemAreaAdd(const LvaMemAreaDesc *desc)
{
    if (desc == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "newMa or area is null.");
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva init mem area ptr failed, ret(%d).", -1);
        return -1;
    }
    // The area is filled before the lock is taken. desc is only read, and its numa is narrowed to
    // 32 bits.
    auto *area = static_cast<LvaMemArea *>(calloc(1, sizeof(LvaMemArea)));
    if (area == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc memory area failed.");
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem area add failed, numaId(%u).", static_cast<uint32_t>(desc->numa));
        return -1;
    }
    area->numa = static_cast<uint32_t>(desc->numa);
    area->begin = desc->begin;
    area->end = desc->end;
    area->headBegin = desc->headBegin;
    area->headEnd = desc->headEnd;
    area->dataStart = desc->dataStart;
    area->dataEnd = desc->dataEnd;
    area->fdId = desc->fdId;
    area->fileOffset = desc->fileOffset;

    InitLockOnce();
    LVA_RWLOCK_WR(&gMgr.lock);
    uint32_t id = 0;
    // An id is taken and bound to the area pointer before linking, and each later failure gives
    // that id back. A failed add therefore leaves neither an id nor a tree node, and the area is
    // freed after unlocking.
    int ret = LvaIdBuilderMalloc(gMgr.ids, &id);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva id builder malloc failed, ret(%d).", ret);
    } else if ((ret = LvaIdBuilderUpdateValue(gMgr.ids, id, reinterpret_cast<uintptr_t>(area))) != 0) {
        LvaIdBuilderFree(gMgr.ids, id);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva id builder update failed, ret(%d).", ret);
    } else if ((ret = LinkArea(area)) != 0) {
        LvaIdBuilderFree(gMgr.ids, id);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Areas overlapped failed.");
    }
    if (ret != 0) {
        LVA_RWLOCK_UNLOCK(&gMgr.lock);
        free(area);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem area add failed, numaId(%u).", static_cast<uint32_t>(desc->numa));
        return -1;
    }
    area->id = id;
    // The notification function is read under the lock but called after unlocking, so it runs
    // without the manager's lock held. Its result is ignored.
    LvaRegMemInfoNotifyFp notify = gMgr.notify;
    LVA_RWLOCK_UNLOCK(&gMgr.lock);
    if (notify != nullptr) {
        // LvaRegMemInfo carries two 256-entry uint64_t arrays, about 4 KiB, so it is heap
        // allocated. Here it holds only the new area's data range, e.g. dataStart 0x10000 and
        // dataEnd 0x18000 give len 0x8000. If it cannot be allocated, the area stays added and
        // nobody is notified.
        LvaRegMemInfo *info = static_cast<LvaRegMemInfo *>(calloc(1, sizeof(LvaRegMemInfo)));
        if (info != nullptr) {
            info->count = 1;
            info->addr[0] = desc->dataStart;
            info->len[0] = desc->dataEnd - desc->dataStart;
            (void)notify(info);
            free(info);
        }
    }
    return 0;
}

extern "C" void LvaMemAreaSetRegMemInfoNotifyFp(LvaRegMemInfoNotifyFp fp)
{
    InitLockOnce();
    LVA_RWLOCK_WR(&gMgr.lock);
    gMgr.notify = fp;
    LVA_RWLOCK_UNLOCK(&gMgr.lock);
}

extern "C" void LvaSetRegMemInfoNotifyFp(LvaRegMemInfoNotifyFp fp)
{
    LvaMemAreaSetRegMemInfoNotifyFp(fp);
}

// info must not be null. Entries follow id order, not address order, and because ids stay below
// LVA_MEM_AREA_MAX the arrays cannot overflow. Always returns 0, with count 0 when there are no
// areas.
extern "C" int LvaMemAreaGetRegMemInfo(LvaRegMemInfo *info)
{
    info->count = 0;
    InitLockOnce();
    LVA_RWLOCK_RD(&gMgr.lock);
    for (uint32_t id = 0; id < LVA_MEM_AREA_MAX; ++id) {
        LvaMemArea *area = AreaById(id);
        if (area != nullptr) {
            info->addr[info->count] = area->dataStart;
            info->len[info->count] = area->dataEnd - area->dataStart;
            info->count++;
        }
    }
    LVA_RWLOCK_UNLOCK(&gMgr.lock);
    return 0;
}

extern "C" int LvaGetRegMemInfo(LvaRegMemInfo *info)
{
    return LvaMemAreaGetRegMemInfo(info);
}

// Raw access to the shared registry: anyone who reads or changes it must take its lock themselves.
extern "C" LvaMemAreaMgr *LvaGetMemAreaMgr(void)
{
    return &gMgr;
}

extern "C" int LvaMemAreaCheckAddrValid(uint64_t addr)
{
    int ret = WithArea(addr, [](LvaMemArea *) {});
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem find area failed.");
    }
    return ret;
}

extern "C" int LvaCheckAddrValid(uint64_t addr)
{
    return LvaMemAreaCheckAddrValid(addr);
}

// Offset from begin: begin 0x100000 and addr 0x100040 give 0x40. LvaMemAreaTransOffsetToAddr
// reverses it.
extern "C" int LvaMemAreaTransAddrToOffset(uint64_t addr, uint32_t *id, uint64_t *offset)
{
    int ret = WithArea(addr, [&](LvaMemArea *area) {
        *id = area->id;
        *offset = addr - area->begin;
    });
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem area found failed.");
    }
    return ret;
}

// The same, measured from dataStart instead. LvaMemAreaDataTransOffsetToAddr is its inverse.
extern "C" int LvaMemAreaDataTransAddrToOffset(uint64_t addr, uint32_t *id, uint64_t *offset)
{
    int ret = WithArea(addr, [&](LvaMemArea *area) {
        *id = area->id;
        *offset = addr - area->dataStart;
    });
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem find area failed.");
    }
    return ret;
}

extern "C" int LvaTransLocalToRdma(uint64_t addr, uint32_t *id, uint64_t *offset)
{
    return LvaMemAreaDataTransAddrToOffset(addr, id, offset);
}

// fileOffset is the file position of begin. With begin 0x100000, fileOffset 0x2000 and addr
// 0x100100, the result is 0x2100.
extern "C" int LvaMemAreaTransAddrToMmap(uint64_t addr, uint64_t *fdId, uint64_t *offset)
{
    int ret = WithArea(addr, [&](LvaMemArea *area) {
        *fdId = area->fdId;
        *offset = addr - area->begin + area->fileOffset;
    });
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem find area failed.");
    }
    return ret;
}

extern "C" int LvaTransLocalToMmapInfo(uint64_t addr, uint64_t *fdId, uint64_t *offset)
{
    return LvaMemAreaTransAddrToMmap(addr, fdId, offset);
}

extern "C" int LvaMemAreaGetMetaAddr(uint64_t addr, uint64_t *headBegin, uint64_t *headEnd)
{
    int ret = WithArea(addr, [&](LvaMemArea *area) {
        *headBegin = area->headBegin;
        *headEnd = area->headEnd;
    });
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem find area failed.");
    }
    return ret;
}

extern "C" int LvaMemAreaGetDataAddr(uint64_t addr, uint64_t *dataStart, uint64_t *dataEnd)
{
    int ret = WithArea(addr, [&](LvaMemArea *area) {
        *dataStart = area->dataStart;
        *dataEnd = area->dataEnd;
    });
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem find area failed.");
    }
    return ret;
}

extern "C" int LvaMemAreaGetNumaId(uint64_t addr, uint32_t *numa)
{
    int ret = WithArea(addr, [&](LvaMemArea *area) { *numa = area->numa; });
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem find area failed.");
    }
    return ret;
}

// Needs a non-empty range that starts within [dataStart, dataEnd). Comparing length with dataEnd -
// addr, rather than adding, keeps addr + length from overflowing. With dataStart 0x1000 and
// dataEnd 0x2000, addr 0x1f00 passes for length 0x100 and fails for 0x101.
extern "C" int LvaMemAreaCheckDataRange(uint64_t addr, uint64_t length)
{
    InitLockOnce();
    LVA_RWLOCK_RD(&gMgr.lock);
    LvaMemArea *area = FindArea(addr);
    bool inside = area != nullptr && length != 0 && addr >= area->dataStart && addr < area->dataEnd &&
                  length <= area->dataEnd - addr;
    LVA_RWLOCK_UNLOCK(&gMgr.lock);
    return inside ? 0 : -1;
}

extern "C" int LvaMemAreaTransOffsetToAddr(uint32_t id, uint64_t offset, uint64_t *addr)
{
    int ret = WithAreaId(id, [&](LvaMemArea *area) { *addr = area->begin + offset; });
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem find area failed, id(%u).", id);
    }
    return ret;
}

extern "C" int LvaMemAreaDataTransOffsetToAddr(uint32_t id, uint64_t offset, uint64_t *addr)
{
    int ret = WithAreaId(id, [&](LvaMemArea *area) { *addr = area->dataStart + offset; });
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem find area failed, id(%u).", id);
    }
    return ret;
}

// Gives the file position of dataStart + offset. With begin 0x100000, dataStart 0x101000 and
// fileOffset 0, offset 0x20 gives 0x1020, the same as LvaMemAreaTransAddrToMmap gives for address
// 0x101020.
extern "C" int LvaMemAreaTransOffsetToMmap(uint32_t id, uint64_t offset, uint64_t *fdId, uint64_t *fileOffset)
{
    int ret = WithAreaId(id, [&](LvaMemArea *area) {
        *fdId = area->fdId;
        *fileOffset = (area->dataStart - area->begin) + area->fileOffset + offset;
    });
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem find area failed, id(%u).", id);
    }
    return ret;
}
