/*
 * The C entry points of the in-process big-memory object library
 * (libmemobj, with four of them found in its dependency libmemweave), as the
 * daemon binds them by name at run time. The libraries that define them and
 * the daemon's binding both follow this header.
 *
 * Results: 0 success, negative failure. -195: the link to the node holding
 * the object is not connected; -79995: the namespace exists already;
 * -79999: no memory segment for the object.
 */
#ifndef RYX_BM_LIBRARY_ABI_H
#define RYX_BM_LIBRARY_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BM_RESULT_UNCONNECTED (-195)
#define BM_RESULT_NS_EXISTS (-79995)
#define BM_RESULT_NO_SEGMENT (-79999)

/* How an object call names its object; read during the call only. For
 * BM_AllocSec bmId is the caller's buffer of at least 64 bytes that receives
 * the new 60-character id. */
typedef struct {
    const char *bmId;
    const char *nsName;
} BmServerObjRef;

/* {low, high} in percent. */
typedef struct {
    uint32_t low;
    uint32_t high;
} BmWaterMarks;

/* direction +1 while the used share is above high, -1 while below low; the
 * fabric passes the percent as 64 bits. */
typedef void (*BmWaterMarkCallback)(void *userData, int32_t direction, uint64_t usedPercent);
/* Called once per accepted swap, on one of the fabric's threads. */
typedef void (*BmSwapCallback)(void *context, int32_t status, uint64_t bucketId);
/* Turns the blob id in *bucketId, an object of namespace nsName, into the
 * swap engine's bucket id of its swapped-out data; 0 success. */
typedef int32_t (*BmBuckIdConvFunc)(void *userData, const char *nsName, uint64_t *bucketId);
typedef int32_t (*BmPathConvFunc)(void *userData, const char *path, char *out, uint64_t outLength);
/* A gather operator hook (opcodes 0 to 2): (context, user data, buffer,
 * buffer length, out-length), as the fabric calls it. */
typedef int32_t (*BmOperatorFunc)(const void *input, void *userData, void *buffer, uint64_t bufferSize,
                                  uint64_t *produced);

typedef int32_t (*BM_Init_t)(const char *confDir, uint32_t flags);
typedef int32_t (*BM_Exit_t)(void);
typedef int32_t (*BM_CreateNSSec_t)(void *nodeId, const char *reserved, const char *nsName, uint32_t flags,
                                    const char *token);
typedef int32_t (*BM_DestroyNSSec_t)(uint32_t flags, const char *reserved, const char *nsName, const char *token);
typedef int32_t (*BM_QueryNSCache_t)(char *buffer, uint64_t length);
typedef int32_t (*BM_QueryResAttri_t)(uint16_t attribute, void *out);
typedef int32_t (*BM_IdTranslate_t)(const char *bmId, char *fastId, uint64_t length);
typedef int32_t (*ClusterMetaRestore_t)(void);
typedef void (*ClusterRemoveZkHandler_t)(void);
typedef int32_t (*BM_AllocSec_t)(BmServerObjRef *ref, uint64_t size, uint32_t flags, void *affinity);
typedef int32_t (*BM_ExpandSec_t)(BmServerObjRef *ref, uint64_t size, uint32_t flags);
typedef int32_t (*BM_FreeSec_t)(BmServerObjRef *ref, uint32_t flags);
typedef int32_t (*BM_MapSec_t)(BmServerObjRef *ref, uint32_t prot, uint32_t flags, void **address);
typedef int32_t (*BM_Unmap_t)(const char *bmId, void *address);
typedef int32_t (*BM_CopySec_t)(BmServerObjRef *src, uint64_t srcOffset, BmServerObjRef *dst, uint64_t dstOffset,
                                uint64_t length, uint64_t unused);
typedef int32_t (*BM_ReadSec_t)(BmServerObjRef *ref, uint64_t offset, uint64_t length, void *buffer, uint32_t flags);
typedef int32_t (*BM_WriteSec_t)(BmServerObjRef *ref, uint64_t offset, uint64_t length, const void *buffer,
                                 uint32_t flags);
typedef void (*BM_RegisterOperatorFunc_t)(uint8_t opcode, BmOperatorFunc callback, void *userData, uint64_t value);
typedef int32_t (*MF_RegisterWaterMarkCallBack_t)(BmWaterMarkCallback callback, const BmWaterMarks *marks,
                                                  void *userData, const char *swapPaths);
typedef int32_t (*BM_SwapoutToFile_t)(const char *bmId, uint64_t length, const char *filePath, void *context,
                                      BmSwapCallback callback, uint32_t flags);
typedef int32_t (*BM_SwapInFromFile_t)(const char *nsName, const char *filePath, void *context, BmSwapCallback callback,
                                       uint32_t affinity, uint32_t flags);
typedef int32_t (*MF_RegisterPathConvFunc_t)(BmPathConvFunc callback, void *userData);
typedef int32_t (*MF_RegisterBuckIdConvFunc_t)(BmBuckIdConvFunc callback, void *userData);

#ifdef __cplusplus
}
#endif

#endif /* RYX_BM_LIBRARY_ABI_H */
