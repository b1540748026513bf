// The namespace table.
#include "memfabric/vexl/rmem/bmobj_ns.h"

extern "C" int NsMetaInit(void)
{
    return BM_ERR_OBJ;
}
extern "C" int BmObj_CreateNS(const char *)
{
    return BM_ERR_OBJ;
}
extern "C" int BmObj_CreateNSSec(const char *, const uint8_t *)
{
    return BM_ERR_OBJ;
}
extern "C" int BmObj_DestroyNS(const char *)
{
    return BM_ERR_OBJ;
}
extern "C" int BmObj_DestoryNSSec(const char *, const uint8_t *)
{
    return BM_ERR_OBJ;
}
extern "C" int BmObj_QueryNsCache(void *, uint64_t)
{
    return BM_ERR_OBJ;
}
extern "C" int BmMetaNsTraverseItem(const char *, uint8_t **, uint32_t *)
{
    return BM_ERR_OBJ;
}
extern "C" int BmMetaNsInsertItem(const char *, const BmInnerId *, uint64_t)
{
    return BM_ERR_FAIL;
}
extern "C" int BmMetaNsUpdateItem(const char *, const BmInnerId *, uint64_t)
{
    return BM_ERR_FAIL;
}
extern "C" int BmMetaNsDeleteItem(const char *, const BmInnerId *)
{
    return BM_ERR_FAIL;
}
extern "C" int BmDeleteInNs(const BmInnerId *, const char *, uint32_t)
{
    return BM_ERR_FAIL;
}
extern "C" int BmMetaNsObjectCount(const char *, uint32_t *)
{
    return BM_ERR_NS_NOT_FOUND;
}
extern "C" int BmGetTierswapNsIdByNsName(const void *, uint16_t *)
{
    return BM_ERR_FAIL;
}
extern "C" int BmObjGetMultiUserSecSwitch(void)
{
    return 1;
}
extern "C" int BmObjMultiUserSecCheck(const char *, const uint8_t *)
{
    return BM_ERR_SEC;
}
extern "C" int MultiUserCheck(const BmInnerId *, const char *, const uint8_t *, const char *)
{
    return BM_ERR_SEC;
}
extern "C" int BmObjTokenDigest(const uint8_t *, uint8_t *)
{
    return BM_ERR_FAIL;
}
extern "C" int BmMetaNsGetTokenDigest(const char *, uint8_t *)
{
    return BM_ERR_NS_NOT_FOUND;
}
extern "C" int BmCreateTierswapNameSpace(const char *, uint16_t *swapNsId)
{
    *swapNsId = 0;
    return 0;
}
extern "C" int BmRemoveTierswapNameSpace(const char *)
{
    return 0;
}
