// The descriptor table and the media areas.
#include "memfabric/gtm/spa/lva/lva_media.h"

#include <stdlib.h>

#include <mutex>

#include "memfabric/common/mf_log.h"
#include "memfabric/gtm/spa/lva/lva_extent.h"
#include "memfabric/gtm/spa/lva/lva_id_builder.h"
#include "memfabric/gtm/spa/lva/lva_lock.h"

// The table goes to clients as raw bytes: a 4-byte count plus 1024 pairs of two 4-byte fields, 4 +
// 1024 * 8 = 8196. Any change to the layout fails this assert.
static_assert(sizeof(LvaMediaFdTable) == 8196, "the descriptor table is 8196 bytes on the wire");

namespace {

// gFdLock guards gFdBuilder. Every table call first readies the lock through gFdLockOnce, so the
// calls work in any order, even exit before init.
pthread_rwlock_t gFdLock;
std::once_flag gFdLockOnce;
LvaIdBuilder *gFdBuilder = nullptr;

// One area per (medium, numa) pair. It is created at the first join and dropped when its last file
// leaves or at reset; null means nothing is joined there.
LvaMediaArea *gAreas[LVA_MEDIUM_NUM][LVA_NUMA_NUM];

// Extent hooks that do nothing, since the media layer keeps no second index of its extents.
struct NoHooks {
    void Removed(LvaMediaExtent *) {}
    void Added(LvaMediaExtent *) {}
};

// Rounds up to a multiple: AlignUp(3 MiB, 2 MiB) = 4 MiB, and 4 MiB stays 4 MiB.
uint64_t AlignUp(uint64_t value, uint64_t align)
{
    return (value + align - 1) / align * align;
}

// Rounds down: AlignDown(5 MiB, 2 MiB) = 4 MiB.
uint64_t AlignDown(uint64_t value, uint64_t align)
{
    return value / align * align;
}

// Hands a range back to the free-extent tree and returns ExtentInsert's result unchanged.
int InsertExtent(LvaMediaArea *area, uint64_t start, uint64_t length)
{
    NoHooks hooks;
    return lva::ExtentInsert<LvaMediaExtent>(&area->extents, start, length, hooks);
}

// The file whose range holds addr.
LvaMediaFile *FileHolding(LvaMediaArea *area, uint64_t addr)
{
    // Ranges are half-open [fileBegin, fileEnd): the walk goes left below fileBegin and right at
    // or past fileEnd. AddFile keeps files from overlapping, so at most one file matches.
    struct rb_node *n = area->files.rb_node;
    while (n != nullptr) {
        auto *file = rb_entry(n, LvaMediaFile, tree);
        if (addr < file->fileBegin) {
            n = n->rb_left;
        } else if (addr >= file->fileEnd) {
            n = n->rb_right;
        } else {
            return file;
        }
    }
    return nullptr;
}

// Links a file record in address order; -1 when its range overlaps one.
int AddFile(LvaMediaArea *area, LvaMediaFile *file)
{
    // Ranges that only touch, such as [0, 4 MiB) and [4 MiB, 8 MiB), are not treated as
    // overlapping; one simply sorts left of the other.
    struct rb_node **link = &area->files.rb_node;
    struct rb_node *parent = nullptr;
    while (*link != nullptr) {
        parent = *link;
        auto *other = rb_entry(parent, LvaMediaFile, tree);
        if (file->fileEnd <= other->fileBegin) {
            link = &parent->rb_left;
        } else if (file->fileBegin >= other->fileEnd) {
            link = &parent->rb_right;
        } else {
            return -1;
        }
    }
    rb_link_node(&file->tree, parent, link);
    rb_insert_color(&file->tree, &area->files);
    return 0;
}

LvaMediaArea *NewArea(uint32_t medium, uint32_t numa)
{
    auto *area = static_cast<LvaMediaArea *>(calloc(1, sizeof(LvaMediaArea)));
    if (area == nullptr) {
        return nullptr;
    }
    LVA_RWLOCK_INIT(&area->lock);
    area->medium = medium;
    area->numa = numa;
    area->files = RB_ROOT_INIT;
    area->extents = RB_ROOT_INIT;
    return area;
}

// Frees every file record and then the area. Extent records are not walked, because they live
// inside the pool memory rather than on the heap.
void DropArea(uint32_t medium, uint32_t numa)
{
    LvaMediaArea *area = gAreas[medium][numa];
    while (area->files.rb_node != nullptr) {
        struct rb_node *n = area->files.rb_node;
        rb_erase(n, &area->files);
        free(rb_entry(n, LvaMediaFile, tree));
    }
    LVA_RWLOCK_DESTROY(&area->lock);
    free(area);
    gAreas[medium][numa] = nullptr;
}

// Cuts [start, start + length) out of the free extent that holds it.
int CutExtent(LvaMediaArea *area, uint64_t start, uint64_t length)
{
    // Finds the free extent that covers the whole range; none means part of the range is in use or
    // not joined.
    LvaMediaExtent *holder = lva::ExtentHolding<LvaMediaExtent>(&area->extents, start, length);
    if (holder == nullptr) {
        return -1;
    }
    uint64_t holderStart = holder->start;
    uint64_t holderEnd = holder->end;
    rb_erase(&holder->tree, &area->extents);
    // A left remainder keeps the old record, which already sits at holderStart; only its end and
    // length shrink. For example, holder [0, 10 MiB) cut at [4, 6 MiB) leaves [0, 4 MiB) here.
    if (holderStart < start) {
        holder->end = start;
        holder->length = start - holderStart;
        lva::ExtentLink(&area->extents, holder);
    }
    if (start + length < holderEnd) {
        // The right remainder, [6, 10 MiB) in that example, gets a new record written at its own
        // first byte, address 6 MiB. When holderStart equals start, the old record lies inside the
        // cut and is only unlinked.
        auto *right = reinterpret_cast<LvaMediaExtent *>(static_cast<uintptr_t>(start + length));
        right->start = start + length;
        right->end = holderEnd;
        right->length = holderEnd - right->start;
        lva::ExtentLink(&area->extents, right);
    }
    return 0;
}

}  // namespace

