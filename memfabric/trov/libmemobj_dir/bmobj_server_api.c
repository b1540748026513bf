/* libmemobj's exports: one check, then one call of libmemweave's server
 * interface. No state of its own; the object service guards its own. */
#include "memfabric/trov/libmemobj_dir/bmobj_server_api.h"

#include <string.h>

#include "memfabric/common/mf_log.h"

/* Both sides' callback types agree in how arguments travel; the server's
 * wider or extra arguments and its unused result are ignored by the daemon's
 * functions. The cast through a generic function type says so. */
typedef void (*MemobjAnyFunc)(void);

/* Logs the text once at error level under the caller's function and line, not this helper's, and
   returns the parameter-error status that every export gives for a refused argument. */
static int32_t Refused(const char *func, int line, const char *text)
{
    MF_Glog(MF_LOG_ERROR, func, line, MF_FILE_BASENAME, "%s", text);
    return BM_ERR_PARAM;
}

/* A macro rather than a function so that __func__ and __LINE__ expand at the export that refuses. */
#define REFUSE() Refused(__func__, __LINE__, "Param is invalid.")

/* The length is cast to unsigned long long so that %llu matches on platforms where uint64_t is
   unsigned long. */
static int32_t TooLong(const char *func, int line, uint64_t length)
{
    MF_Glog(MF_LOG_ERROR, func, line, MF_FILE_BASENAME, "Length(%llu) is max than %llu.", (unsigned long long)length,
            (unsigned long long)BM_LENGTH_MAX);
    return BM_ERR_TOO_LARGE;
}

/* Passed straight through with no check; how a null confDir is handled is up to the server. */
int32_t BM_Init(const char *confDir, uint32_t flags)
{
    return BM_ServerInit(confDir, flags);
}

int32_t BM_Exit(void)
{
    return BM_ServerExit();
}

/* nodeId is never read, and flags is not checked; token is checked for null and then passed on. */
int32_t BM_CreateNSSec(void *nodeId, const char *reserved, const char *nsName, uint32_t flags, const char *token)
{
    (void)nodeId;
    if (reserved == NULL || nsName == NULL || token == NULL) {
        return REFUSE();
    }
    return BM_ServerCreateNSSec(reserved, nsName, flags, token);
}

/* flags and token are ignored because the server's destroy takes only the two names, so a null
   token is accepted here. */
int32_t BM_DestroyNSSec(uint32_t flags, const char *reserved, const char *nsName, const char *token)
{
    (void)flags;
    (void)token;
    if (reserved == NULL || nsName == NULL) {
        return REFUSE();
    }
    return BM_ServerDestroyNS(reserved, nsName);
}

int32_t BM_QueryNSCache(char *buffer, uint64_t length)
{
    if (buffer == NULL) {
        return REFUSE();
    }
    /* The char buffer is handed on as an array of 64-bit words, and length is passed unchanged. */
    return BM_ServerQueryNsCache((uint64_t *)(void *)buffer, length);
}

int32_t BM_QueryResAttri(uint16_t attribute, void *out)
{
    if (out == NULL) {
        return REFUSE();
    }
    /* The daemon reads the node id as 32 bits; the server writes 64. */
    uint64_t value = 0;
    /* The attribute is widened to int32_t; the server writes 64 bits into value. */
    int32_t ret = BM_ServerResAttri((int32_t)attribute, &value);
    if (ret == 0) {
        /* For attribute 0 only the low 32 bits are kept and 4 bytes are copied (a value of
           0x100000005 writes 5); other attributes copy all 8 bytes. On failure out is left
           untouched. */
        if (attribute == 0) {
            uint32_t nodeId = (uint32_t)value;
            memcpy(out, &nodeId, sizeof(nodeId));
        } else {
            memcpy(out, &value, sizeof(value));
        }
    }
    return ret;
}

int32_t BM_AllocSec(BmServerObjRef *ref, uint64_t size, uint32_t flags, void *affinity)
{
    /* Unlike expand, a zero size is refused here. */
    if (ref == NULL || size == 0) {
        return REFUSE();
    }
    /* Only byte 0 of the affinity record is cleared; nothing is read from it. */
    if (affinity != NULL) {
        *(uint8_t *)affinity = 0;
    }
    /* bmId is cast to a writable buffer, and the fourth argument is always 0. */
    return BM_ServerAlloc(ref->nsName, size, flags, 0, (char *)ref->bmId);
}

int32_t BM_ExpandSec(BmServerObjRef *ref, uint64_t size, uint32_t flags)
{
    if (ref == NULL) {
        return REFUSE();
    }
    /* size is not checked, so 0 reaches the server. */
    return BM_ServerExpand(ref->bmId, size, flags);
}

int32_t BM_FreeSec(BmServerObjRef *ref, uint32_t flags)
{
    if (ref == NULL) {
        return REFUSE();
    }
    /* flags is narrowed to int32_t. */
    return BM_ServerFree(ref->bmId, (int32_t)flags);
}

int32_t BM_BatchFreeSec(char **bmIds, int32_t count, uint32_t flags, const char *nsName, const char *token)
{
    (void)nsName;
    (void)token;
    if (bmIds == NULL) {
        return REFUSE();
    }
    /* count is not checked, and nsName and token are ignored. */
    return BM_ServerBatchFree(bmIds, count, flags);
}

