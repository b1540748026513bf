// Mapping of local objects: triples, the reserved range of the caller, the
// descriptor table and the capacity counters.
#include "memfabric/vexl/rmem/bmobj_map.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "chkmem.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/gtm/spa/gva/gva.h"
#include "memfabric/gtm/spa/lva/lva_media.h"
#include "memfabric/platform/communication/trans_fd_socket.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_ipc.h"

namespace {

// Written once before the descriptor socket starts, read afterwards.
struct FdTable {
    // Turns a local object into the triples a client needs to map it, and maps such triples into
    // one reserved range. BmObj_Map gets the object's slice addresses through GetBmGvaItem and
    // converts each one with GVA_TransToMmapInfo into a descriptor id, a file offset and a length.
    // BmObj_SysFileMap reserves an anonymous range, and BmObjSysFileMapHandle overlays it slice by
    // slice with MAP_FIXED. It resolves descriptor ids through a table that BmObj_FdTableInit must
    // fill first. The capacity counters sit behind their own read-write lock and change only while
    // their enabled flag is set, which BmInitCapacityStat clears.
    uint64_t count = 0;
    // Indexed by descriptor id; -1 marks an id the media layer did not report.
    int32_t fds[LVA_FD_MAX];
    FdTable()
    {
        for (auto &fd : fds) {
            fd = -1;
        }
    }
};
FdTable gFdTable;

pthread_rwlock_t gCapLock = PTHREAD_RWLOCK_INITIALIZER;
BmCapacityStat gCap{};

// Works on partly filled outputs, because free of a null pointer does nothing, and leaves all
// three outputs null.
void FreeTriples(uint64_t **offsets, uint32_t **lengths, uint32_t **descriptorIds)
{
    free(*offsets);
    free(*lengths);
    free(*descriptorIds);
    *offsets = nullptr;
    *lengths = nullptr;
    *descriptorIds = nullptr;
}

// 0 stands for an unusable page size, and both mapping paths treat it as failure.
uint64_t PageSize()
{
    long page = getpagesize();
    return page > 0 ? static_cast<uint64_t>(page) : 0;
}

}  // namespace

extern "C" int BmMapPrepareResource(uint32_t count, uint64_t **offsets, uint32_t **lengths, uint32_t **descriptorIds)
{
    if (count == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm malloc addr failed, num(%u).", count);
        return -79996;
    }
    *offsets = static_cast<uint64_t *>(calloc(count, sizeof(uint64_t)));
    *lengths = nullptr;
    *descriptorIds = nullptr;
    // The other two outputs were set to null above, so each later failure can call FreeTriples and
    // frees only what exists.
    if (*offsets == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm malloc addr failed.");
        return -9997;
    }
    *lengths = static_cast<uint32_t *>(calloc(count, sizeof(uint32_t)));
    if (*lengths == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm malloc size failed.");
        FreeTriples(offsets, lengths, descriptorIds);
        return -9997;
    }
    *descriptorIds = static_cast<uint32_t *>(calloc(count, sizeof(uint32_t)));
    if (*descriptorIds == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm malloc fdid failed.");
        FreeTriples(offsets, lengths, descriptorIds);
        return -9997;
    }
    return 0;
}

extern "C" int BmObj_Map(const BmInnerId *innerId, uint32_t **descriptorIds, uint32_t *count, uint64_t *objectLength,
                         uint64_t **offsets, uint32_t **lengths)
{
    if (offsets == nullptr || lengths == nullptr || innerId == nullptr || descriptorIds == nullptr ||
        count == nullptr || objectLength == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm invalid param.");
        return -9999;
    }
    // All later reads use this 8-aligned local copy, so the caller's id may sit in a packed
    // message.
    alignas(8) BmInnerId copy = *innerId;
    innerId = &copy;
    int ret = BmCheckBmIdValid(innerId);
    if (ret != 0) {
        return ret;
    }
    // The root must be a local metadata zone; an id of another node, or one outside the data area,
    // gives -79998.
    const BmMetaZone *root = BmMetaZoneOf(&innerId->root);
    if (root == nullptr) {
        return -79998;
    }
    BmObjQuery query{};
    query.innerId = *innerId;
    // The head comes from the root zone, and its length is reported as the object length.
    query.head = root->head;
    // Fills gvaList with every slice address in zone order. The list is heap memory, released
    // through BmFreeItemMem on each path out.
    ret = GetBmGvaItem(&query);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm get meta failed(%d), bmId(%u-%u), sno(%u-%u).", ret, BmInnerIdNodeId(innerId),
                     innerId->serial, innerId->serial, query.head.serial);
        return ret;
    }
    query.ownList = 1;
    uint32_t num = query.gvaNum;
    uint32_t nid = BmInnerIdNodeId(innerId);
    // A query that found zero slice addresses fails here with -79996.
    ret = BmMapPrepareResource(num, offsets, lengths, descriptorIds);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm preapare resource failed(%d), gvaNum(%d) nid(%d).", ret, num, nid);
        BmFreeItemMem(&query);
        return ret;
    }
    for (uint32_t i = 0; i < num; ++i) {
        GvaMmapInfo info{};
        // A failed conversion discards the triples already filled, so the caller gets no arrays.
        ret = GVA_TransToMmapInfo(&query.gvaList[i], &info);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm trans to mmap info failed(%d), gvaNum(%d) nid(%d).", ret, num, nid);
            FreeTriples(offsets, lengths, descriptorIds);
            BmFreeItemMem(&query);
            return ret;
        }
        (*descriptorIds)[i] = static_cast<uint32_t>(info.fdId);
        (*offsets)[i] = info.offset;
        (*lengths)[i] = static_cast<uint32_t>(info.size);
    }
    *count = num;
    *objectLength = query.head.length;
    BmFreeItemMem(&query);
    return 0;
}

