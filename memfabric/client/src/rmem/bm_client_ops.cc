// Object calls of the client library (bodies follow).
#include "memfabric/include/bm_api.h"

// Unlike the definition in bm_client_ns.cc, this flag is not marked BM_API_EXPORT and is accessed
// without atomics.
int g_showTqvsSwitch = 0;

// Every namespace, object and resource call in this file returns BM_ERR_PARAM whatever its
// arguments, so callers see a parameter error and no request is sent.
extern "C" int BM_CreateNSSec(uint16_t, const char *, const char *, uint32_t, const char *)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_DestroyNSSec(uint16_t, const char *, const char *, const char *)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_QueryNsInner(const char *, uint64_t *)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_AllocSec(BmInfo *, uint64_t, uint32_t, BmAffinity *)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_ExpandSec(BmInfo *, uint64_t, uint32_t)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_FreeSec(BmInfo *, uint32_t)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_FreeInnerWithCallBack(char *, uint32_t, const char *, const char *)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_BatchFreeSec(char **, int, uint32_t, const char *, const char *)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_FreeArrayInnerWithCallBack(char **, int, uint32_t, const char *, const char *)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_CopySec(BmInfo *, uint64_t, BmInfo *, uint64_t, uint64_t, uint64_t)
{
    return BM_ERR_PARAM;
}
// The read, write, gather and swap-in calls follow the same rule: they return BM_ERR_PARAM
// unconditionally.
extern "C" int BM_ReadSec(BmInfo *, uint64_t, uint64_t, void *, uint32_t)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_WriteSec(BmInfo *, uint64_t, uint64_t, const void *, uint32_t)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_GatherSec(void *, uint32_t, uint32_t, BmInfo *, uint64_t *)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_SpecificObjSwapInSec(DiskFileDesc *, BmInfo *, uint32_t, uint64_t, uint64_t)
{
    return BM_ERR_PARAM;
}
extern "C" int BM_QueryResAttri(int, uint64_t *)
{
    return BM_ERR_PARAM;
}
// Returns 0 in place of a clock reading.
extern "C" int64_t BmGetNanoTime(void)
{
    return 0;
}
// A plain store and, below, a plain load of the flag, with no atomic access.
extern "C" void BmSetTqvsSwitch(int value)
{
    g_showTqvsSwitch = value;
}
extern "C" int BmGetTqvsSwitch(void)
{
    return g_showTqvsSwitch;
}
