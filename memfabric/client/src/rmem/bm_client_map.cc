// Object mapping of the client library (filled in with the map request and
// the mapping tree).
#include "memfabric/client/src/rmem/bm_client_map.h"

#include "memfabric/include/bm_api.h"

int BmInitMapTree(void)
{
    return 0;
}

void BmDestroyMapTree(void) {}

int FileMapBySize(uint64_t length, void **address)
{
    (void)length;
    (void)address;
    return -1;
}

extern "C" int BM_MapSec(BmInfo *handle, uint32_t prot, uint32_t flags, void **address)
{
    (void)handle;
    (void)prot;
    (void)flags;
    (void)address;
    return BM_ERR_CONTEXT;
}

extern "C" int BM_Unmap(const char *bmId, void *address)
{
    (void)bmId;
    (void)address;
    return BM_ERR_CONTEXT;
}
