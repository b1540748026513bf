/* The BM_Init function family: the calls the big-memory libraries export and
 * the records they take. Two libraries implement the same names:
 *   libmemclient, for processes that reach the node's memory fabric over IPC
 *     (the default here), and
 *   libmemobj, the daemon's, which runs the fabric in its own process; a unit
 *     of it defines RYX_BM_IN_PROCESS before including this header and gets
 *     the daemon binding's types (quarn/server/big_memory/bm_library_abi.h).
 * Plain C linkage, results 0 or a negative code, no exceptions. Compiles as C
 * and C++. */
#ifndef BM_API_H
#define BM_API_H

#include <stddef.h>
#include <stdint.h>

#include "memfabric/include/bm_api_types.h"

#ifdef RYX_BM_IN_PROCESS
#include "quarn/server/big_memory/bm_library_abi.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define BM_API_EXPORT __attribute__((visibility("default")))

/* Results of both libraries. */
#define BM_OK 0
#define BM_ERR_FAILED (-1)
#define BM_ERR_TOKEN (-2)
#define BM_ERR_SEND (-192)
#define BM_ERR_NODE_DOWN (-193)
#define BM_ERR_UNCONNECTED (-195)
#define BM_ERR_NO_LINK (-199)
#define BM_ERR_OUT_OF_MEMORY (-9997)
#define BM_ERR_TOO_LARGE (-9998)
#define BM_ERR_PARAM (-9999)
#define BM_ERR_NS_EXISTS (-79995)
#define BM_ERR_CONTEXT (-79996)
#define BM_ERR_NODE_ID (-99999)

#define BM_NODE_ID_MAX 1023U
#define BM_ID_BUFFER_LEN 64U
#define BM_ID_TEXT_CHARS 60U
#define BM_RAW_ID_LEN 44U
#define BM_NS_FIELD_LEN 64U
#define BM_TOKEN_CHARS 32U
/* The longest copy, read or write a call accepts: 4 GiB. */
#define BM_LENGTH_MAX 4294967296ULL
#define BM_SLICE_GROUP_MAX 100000U

/* Read and write flag: the handle's bmId buffer holds the raw 44-byte id. */
#define BM_FLAG_RAW_ID 2U
/* Gather flags: a default gather into a given destination / a slice gather
 * whose reply names the destination. */
#define BM_GATHER_FLAG_DEFAULT 128U
#define BM_GATHER_FLAG_RETURN_ID 256U

/* The object handle. bmId: a 64-byte buffer with the 60-character text id
 * (or, for BM_FLAG_RAW_ID, the raw id); nsName: 1 to 63 characters; token:
 * 32 characters, or null while isolation is off. libmemobj reads only the
 * first two fields. */
typedef struct {
    char *bmId;
    char *nsName;
    char *token;
} BmInfo;

/* Where BM_AllocSec puts an object: bytes 2 and 3 hold the node id. */
typedef struct {
    uint8_t reserved[2];
    uint16_t nodeId;
} BmAffinity;

/* A slice gather's input: the first 16 + length bytes are sent as they are. */
typedef struct {
    uint64_t type;
    uint64_t length;
    uint8_t payload[];
} BmGatherContext;

BM_API_STATIC_ASSERT(sizeof(BmInfo) == 24 && offsetof(BmInfo, nsName) == 8 && offsetof(BmInfo, token) == 16, "handle");
BM_API_STATIC_ASSERT(sizeof(BmAffinity) == 4 && offsetof(BmAffinity, nodeId) == 2, "affinity");
BM_API_STATIC_ASSERT(offsetof(BmGatherContext, length) == 8 && offsetof(BmGatherContext, payload) == 16,
                     "gather context");

#ifndef RYX_BM_IN_PROCESS

/* libmemclient. flags bit 0: remote mode (links by BM_CreateLink), else
 * co-located with the node's fabric (one local link, shared-memory maps). */
BM_API_EXPORT int BM_Init(const char *confDir, uint32_t flags);
BM_API_EXPORT int BM_Exit(void);
/* port is the remote fabric's; the link goes to port + 1. The fifth argument
 * some callers pass is not read. */
BM_API_EXPORT int BM_CreateLink(uint16_t nodeId, const char *hostName, const char *ip, uint16_t port, uint32_t unused);

BM_API_EXPORT int BM_CreateNSSec(uint16_t nodeId, const char *reserved, const char *nsName, uint32_t reservedFlag,
                                 const char *token);
BM_API_EXPORT int BM_DestroyNSSec(uint16_t nodeId, const char *reserved, const char *nsName, const char *token);
BM_API_EXPORT int BM_QueryNsInner(const char *nsName, uint64_t *total);

BM_API_EXPORT int BM_AllocSec(BmInfo *handle, uint64_t size, uint32_t flags, BmAffinity *affinity);
BM_API_EXPORT int BM_ExpandSec(BmInfo *handle, uint64_t size, uint32_t flags);
/* One-way: the result tells only that the request left. */
BM_API_EXPORT int BM_FreeSec(BmInfo *handle, uint32_t flags);
BM_API_EXPORT int BM_FreeInnerWithCallBack(char *bmId, uint32_t flags, const char *nsName, const char *token);
BM_API_EXPORT int BM_BatchFreeSec(char **bmIds, int count, uint32_t flags, const char *nsName, const char *token);
BM_API_EXPORT int BM_FreeArrayInnerWithCallBack(char **bmIds, int count, uint32_t flags, const char *nsName,
                                                const char *token);