extern "C" int LvaMemMediaFdInit(void)
{
    // Whichever table call comes first readies the lock.
    std::call_once(gFdLockOnce, [] { LVA_RWLOCK_INIT(&gFdLock); });
    LVA_RWLOCK_WR(&gFdLock);
    // A repeated init keeps the existing builder and the descriptors already registered.
    if (gFdBuilder == nullptr) {
        gFdBuilder = LvaIdBuilderCreate(LVA_FD_MAX);
    }
    bool ok = gFdBuilder != nullptr;
    LVA_RWLOCK_UNLOCK(&gFdLock);
    if (!ok) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem create media fd builder failed, size(%u).", LVA_FD_MAX);
        return -1;
    }
    return 0;
}

extern "C" void LvaMemMediaFdExit(void)
{
    std::call_once(gFdLockOnce, [] { LVA_RWLOCK_INIT(&gFdLock); });
    LVA_RWLOCK_WR(&gFdLock);
    LvaIdBuilderDestory(gFdBuilder);
    gFdBuilder = nullptr;
    LVA_RWLOCK_UNLOCK(&gFdLock);
}

extern "C" int LvaMemMediaFdInsert(int fd, uint32_t *id)
{
    if (fd < 0 || id == nullptr) {
        return -1;
    }
    std::call_once(gFdLockOnce, [] { LVA_RWLOCK_INIT(&gFdLock); });
    LVA_RWLOCK_WR(&gFdLock);
    uint32_t newId = 0;
    // The id is the slot that clients see; its value is the server's descriptor number.
    int ret = LvaIdBuilderMalloc(gFdBuilder, &newId);
    if (ret != 0) {
        LVA_RWLOCK_UNLOCK(&gFdLock);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva id builder malloc failed, ret(%d).", ret);
        return -1;
    }
    // This fails only if the id just taken is not live. The id is then freed so the slot is not
    // lost.
    ret = LvaIdBuilderUpdateValue(gFdBuilder, newId, static_cast<uint64_t>(fd));
    if (ret != 0) {
        LvaIdBuilderFree(gFdBuilder, newId);
        LVA_RWLOCK_UNLOCK(&gFdLock);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva id builder update failed, ret(%d).", ret);
        return -1;
    }
    LVA_RWLOCK_UNLOCK(&gFdLock);
    *id = newId;
    return 0;
}

extern "C" int LvaMemMediaFdQuery(LvaMediaFdTable *table)
{
    // The count is zeroed before anything else, so an absent builder gives an empty table. Ids are
    // scanned from 0 to 1023, which yields pairs in ascending order and skips slots not in use.
    table->count = 0;
    std::call_once(gFdLockOnce, [] { LVA_RWLOCK_INIT(&gFdLock); });
    LVA_RWLOCK_RD(&gFdLock);
    for (uint32_t id = 0; id < LVA_FD_MAX && gFdBuilder != nullptr; ++id) {
        uint64_t fd = 0;
        if (LvaIdBuilderQueryValue(gFdBuilder, id, &fd) == 0) {
            table->pairs[table->count].id = id;
            table->pairs[table->count].fd = static_cast<uint32_t>(fd);
            table->count++;
        }
    }
    LVA_RWLOCK_UNLOCK(&gFdLock);
    return 0;
}

