// Local-only stand-ins of the free and the metadata query (see the header).
#include "memfabric/vexl/rmem/bmobj_free_standin.h"

extern "C" int BmObj_Free(const BmInnerId *, uint32_t)
{
    return BM_ERR_OBJ;
}
extern "C" int BmQueryMetaInfo(BmObjQuery *)
{
    return BM_ERR_OBJ;
}
extern "C" void BmFreeItemMem(BmObjQuery *) {}
