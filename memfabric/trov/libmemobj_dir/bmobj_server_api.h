/* libmemobj: the big-memory calls of the client library's names, run against
 * the memory fabric carried in the calling process. Each export checks its
 * arguments, then makes one call of libmemweave's server interface; a refused
 * call logs one line and returns -9999 (-9998 for a length above 4 GiB).
 *
 * The names the daemon binds have exactly the types of its binding header;
 * a handle is read for bmId and nsName only. */
#ifndef BMOBJ_SERVER_API_H
#define BMOBJ_SERVER_API_H

#include <stdint.h>

#include "memfabric/vexl/rmem/bm_server.h"
#include "quarn/server/big_memory/bm_library_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MEMOBJ_API __attribute__((visibility("default")))

/* The largest length a copy, read or write takes. */
#define MEMOBJ_MAX_LENGTH 0x100000000ULL

MEMOBJ_API int32_t BM_Init(const char *confDir, uint32_t flags);
MEMOBJ_API int32_t BM_Exit(void);
MEMOBJ_API int32_t BM_CreateNSSec(void *nodeId, const char *reserved, const char *nsName, uint32_t flags,
                                  const char *token);
MEMOBJ_API int32_t BM_DestroyNSSec(uint32_t flags, const char *reserved, const char *nsName, const char *token);
/* A u64 count, then one 64-byte name per namespace, as many as fit. */
MEMOBJ_API int32_t BM_QueryNSCache(char *buffer, uint64_t length);
/* Attribute 0 writes the 32-bit node id, 1 and 2 a u64. */
MEMOBJ_API int32_t BM_QueryResAttri(uint16_t attribute, void *out);
/* affinity: byte 0 is cleared, the node id is not used. */
MEMOBJ_API int32_t BM_AllocSec(BmServerObjRef *ref, uint64_t size, uint32_t flags, void *affinity);
MEMOBJ_API int32_t BM_ExpandSec(BmServerObjRef *ref, uint64_t size, uint32_t flags);
MEMOBJ_API int32_t BM_FreeSec(BmServerObjRef *ref, uint32_t flags);
/* nsName and token are not used. */
MEMOBJ_API int32_t BM_BatchFreeSec(char **bmIds, int32_t count, uint32_t flags, const char *nsName, const char *token);
MEMOBJ_API int32_t BM_MapSec(BmServerObjRef *ref, uint32_t prot, uint32_t flags, void **address);
MEMOBJ_API int32_t BM_Unmap(const char *bmId, void *address);
MEMOBJ_API int32_t BM_CopySec(BmServerObjRef *src, uint64_t srcOffset, BmServerObjRef *dst, uint64_t dstOffset,
                              uint64_t length, uint64_t unused);
/* Fills length value2 of the handle's object at offset value1. */
MEMOBJ_API int32_t BM_SpecificObjSwapInSec(const DiskFileDesc *desc, BmServerObjRef *ref, uint32_t flags,
                                           uint64_t value1, uint64_t value2);
MEMOBJ_API int32_t BM_ReadSec(BmServerObjRef *ref, uint64_t offset, uint64_t length, void *buffer, uint32_t flags);
MEMOBJ_API int32_t BM_WriteSec(BmServerObjRef *ref, uint64_t offset, uint64_t length, const void *buffer,
                               uint32_t flags);
/* type 0 default gather, 1 and 2 slice gathers. */
MEMOBJ_API int32_t BM_GatherSec(const void *input, uint32_t type, uint32_t flags, BmServerObjRef *dst,
                                uint64_t *outValue);
MEMOBJ_API int32_t BM_SwapoutToFile(const char *bmId, uint64_t length, const char *filePath, void *context,
                                    BmSwapCallback callback, uint32_t flags);
MEMOBJ_API int32_t BM_SwapInFromFile(const char *nsName, const char *filePath, void *context, BmSwapCallback callback,
                                     uint32_t affinity, uint32_t flags);
MEMOBJ_API int32_t MF_RegisterWaterMarkCallBack(BmWaterMarkCallback callback, const BmWaterMarks *marks, void *userData,
                                                const char *swapPaths);
MEMOBJ_API int32_t MF_RegisterPathConvFunc(BmPathConvFunc callback, void *userData);
MEMOBJ_API int32_t MF_RegisterBuckIdConvFunc(BmBuckIdConvFunc callback, void *userData);

#ifdef __cplusplus
}
#endif

#endif