extern "C" LvaMediaArea *LvaGetMediaRegionTree(uint32_t medium, uint32_t numa)
{
    if (medium >= LVA_MEDIUM_NUM || numa >= LVA_NUMA_NUM) {
        return nullptr;
    }
    return gAreas[medium][numa];
}

extern "C" int MediaRegionJoin(const LvaMediaJoin *join)
{
    if (join == nullptr || join->medium >= LVA_MEDIUM_NUM || join->numa >= LVA_NUMA_NUM) {
        return -1;
    }
    // The data range is the file range shrunk to 2 MiB boundaries: begin 1 MiB and end 9 MiB give
    // [2 MiB, 8 MiB). A file with no whole 2 MiB block inside, such as [0, 1 MiB), fails here.
    uint64_t dataBegin = AlignUp(join->begin, LVA_MEDIA_ALIGN);
    uint64_t dataEnd = AlignDown(join->end, LVA_MEDIA_ALIGN);
    if (dataEnd <= dataBegin) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Region desc add failed, medium(%d) numa id(%d).", join->medium, join->numa);
        return -1;
    }
    LvaMediaArea *area = gAreas[join->medium][join->numa];
    if (area == nullptr) {
        area = NewArea(join->medium, join->numa);
        if (area == nullptr) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Media region malloc failed, medium(%d) numa id(%d).", join->medium, join->numa);
            return -1;
        }
        // The new area stays in the table even if the file below fails to join.
        gAreas[join->medium][join->numa] = area;
    }
    auto *file = static_cast<LvaMediaFile *>(calloc(1, sizeof(LvaMediaFile)));
    if (file != nullptr) {
        file->fdId = join->fdId;
        file->fileBegin = join->begin;
        file->fileEnd = join->end;
        file->dataBegin = dataBegin;
        file->dataEnd = dataEnd;
        // The file record is keyed by its unaligned range; only the aligned data range becomes
        // free extents.
        if (AddFile(area, file) != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Region overlapped failed.");
            free(file);
            file = nullptr;
        }
    } else {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc region desc context failed.");
    }
    if (file == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Region desc add failed, medium(%d) numa id(%d).", join->medium, join->numa);
        return -1;
    }
    // If the extent insert fails, the file is unlinked again so the file tree and the extents stay
    // in step.
    int ret = InsertExtent(area, dataBegin, dataEnd - dataBegin);
    if (ret != 0) {
        rb_erase(&file->tree, &area->files);
        free(file);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Area insert failed, medium(%d) numa id(%d).", join->medium, join->numa);
        return ret;
    }
    // Both counters grow by the data length. free later drops by each piece handed out and rises
    // again at each free.
    area->total += dataEnd - dataBegin;
    area->free += dataEnd - dataBegin;
    return 0;
}

extern "C" int MediaRegionMalloc(LvaMediaRegion *region)
{
    if (region == nullptr) {
        return -1;
    }
    LvaMediaArea *area = LvaGetMediaRegionTree(region->medium, region->numa);
    if (area == nullptr) {
        return -1;
    }
    // A write lock, because the piece is carved out of the extent tree.
    LVA_RWLOCK_WR(&area->lock);
    if (area->free == 0) {
        LVA_RWLOCK_UNLOCK(&area->lock);
        return -1;
    }
    // Pieces always come from the highest-addressed free extent.
    LvaMediaExtent *top = lva::ExtentOf<LvaMediaExtent>(rb_last(&area->extents));
    if (top == nullptr) {
        LVA_RWLOCK_UNLOCK(&area->lock);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Areas scan failed, impossible.");
        MF_LOG_LIMIT(MF_LOG_ERROR, "Areas scan failed, remain(%llu).", static_cast<unsigned long long>(area->free));
        return -1;
    }
    uint64_t end = top->end;
    uint64_t begin = top->start;
    // An extent of up to 320 GiB goes out whole. A larger one gives its top 320 GiB and keeps its
    // record at its start with a shorter length: [0, 400 GiB) gives [80 GiB, 400 GiB) and leaves
    // [0, 80 GiB).
    if (top->length <= LVA_MEDIA_REGION_MAX) {
        rb_erase(&top->tree, &area->extents);
    } else {
        begin = end - LVA_MEDIA_REGION_MAX;
        top->end = begin;
        top->length = begin - top->start;
    }
    NoHooks hooks;
    // The file is looked up by the piece's start. If no file holds it, or free is smaller than the
    // piece, the piece is reinserted and the malloc fails.
    LvaMediaFile *file = FileHolding(area, begin);
    if (file == nullptr) {
        (void)lva::ExtentInsert<LvaMediaExtent>(&area->extents, begin, end - begin, hooks);
        LVA_RWLOCK_UNLOCK(&area->lock);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Get fileinfo failed, meidum(%u) numa id(%u).", region->medium, region->numa);
        return -1;
    }
    if (area->free < end - begin) {
        (void)lva::ExtentInsert<LvaMediaExtent>(&area->extents, begin, end - begin, hooks);
        LVA_RWLOCK_UNLOCK(&area->lock);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Region free size(%llu) is smaller than len(%llu).",
                     static_cast<unsigned long long>(area->free), static_cast<unsigned long long>(end - begin));
        return -1;
    }
    area->free -= end - begin;
    region->begin = begin;
    region->end = end;
    region->fdId = file->fdId;
    // The offset is taken from the file's unaligned begin: with fileBegin 1 MiB and begin 2 MiB it
    // is 1 MiB, so a mapping at that offset of file fdId starts at begin.
    region->offset = begin - file->fileBegin;
    LVA_RWLOCK_UNLOCK(&area->lock);
    return 0;
}

