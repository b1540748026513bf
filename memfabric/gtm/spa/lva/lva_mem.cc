// Start and exit of the local memory, and the split between the
// fine-grained allocator and the region layer.
#include "memfabric/gtm/spa/lva/lva_mem.h"

#include "memfabric/common/mf_log.h"
#include "memfabric/gtm/spa/lva/lva_hold.h"
#include "memfabric/gtm/spa/lva/lva_id_builder.h"
#include "memfabric/gtm/spa/lva/lva_media.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"
#include "memfabric/gtm/spa/lva/lva_optimal.h"
#include "memfabric/gtm/spa/lva/lva_region.h"

namespace {

// Set only after every stage of LvaMemInit has succeeded. From then on LvaMemInit returns 0 at
// once until LvaMemExit clears it.
bool gStarted = false;

// Only DRAM requests up to LVA_SMALL_MAX go to the fine-grained allocator. Every other medium uses
// the region layer whatever the size.
bool Small(uint32_t medium, uint64_t size)
{
    return medium == LVA_MEDIUM_DRAM && size <= LVA_SMALL_MAX;
}

// Size rounded up to 256 KiB; 0 when that does not fit.
uint64_t Granules(uint64_t size)
{
    // The check keeps the addition from wrapping. 300 KiB rounds to 512 KiB, and 256 KiB stays as
    // it is.
    if (size > UINT64_MAX - (LVA_GRANULE - 1)) {
        return 0;
    }
    return (size + LVA_GRANULE - 1) / LVA_GRANULE * LVA_GRANULE;
}

void Reset()
{
    // Holds and descriptor ids are cleared first. The pool file is unmapped last, after the media
    // areas whose extent records lie in it are forgotten.
    LvaHoldReset();
    LvaMemMediaFdExit();
    LvaMemoryRegionExit();
    LvaOptimalExit();
    LvaMemAreaExit();
    LvaMediaAreasReset();
    LvaShmExit();
}

}  // namespace

extern "C" int LvaMemInit(void)
{
    if (gStarted) {
        return 0;
    }
    // The id builder pool comes first because the descriptor table's builder is taken from it.
    // Later stages run in order and stop at the first failure.
    LvaIdBuilderInit();
    int ret = LvaMemAreaInit();
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mem area init failed, ret(%d).", ret);
    } else if ((ret = LvaMemMediaFdInit()) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mem fd init failed, ret(%d).", ret);
    } else if ((ret = LvaShmInit()) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Dram init failed, ret(%d).", ret);
    } else if ((ret = LvaMemoryRegionInit()) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Memory region init failed, ret(%d).", ret);
    } else if ((ret = LvaNumaInitOptimal()) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva mem init optimal failed, ret(%d).", ret);
    }
    if (ret != 0) {
        // A later start must not trip over half-built state.
        Reset();
        return ret;
    }
    gStarted = true;
    return 0;
}

extern "C" void LvaMemExit(void)
{
    Reset();
    gStarted = false;
}

extern "C" void *LvaMalloc(uint32_t medium, uint32_t numaMask, uint64_t size)
{
    if (medium >= LVA_MEDIUM_NUM) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Invalid para, medium type(%d).", medium);
        return nullptr;
    }
    if (Small(medium, size)) {
        return LvaMallocOptimal(medium, numaMask, size);
    }
    return RegionMallocByMask(medium, numaMask, Granules(size));
}

extern "C" int LvaFree(uint32_t medium, uint32_t numaMask, uint64_t size, void *addr)
{
    if (medium >= LVA_MEDIUM_NUM) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Invalid para, medium type(%d).", medium);
        return -1;
    }
    if (Small(medium, size)) {
        return LvaFreeOptimal(medium, numaMask, size, addr);
    }
    // The size is rounded exactly as at malloc, so the region layer gets back the length it handed
    // out.
    return RegionFreeByMask(medium, numaMask, addr, Granules(size));
}

extern "C" uint64_t LvaFreeLength(uint32_t medium, uint64_t size)
{
    if (medium >= LVA_MEDIUM_NUM) {
        return 0;
    }
    // The length a free gives back: the block size of the size's small bin, or the granule-rounded
    // size. It is 0 for a bad medium or a size that cannot be rounded.
    return Small(medium, size) ? LvaGetBlockSizeByIndex(NeonBin(size)) : Granules(size);
}

extern "C" int LvaCheckFreeRange(uint32_t medium, uint64_t addr, uint64_t size)
{
    uint64_t length = LvaFreeLength(medium, size);
    // -1 when no length can be computed; otherwise the memory area's check of addr for that
    // rounded length.
    return length == 0 ? -1 : LvaMemAreaCheckDataRange(addr, length);
}