int32_t BM_MapSec(BmServerObjRef *ref, uint32_t prot, uint32_t flags, void **address)
{
    if (ref == NULL || address == NULL) {
        return REFUSE();
    }
    return BM_ServerMap(ref->bmId, prot, flags, address);
}

int32_t BM_Unmap(const char *bmId, void *address)
{
    if (bmId == NULL || address == NULL) {
        return REFUSE();
    }
    return BM_ServerUnmap(bmId, address);
}

int32_t BM_CopySec(BmServerObjRef *src, uint64_t srcOffset, BmServerObjRef *dst, uint64_t dstOffset, uint64_t length,
                   uint64_t unused)
{
    (void)unused;
    /* Null pointers and a zero length are checked before the length limit, so a null src with a
       huge length reports a parameter error rather than a too-long one. */
    if (src == NULL || dst == NULL || length == 0) {
        return Refused(__func__, __LINE__, "Param invalid.");
    }
    if (length > BM_LENGTH_MAX) {
        return TooLong(__func__, __LINE__, length);
    }
    return BM_ServerCopy(src->bmId, srcOffset, dst->bmId, dstOffset, length);
}

int32_t BM_SpecificObjSwapInSec(DiskFileDesc *desc, BmServerObjRef *ref, uint32_t flags, uint64_t value1,
                                uint64_t value2)
{
    if (desc == NULL || ref == NULL || ref->bmId == NULL || value2 == 0) {
        return REFUSE();
    }
    /* Positional initialisation: the field order of BmSwapDest must be bmId, nsName, value1,
       value2. value1 is never checked. */
    BmSwapDest dest = {ref->bmId, ref->nsName, value1, value2};
    return BM_ServerSpecificObjectSwapIn(desc, &dest, (int32_t)flags);
}

int32_t BM_ReadSec(BmServerObjRef *ref, uint64_t offset, uint64_t length, void *buffer, uint32_t flags)
{
    if (ref == NULL || buffer == NULL) {
        return REFUSE();
    }
    /* Unlike copy, a zero length passes through to the server. */
    if (length > BM_LENGTH_MAX) {
        return TooLong(__func__, __LINE__, length);
    }
    return BM_ServerRead(ref->bmId, offset, length, buffer, flags);
}

int32_t BM_WriteSec(BmServerObjRef *ref, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags)
{
    if (ref == NULL || buffer == NULL) {
        return REFUSE();
    }
    if (length > BM_LENGTH_MAX) {
        return TooLong(__func__, __LINE__, length);
    }
    return BM_ServerWrite(ref->bmId, offset, length, buffer, flags);
}

int32_t BM_GatherSec(void *input, uint32_t type, uint32_t flags, BmServerObjRef *dst, uint64_t *outValue)
{
    /* Only types 0, 1 and 2 are accepted. */
    if (input == NULL || dst == NULL || dst->bmId == NULL || outValue == NULL || type > 2) {
        return REFUSE();
    }
    /* The server writes a created object's id into the same buffer. */
    BmDestHandle dest = {(char *)dst->bmId, (char *)dst->nsName};
    return BM_ServerGather(input, type, flags, &dest, outValue);
}

int32_t BM_SwapoutToFile(const char *bmId, uint64_t length, const char *filePath, void *context,
                         BmSwapCallback callback, uint32_t flags)
{
    if (bmId == NULL || filePath == NULL || callback == NULL || length == 0) {
        return REFUSE();
    }
    return BM_ServerSwapoutToFile(bmId, length, filePath, context, callback, (int32_t)flags);
}

int32_t BM_SwapInFromFile(const char *nsName, const char *filePath, void *context, BmSwapCallback callback,
                          uint32_t affinity, uint32_t flags)
{
    if (nsName == NULL || filePath == NULL || callback == NULL) {
        return REFUSE();
    }
    /* The daemon's callback goes through MemobjAnyFunc to reach the server's swap-in callback
       type. */
    return BM_ServerSwapInFromFile(nsName, filePath, context, (BmSwapInCallBack)(MemobjAnyFunc)callback, affinity,
                                   flags);
}

int32_t MF_RegisterWaterMarkCallBack(BmWaterMarkCallback callback, const BmWaterMarks *marks, void *userData,
                                     const char *swapPaths)
{
    /* The watermark record is reinterpreted as an array of int32_t. */
    return MF_ServerRegisterWaterMarkCallBack((MfWaterMarkCallBack)(MemobjAnyFunc)callback,
                                              (const int32_t *)(const void *)marks, userData, swapPaths);
}

/* The server hands back its registration record; the daemon reads a status. */
int32_t MF_RegisterPathConvFunc(BmPathConvFunc callback, void *userData)
{
    (void)MF_ServerRegisterPathConvFunc((MfPathConvFunc)(MemobjAnyFunc)callback, userData);
    /* Always 0, whatever the registration did. */
    return 0;
}

int32_t MF_RegisterBuckIdConvFunc(BmBuckIdConvFunc callback, void *userData)
{
    (void)MF_ServerRegisterBuckIdConvFunc(callback, userData);
    /* The callback is passed without a cast, and the result is always 0. */
    return 0;
}