extern "C" int BmObjSysFileMapHandle(uint64_t length, uint32_t count, const uint64_t *offsets, const uint32_t *lengths,
                                     const uint32_t *descriptorIds, void *base)
{
    uint64_t page = PageSize();
    if (page == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap:check page size(%lu) failed.", static_cast<unsigned long>(page));
        return -1;
    }
    uint64_t mapped = 0;
    auto *at = static_cast<char *>(base);
    for (uint32_t i = 0; i < count; ++i) {
        int fd = -1;
        if (BmObj_FdTableGetFd(descriptorIds[i], &fd) != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm get fd failed, fdId(%u).", descriptorIds[i]);
            return -1;
        }
        // A slice that would run past length is cut to what is left. Example: with length 12288
        // and lengths 4096 and 10000, the first maps whole; the second would end at 14096, so only
        // 8192 of it is mapped.
        bool last = mapped + lengths[i] > length;
        uint64_t mapLen = last ? length - mapped : lengths[i];
        // MAP_FIXED replaces that part of the reservation with the file's pages.
        void *got = mmap(at + mapped, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                         static_cast<off_t>(offsets[i]));
        if (got == MAP_FAILED) {
            int err = errno;
            if (last) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap2: mapLen(%lu) mapedSize(%lu) size(%lu).",
                             static_cast<unsigned long>(mapLen), static_cast<unsigned long>(mapped),
                             static_cast<unsigned long>(length));
                MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap2:call system mmap segment failed(%s).", strerror(err));
            } else {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap1: mapLen(%lu) mapedSize(%lu) size(%lu).",
                             static_cast<unsigned long>(mapLen), static_cast<unsigned long>(mapped),
                             static_cast<unsigned long>(length));
                MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap1:call system mmap segment failed(%s).", strerror(err));
            }
            return -1;
        }
        // Mapping stops after the cut slice or the final triple. If the triples cover less than
        // length, the rest stays the anonymous reservation.
        if (last || i + 1 == count) {
            return 0;
        }
        // The next slice starts at base plus this sum, and a fixed mapping needs a page-aligned
        // address. So every slice before the final one must end on a page boundary.
        if ((mapped + lengths[i]) % page != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap:check page:4K failed maped size(%lu).",
                         static_cast<unsigned long>(mapped + lengths[i]));
            return -1;
        }
        mapped += lengths[i];
    }
    return 0;
}

extern "C" int BmObj_SysFileMap(uint64_t length, uint32_t count, const uint64_t *offsets, const uint32_t *lengths,
                                const uint32_t *descriptorIds, uint64_t unused1, uint64_t unused2, void **address)
{
    (void)unused1;
    (void)unused2;
    uint64_t page = PageSize();
    if (page == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap:check page size(%lu) failed.", static_cast<unsigned long>(page));
        return -1;
    }
    // Rounds up to whole pages; overflow and length 0 both give 0. Example: length 5000 with page
    // 4096 gives 8192. The rounded size, not length, then bounds the slices mapped.
    uint64_t size = length > UINT64_MAX - (page - 1) ? 0 : (length + page - 1) / page * page;
    if (size == 0 || address == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap size(%lu).", static_cast<unsigned long>(size));
        return -1;
    }
    // The shared anonymous reservation holds the range until the slices are laid over it.
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap size(%lu):call system mmap virtual failed error(%s).",
                     static_cast<unsigned long>(size), strerror(errno));
        return -1;
    }
    if (reinterpret_cast<uintptr_t>(base) % page != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap:check virtual addr page:4K failed maped size(%llu).",
                     static_cast<unsigned long long>(size));
        (void)munmap(base, size);
        return -1;
    }
    int ret = BmObjSysFileMapHandle(size, count, offsets, lengths, descriptorIds, base);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm sys file mmap: handle failed(%d).", ret);
        (void)munmap(base, size);
        return -1;
    }
    *address = base;
    return 0;
}