extern "C" int MediaRegionFree(const LvaMediaRegion *region)
{
    if (region == nullptr) {
        return -1;
    }
    LvaMediaArea *area = LvaGetMediaRegionTree(region->medium, region->numa);
    if (area == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Region is null, medium(%d) numa id(%d).", region->medium, region->numa);
        return -1;
    }
    LVA_RWLOCK_WR(&area->lock);
    // The range is reinserted under the write lock, and free grows only when the extent tree
    // accepted it.
    int ret = InsertExtent(area, region->begin, region->end - region->begin);
    if (ret == 0) {
        area->free += region->end - region->begin;
    }
    LVA_RWLOCK_UNLOCK(&area->lock);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Areas scan failed, length(%llu) medium(%d) numa id(%d).",
                     static_cast<unsigned long long>(region->end - region->begin), region->medium, region->numa);
        return -1;
    }
    return 0;
}

extern "C" void MediaRegionCapInfo(uint32_t medium, uint32_t numa, uint64_t *total, uint64_t *free)
{
    *total = 0;
    *free = 0;
    LvaMediaArea *area = LvaGetMediaRegionTree(medium, numa);
    if (area == nullptr) {
        return;
    }
    LVA_RWLOCK_RD(&area->lock);
    *total = area->total;
    *free = area->free;
    LVA_RWLOCK_UNLOCK(&area->lock);
}

extern "C" int MediaRegionExit(const LvaMediaJoin *join)
{
    if (join == nullptr) {
        return -1;
    }
    LvaMediaArea *area = LvaGetMediaRegionTree(join->medium, join->numa);
    uint64_t dataBegin = AlignUp(join->begin, LVA_MEDIA_ALIGN);
    uint64_t dataEnd = AlignDown(join->end, LVA_MEDIA_ALIGN);
    // The file found at dataBegin must match the join exactly: same id, same unaligned begin and
    // end, and the same aligned data end.
    LvaMediaFile *file = area == nullptr ? nullptr : FileHolding(area, dataBegin);
    if (file == nullptr || file->fdId != join->fdId || file->fileBegin != join->begin || file->fileEnd != join->end ||
        file->dataEnd != dataEnd) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Region desc is not full, medium(%d) numa id(%d).", join->medium, join->numa);
        return -1;
    }
    // Only a file whose whole data range is free can go.
    if (CutExtent(area, dataBegin, dataEnd - dataBegin) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Areas scan failed, invalid address.");
        MF_LOG_LIMIT(MF_LOG_ERROR, "Area erase failed, medium(%d) numa id(%d).", join->medium, join->numa);
        return -1;
    }
    // Both counters drop by the full data length, since all of it was free.
    area->total -= dataEnd - dataBegin;
    area->free -= dataEnd - dataBegin;
    rb_erase(&file->tree, &area->files);
    free(file);
    // The area is dropped once it has no bytes, files or extents left; the next join to this pair
    // creates a new one.
    if (area->total == 0 && area->files.rb_node == nullptr && area->extents.rb_node == nullptr) {
        DropArea(join->medium, join->numa);
    }
    return 0;
}

extern "C" void LvaMediaAreasReset(void)
{
    // Visits all 3 x 8 slots. DropArea frees only heap records, never extent memory.
    for (uint32_t medium = 0; medium < LVA_MEDIUM_NUM; ++medium) {
        for (uint32_t numa = 0; numa < LVA_NUMA_NUM; ++numa) {
            if (gAreas[medium][numa] != nullptr) {
                DropArea(medium, numa);
            }
        }
    }
}