/* prot and flags are not read: the range is always shared read-write. */
BM_API_EXPORT int BM_MapSec(BmInfo *handle, uint32_t prot, uint32_t flags, void **address);
/* bmId is not read; the length comes from the map. */
BM_API_EXPORT int BM_Unmap(const char *bmId, void *address);

/* The sixth argument callers pass is not read. */
BM_API_EXPORT int BM_CopySec(BmInfo *src, uint64_t srcOffset, BmInfo *dst, uint64_t dstOffset, uint64_t length,
                             uint64_t unused);
BM_API_EXPORT int BM_ReadSec(BmInfo *handle, uint64_t offset, uint64_t length, void *buffer, uint32_t flags);
BM_API_EXPORT int BM_WriteSec(BmInfo *handle, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags);
/* type 0: input is a BmSlicesGroupInfo; type 1: a BmGatherContext. */
BM_API_EXPORT int BM_GatherSec(void *input, uint32_t type, uint32_t flags, BmInfo *dst, uint64_t *out);
BM_API_EXPORT int BM_SpecificObjSwapInSec(DiskFileDesc *desc, BmInfo *handle, uint32_t flags, uint64_t value1,
                                          uint64_t value2);
/* 0 the fabric's node id, 1 its memory size, 2 its remaining capacity. */
BM_API_EXPORT int BM_QueryResAttri(int attribute, uint64_t *value);

/* type 0 info, 1 warning, 2 error, 3 debug; others are dropped. */
BM_API_EXPORT void MemClientGlog(int type, const char *function, uint32_t line, const char *file, const char *format,
                                 ...) __attribute__((format(printf, 5, 6)));
BM_API_EXPORT int64_t BmGetNanoTime(void);
BM_API_EXPORT void BmSetTqvsSwitch(int value);
BM_API_EXPORT int BmGetTqvsSwitch(void);
extern BM_API_EXPORT int g_showTqvsSwitch;
BM_API_EXPORT int MemclientVersion(void);

#else /* RYX_BM_IN_PROCESS */

/* libmemobj: the daemon binding's types (bm_library_abi.h); a handle is read
 * as its two-field record. */
BM_API_EXPORT int32_t BM_Init(const char *confDir, uint32_t flags);
BM_API_EXPORT int32_t BM_Exit(void);
BM_API_EXPORT int32_t BM_CreateNSSec(void *nodeId, const char *reserved, const char *nsName, uint32_t flags,
                                     const char *token);
BM_API_EXPORT int32_t BM_DestroyNSSec(uint32_t flags, const char *reserved, const char *nsName, const char *token);
BM_API_EXPORT int32_t BM_QueryNSCache(char *buffer, uint64_t length);
BM_API_EXPORT int32_t BM_QueryResAttri(uint16_t attribute, void *out);
BM_API_EXPORT int32_t BM_AllocSec(BmServerObjRef *ref, uint64_t size, uint32_t flags, void *affinity);
BM_API_EXPORT int32_t BM_ExpandSec(BmServerObjRef *ref, uint64_t size, uint32_t flags);
BM_API_EXPORT int32_t BM_FreeSec(BmServerObjRef *ref, uint32_t flags);
BM_API_EXPORT int32_t BM_BatchFreeSec(char **bmIds, int32_t count, uint32_t flags, const char *nsName,
                                      const char *token);
BM_API_EXPORT int32_t BM_MapSec(BmServerObjRef *ref, uint32_t prot, uint32_t flags, void **address);
BM_API_EXPORT int32_t BM_Unmap(const char *bmId, void *address);
BM_API_EXPORT int32_t BM_CopySec(BmServerObjRef *src, uint64_t srcOffset, BmServerObjRef *dst, uint64_t dstOffset,
                                 uint64_t length, uint64_t unused);
BM_API_EXPORT int32_t BM_ReadSec(BmServerObjRef *ref, uint64_t offset, uint64_t length, void *buffer, uint32_t flags);
BM_API_EXPORT int32_t BM_WriteSec(BmServerObjRef *ref, uint64_t offset, uint64_t length, const void *buffer,
                                  uint32_t flags);
BM_API_EXPORT int32_t BM_GatherSec(void *input, uint32_t type, uint32_t flags, BmServerObjRef *dst, uint64_t *out);
BM_API_EXPORT int32_t BM_SpecificObjSwapInSec(DiskFileDesc *desc, BmServerObjRef *ref, uint32_t flags, uint64_t value1,
                                              uint64_t value2);
BM_API_EXPORT int32_t BM_SwapoutToFile(const char *bmId, uint64_t length, const char *filePath, void *context,
                                       BmSwapCallback callback, uint32_t flags);
BM_API_EXPORT int32_t BM_SwapInFromFile(const char *nsName, const char *filePath, void *context,
                                        BmSwapCallback callback, uint32_t affinity, uint32_t flags);
BM_API_EXPORT int32_t MF_RegisterWaterMarkCallBack(BmWaterMarkCallback callback, const BmWaterMarks *marks,
                                                   void *userData, const char *swapPaths);
BM_API_EXPORT int32_t MF_RegisterPathConvFunc(BmPathConvFunc callback, void *userData);
BM_API_EXPORT int32_t MF_RegisterBuckIdConvFunc(BmBuckIdConvFunc callback, void *userData);
BM_API_EXPORT int MemobjVersion(void);

/* The handle is read through its first two fields only. */
BM_API_STATIC_ASSERT(offsetof(BmServerObjRef, bmId) == offsetof(BmInfo, bmId) &&
                         offsetof(BmServerObjRef, nsName) == offsetof(BmInfo, nsName),
                     "the binding's record is a prefix of the handle");

#endif /* RYX_BM_IN_PROCESS */

#ifdef __cplusplus
}
#endif

#endif
