#include "memfabric/vexl/rmem/bmobj_gather.h"

extern "C" {

void *BmGatherEncodeInfo(uint32_t, const void *, uint32_t *, uint32_t)
{
    return nullptr;
}

void *BmGatherDecodeInfo(uint32_t, const void *, uint32_t *, uint32_t)
{
    return nullptr;
}

int BmGatherPreHandleInfo(uint32_t, void *, uint32_t)
{
    return -1;
}

void BmGatherPrintfInfo(uint32_t, const void *) {}

uint64_t BmObj_GatherSliceSize(const BmSlicesGroupInfo *)
{
    return 0;
}

int BmObj_GatherDefault(uint32_t, const BmSlicesGroupInfo *, uint32_t, BmDestHandle *, uint64_t *)
{
    return -1;
}

int BmObj_GatherGatherSlice(const BmGatherSliceReq *, uint32_t, BmDestHandle *, uint64_t *)
{
    return -1;
}

int BmObj_GatherDefaultMemLocalRoce(const BmSlicesGroupInfo *, const char *, void **, uint32_t *)
{
    return -1;
}

int BmObj_GatherDefaultMemLocalTcp(const BmSlicesGroupInfo *, void **, uint32_t *)
{
    return -1;
}

int BmObj_GatherDefaultFileLocalRoce(const BmSlicesGroupInfo *, const char *, void **, uint32_t *)
{
    return -1;
}

int BmObj_GatherDefaultFileLocalTcp(const BmSlicesGroupInfo *, void **, uint32_t *)
{
    return -1;
}

int BmObj_GatherGatherLocalRoce(const BmGatherSliceReq *, const char *, uint64_t, void **, uint32_t *)
{
    return -1;
}

int BmObj_GatherGatherLocalTcp(const BmGatherSliceReq *, uint64_t, void **, uint32_t *)
{
    return -1;
}
}
