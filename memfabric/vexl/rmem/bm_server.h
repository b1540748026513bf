/* The big-memory object server interface of libmemweave: what a process that
 * carries the fabric in its own address space calls to work on objects, and
 * the records those calls take. Object ids travel as 60-character base64
 * texts ending in "=" (NUL-terminated in 64-byte buffers); results are 0 or a
 * negative code. */
#ifndef BM_SERVER_H
#define BM_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "memfabric/common/mf_export.h"
#include "memfabric/include/bm_api_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BM_ID_TEXT_LEN 60U
#define BM_ID_BUF_LEN 64U
#define BM_SWAP_DIR_LEN 4096U

/* The first argument of BM_ServerRead/BM_ServerWrite holds the 44-byte inner
 * id instead of its text. */
#define BM_FLAG_ID_TRANSLATED 2U

/* The destination of a gather: the id buffer receives a created object's id. */
typedef struct {
    char *bmId; /* 64 bytes */
    char *ns;
} BmDestHandle;

/* The object range a specific swap-in fills. */
typedef struct {
    const char *bmId;
    const char *ns;
    uint64_t offset;
    uint64_t length;
} BmSwapDest;

#ifdef __cplusplus
static_assert(sizeof(BmDestHandle) == 16, "destination handle");
static_assert(sizeof(BmSwapDest) == 32 && offsetof(BmSwapDest, length) == 24, "swap destination");
#endif

/* Callbacks of the host. The water-mark callback's direction is 1 above the
 * high mark, -1 below the low one; its result is not used. */
typedef int (*MfWaterMarkCallBack)(void *userData, int32_t direction, uint64_t percent);
/* Replaces *buckId by the bucket to read; 0, or the swap-in's failure. */
typedef int (*MfBuckIdConvFunc)(void *userData, const char *ns, uint64_t *buckId);
/* Stored only. */
typedef int (*MfPathConvFunc)(void *userData, const char *path);
typedef void (*BmSwapOutCallBack)(void *userData, int32_t result, uint64_t buckId);
typedef void (*BmSwapInCallBack)(void *userData, int32_t result, const char *bmId, uint64_t length);

typedef struct {
    uint8_t enabled;
    int32_t low;
    int32_t high;
    MfWaterMarkCallBack callback;
    void *userData;
    char swapDir[BM_SWAP_DIR_LEN];
} MfWaterMarkInfo;

typedef struct {
    uint8_t registered;
    void *func;
    void *userData;
} MfConvFuncInfo;

extern MF_API MfWaterMarkInfo g_MFWaterMarkInfo;
extern MF_API MfConvFuncInfo g_MFPathConvInfo;
extern MF_API MfConvFuncInfo g_MFBuckIdConvInfo;

/* Start (flags as MF_Init's; bit 2 is local mode) and a stop that leaves the
 * fabric running. */
MF_API int BM_ServerInit(const char *home, uint32_t flags);
MF_API int BM_ServerExit(void);

MF_API int BM_ServerCreateNS(const char *unused, const char *ns);
MF_API int BM_ServerCreateNSSec(const char *unused, const char *ns, uint32_t unusedFlags, const char *token);
MF_API int BM_ServerDestroyNS(const char *unused, const char *ns);
/* A u64 count, then one 64-byte name field per namespace. */
MF_API int BM_ServerQueryNsCache(uint64_t *buffer, uint64_t length);

/* A null or empty namespace is "default"; the id text goes to bmId. */
MF_API int BM_ServerAlloc(const char *ns, uint64_t size, uint32_t flags, uint32_t affinity, char bmId[64]);
MF_API int BM_ServerExpand(const char *bmId, uint64_t size, uint32_t flags);
MF_API int BM_ServerFree(const char *bmId, int32_t flags);
/* Frees nothing unless every id is well formed. */
MF_API int BM_ServerBatchFree(char **bmIds, int32_t count, uint32_t flags);
MF_API int BM_ServerMap(const char *bmId, uint32_t unused1, uint32_t unused2, void **address);
MF_API int BM_ServerUnmap(const char *bmId, void *address);
/* 0 the local node id, 1 the configured pool size, 2 the free capacity. */
MF_API int BM_ServerResAttri(int32_t attri, uint64_t *value);
/* The 44-byte inner id of a text, for BM_FLAG_ID_TRANSLATED; outLen > 43. */
MF_API int BM_IdTranslate(const char *bmId, void *out, uint64_t outLen);

MF_API int BM_ServerCopy(const char *srcBmId, uint64_t srcOffset, const char *dstBmId, uint64_t dstOffset,
                         uint64_t length);
/* flags BM_FLAG_ID_TRANSLATED: bmId holds the 44-byte inner id. */
MF_API int BM_ServerRead(const char *bmId, uint64_t offset, uint64_t length, void *buffer, uint32_t flags);
MF_API int BM_ServerWrite(const char *bmId, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags);
/* opCode 0: info is a BmSlicesGroupInfo of at most 100000 groups, all in
 * memory or all swapped out; any other opCode: a slice-gather request
 * {u32 node id, 4 bytes, u64 payload length, payload} for the host's type-1
 * operator. flags 0x100 creates the destination in dst->ns. */
MF_API int BM_ServerGather(const void *info, uint32_t opCode, uint32_t flags, BmDestHandle *dst, uint64_t *outSize);
/* Swaps the object out to a swap bucket; the callback gets the bucket id. */
MF_API int BM_ServerSwapoutToFile(const char *bmId, uint64_t size, const void *unused, void *userData,
                                  BmSwapOutCallBack callback, int32_t flags);
MF_API int BM_ServerSwapInFromFile(const char *ns, const char *filePath, void *userData, BmSwapInCallBack callback,
                                   uint32_t affinity, uint32_t flags);
/* Reads src into the destination range, by the bucket the registered
 * conversion gives. */
MF_API int BM_ServerSpecificObjectSwapIn(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags);

/* marks {low, high}, 0 <= low <= high <= 100; also starts the swap side,
 * over swapDir when it is not empty, else over ryx.tierswap.path. */
MF_API int32_t MF_ServerRegisterWaterMarkCallBack(MfWaterMarkCallBack callback, const int32_t marks[2], void *userData,
                                                  const char *swapDir);
/* A null callback clears the registration. */
MF_API MfConvFuncInfo *MF_ServerRegisterPathConvFunc(MfPathConvFunc callback, void *userData);
MF_API MfConvFuncInfo *MF_ServerRegisterBuckIdConvFunc(MfBuckIdConvFunc callback, void *userData);

/* Swaps size bytes of the object out into a file (mode 0600, a final link
 * not followed); the callback gets (user data, result, 0) on "MfSwapOut".
 * Flags: 4 frees the object after a good write, 8 writes without O_DIRECT. */
MF_API int BmObjSwapoutToFile(const char *bmId, uint64_t size, const char *filePath, void *userData,
                              BmSwapOutCallBack callback, int32_t flags);

#ifdef __cplusplus
}
#endif

#endif
