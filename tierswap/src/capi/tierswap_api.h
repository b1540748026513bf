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
    char paths[4096];  /* comma-separated swap directories */
    uint32_t buckSize; /* KiB */
    uint32_t swapQueueCapacityPerPath;
    int16_t swapThreadCpuIdStartIndex;        /* -1: no pinning */
    int16_t swapHarvestThreadCpuIdStartIndex; /* -1: no pinning */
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

/* Where the engine's lines go (null: nowhere); logFunc is called from any
 * engine thread. 0, or -2 when the logger cannot be made. */
TIERSWAP_API int TierSwapInitLog(TsLogFunc logFunc);
/* The swapper registered under name, or a new one of the type, into *swap;
 * -3 for a null argument, -2 when none can be made. Not yet initialised. */
TIERSWAP_API int TierSwapCreate(_ts_type_ type, const char *name, uint64_t *swap);
/* Unregisters and frees the swapper and sets *swap to 0. UnInitialize first. */
TIERSWAP_API void TierSwapDestroy(uint64_t *swap);
/* Before Initialize: handler receives every completion with usrCtx, on an
 * engine thread; the record lives only for the call. Replaces an earlier
 * handler. The result is the handle UnInitialize releases; 0 on failure. */
TIERSWAP_API uint64_t TierSwapRegisterSwapCompletionHandler(uint64_t swap, TsCompletionFunc handler, uint64_t usrCtx);
/* Checks the options (sizes beyond their maximum are cut), prepares the swap
 * files below the good paths and starts the threads. 0; -3 no swapper; -1
 * no good path, bad options or no registered handler. */
TIERSWAP_API int TierSwapInitialize(uint64_t swap, _ts_option_ options);
/* Stops and joins the engine's threads (no completion runs once it
 * returns), releases the files and frees the registration handlerHandle. */
TIERSWAP_API void TierSwapUnInitialize(uint64_t swap, uint64_t handlerHandle);
/* After Initialize: a new namespace, its id into *nsId. -3 for a null or
 * empty argument; -1 otherwise, also for a name already made (whose id is
 * then in *nsId) and when all namespace ids are taken. */
TIERSWAP_API int TierSwapCreateNamespace(uint64_t swap, const char *name, uint16_t *nsId);
/* While running: frees the namespace and its buckets in the background.
 * 0 unless an argument is null or empty (-3); no completions follow. */
TIERSWAP_API int TierSwapRemoveNamespace(uint64_t swap, const char *name);
/* Takes a bucket of the namespace for capacity bytes without writing; the
 * completion (type 3) carries its id. 0 accepted, -3 no swapper, -1 refused. */
TIERSWAP_API int TierSwapAsyncAlloc(uint64_t swap, uint16_t nsId, uint64_t usrCtx, uint32_t capacity);
/* Writes size bytes at address data into a new bucket of the namespace; the
 * completion (type 2) carries its id. The buffer stays the caller's and must
 * stay valid and unchanged until then. 0 accepted, -3 no swapper, -1 refused
 * (also when no path in service has room). */
TIERSWAP_API int TierSwapAsyncWrite(uint64_t swap, uint16_t nsId, uint64_t usrCtx, uint64_t data, uint32_t size);
/* Writes size bytes at offset into an existing bucket; as AsyncWrite. */
TIERSWAP_API int TierSwapAsyncWrite2(uint64_t swap, uint64_t buckId, uint64_t usrCtx, uint32_t offset, uint64_t data,
                                     uint32_t size);
/* Reads size bytes of the bucket into the caller's buffer at data, valid
 * until the completion (type 0); tried also on a path with a device error.
 * 0 accepted; else the engine's negative code (-3 bad argument, -7 not
 * running, -9 unknown namespace). */
TIERSWAP_API int TierSwapAsyncRead(uint64_t swap, uint64_t buckId, uint64_t usrCtx, uint64_t data, uint32_t size);
/* Frees the bucket; no completion follows. 0 accepted, -3 no swapper, -1 refused. */
TIERSWAP_API int TierSwapAsyncRemove(uint64_t swap, uint64_t buckId, uint64_t usrCtx);
/* The swap file holding the bucket, "" when unknown; the text belongs to the
 * engine and stays valid until UnInitialize. */
TIERSWAP_API const char *TierSwapGetFilePath(uint64_t swap, uint64_t buckId);
/* The bucket's byte offset in that file; all ones when unknown. */
TIERSWAP_API uint64_t TierSwapGetFileOffset(uint64_t swap, uint64_t buckId);
/* Prints the library's version record; what printing its last line returned. */
TIERSWAP_API int TierswapVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* TIERSWAP_API_H */
