/* Public C interface of the swap engine libtierswap. Handles are plain 64-bit
 * values; results are 0 on success and negative codes on failure;
 * completions arrive once per accepted request (removals excepted) on the
 * engine's threads, through the registered handler function. */
#ifndef TIERSWAP_API_H
#define TIERSWAP_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIERSWAP_API __attribute__((visibility("default")))

typedef enum _ts_type_ { TS_TYPE_NVME_FILE = 0, TS_TYPE_NVME_RAW = 1 } _ts_type_;

typedef struct _ts_option_ {
    char paths[4096];                          /* comma-separated swap directories */
    uint32_t buckSize;                         /* KiB */
    uint32_t swapQueueCapacityPerPath;
    int16_t swapThreadCpuIdStartIndex;         /* -1: no pinning */
    int16_t swapHarvestThreadCpuIdStartIndex;  /* -1: no pinning */
    uint32_t swapTaskObjectPoolSize;
    uint32_t maxAioFlyRequestCountPerThread;
} _ts_option_;

typedef struct _swap_completion_rec_ {
    uint64_t buckId;
    uint64_t usrCtx;
    uint64_t reserved[2];
    uint64_t data;
    uint32_t size;
    uint16_t nsId;
    int8_t status;   /* 0 success, 1 failure, -12 not submitted */
    uint32_t ioType; /* 0 read, 1 write, 2 alloc_write, 3 alloc, 4 delete */
} _swap_completion_rec_;

typedef void (*TsLogFunc)(int level, const char *text);
typedef void (*TsCompletionFunc)(const _swap_completion_rec_ *rec, uint64_t usrCtx);

TIERSWAP_API int TierSwapInitLog(TsLogFunc logFunc);
TIERSWAP_API int TierSwapCreate(_ts_type_ type, const char *name, uint64_t *swap);
TIERSWAP_API void TierSwapDestroy(uint64_t *swap);
TIERSWAP_API uint64_t TierSwapRegisterSwapCompletionHandler(uint64_t swap, TsCompletionFunc handler, uint64_t usrCtx);
TIERSWAP_API int TierSwapInitialize(uint64_t swap, _ts_option_ options);
TIERSWAP_API void TierSwapUnInitialize(uint64_t swap, uint64_t handlerHandle);
TIERSWAP_API int TierSwapCreateNamespace(uint64_t swap, const char *name, uint16_t *nsId);
TIERSWAP_API int TierSwapRemoveNamespace(uint64_t swap, const char *name);
TIERSWAP_API int TierSwapAsyncAlloc(uint64_t swap, uint16_t nsId, uint64_t usrCtx, uint32_t capacity);
TIERSWAP_API int TierSwapAsyncWrite(uint64_t swap, uint16_t nsId, uint64_t usrCtx, uint64_t data, uint32_t size);
TIERSWAP_API int TierSwapAsyncWrite2(uint64_t swap, uint64_t buckId, uint64_t usrCtx, uint32_t offset, uint64_t data,
                                     uint32_t size);
TIERSWAP_API int TierSwapAsyncRead(uint64_t swap, uint64_t buckId, uint64_t usrCtx, uint64_t data, uint32_t size);
TIERSWAP_API int TierSwapAsyncRemove(uint64_t swap, uint64_t buckId, uint64_t usrCtx);
TIERSWAP_API const char *TierSwapGetFilePath(uint64_t swap, uint64_t buckId);
TIERSWAP_API uint64_t TierSwapGetFileOffset(uint64_t swap, uint64_t buckId);
TIERSWAP_API int TierswapVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* TIERSWAP_API_H */