extern "C" int BmObj_FdTableInit(void)
{
    auto *table = static_cast<LvaMediaFdTable *>(malloc(sizeof(LvaMediaFdTable)));
    if (table == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc failed.");
        return -1;
    }
    int ret = LvaMemMediaFdQuery(table);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Fd table query failed, ret(%d).", ret);
        free(table);
        return -1;
    }
    // The pair count is clamped to the table size, and pairs with an id at or above LVA_FD_MAX are
    // skipped. count keeps the clamped pair count, not the number of ids filled.
    uint32_t count = table->count < LVA_FD_MAX ? table->count : LVA_FD_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        if (table->pairs[i].id < LVA_FD_MAX) {
            gFdTable.fds[table->pairs[i].id] = static_cast<int32_t>(table->pairs[i].fd);
        }
    }
    gFdTable.count = count;
    free(table);
    // Under the test switch the table is filled but no socket starts.
    if (BmObjSkipFdSocket() != 0) {
        return 0;
    }
    ret = MF_FdStartSocket();
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Start fd socket server failed, ret(%d).", ret);
    }
    return ret;
}

extern "C" int BmObj_FdTableGetFd(uint32_t descriptorId, int *fd)
{
    // fd is written even on failure: it is -1 for an id out of range or never filled.
    int got = descriptorId < LVA_FD_MAX ? gFdTable.fds[descriptorId] : -1;
    if (fd != nullptr) {
        *fd = got;
    }
    return got < 0 ? -1 : 0;
}

extern "C" void BmObj_FdTableExit(void)
{
    // A fresh table sets every id back to -1 and count to 0.
    gFdTable = FdTable();
}

extern "C" void BmInitCapacityStat(void)
{
    int rc = pthread_rwlock_wrlock(&gCapLock);
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s failed; rc=%d", "pthread_rwlock_wrlock", rc);
    }
    // The reset also clears enabled, so counting stays off until something sets it.
    gCap = BmCapacityStat{};
    if (rc == 0) {
        (void)pthread_rwlock_unlock(&gCapLock);
    }
}

namespace {

template <typename Fn>
void UnderCapLock(Fn fn)
{
    // A failed lock drops the update, and nothing changes while counting is off.
    int rc = pthread_rwlock_wrlock(&gCapLock);
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s failed; rc=%d", "pthread_rwlock_wrlock", rc);
        return;
    }
    if (gCap.enabled != 0) {
        fn();
    }
    (void)pthread_rwlock_unlock(&gCapLock);
}

}  // namespace

extern "C" void BmCapacityStatInc(uint64_t requested, uint64_t allocated)
{
    UnderCapLock([requested, allocated] {
        gCap.requested += requested;
        gCap.allocated += allocated;
        // The peaks keep the highest totals seen so far.
        gCap.peakRequested = gCap.requested > gCap.peakRequested ? gCap.requested : gCap.peakRequested;
        gCap.peakAllocated = gCap.allocated > gCap.peakAllocated ? gCap.allocated : gCap.peakAllocated;
        // peakDiff compares only this call's pair, not the totals. Example: requested 100 and
        // allocated 128 raise it to 28 if it was lower.
        if (requested < allocated && allocated - requested > gCap.peakDiff) {
            gCap.peakDiff = allocated - requested;
        }
    });
}

extern "C" void BmCapacityStatDec(uint64_t requested, uint64_t allocated)
{
    UnderCapLock([requested, allocated] {
        // Each subtraction stops at 0, so taking 50 from a counter of 30 leaves 0.
        gCap.requested -= requested < gCap.requested ? requested : gCap.requested;
        gCap.allocated -= allocated < gCap.allocated ? allocated : gCap.allocated;
    });
}

extern "C" BmCapacityStat BmGetCapacityStat(void)
{
    BmCapacityStat copy{};
    // A failed read lock returns an all-zero copy, enabled included.
    if (pthread_rwlock_rdlock(&gCapLock) == 0) {
        copy = gCap;
        (void)pthread_rwlock_unlock(&gCapLock);
    }
    return copy;
}

extern "C" void BmCapacityStatEnableForTest(uint8_t enabled)
{
    int rc = pthread_rwlock_wrlock(&gCapLock);
    gCap.enabled = enabled;
    if (rc == 0) {
        (void)pthread_rwlock_unlock(&gCapLock);
    }
}
