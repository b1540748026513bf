/* The swap engine as the object service uses it: "libtierswap.so" loaded from
 * the directory of the fabric's library (by name where the fabric is linked
 * into the program and none lies beside it) and its 13 functions bound, one
 * swapper instance, the wrappers the object operations call and the wait
 * record an asynchronous call completes.
 *
 * While the instance is down the namespace wrappers give 0 without a swap
 * namespace, and the asynchronous ones give -1: nothing would ever complete. */
#ifndef BMOBJ_SWAP_H
#define BMOBJ_SWAP_H

#include <semaphore.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BM_TIERSWAP_LIB "libtierswap.so"
#define BM_TIERSWAP_NAME "MF_TIERSWAP_BIUBIUBIU"
#define BM_TIERSWAP_OPS_NUM 13U
#define BM_TIERSWAP_BUCK_KB 2048U

extern const char *const g_dlName[BM_TIERSWAP_OPS_NUM];

/* One waited swap call: zeroed, result -1, then handed to the engine; its
 * completion copies the value, the status and the result flag (the whole
 * word, so a failure never reads 0) and posts sem or calls done. */
typedef struct BmSwapWait {
    sem_t sem;
    uint64_t value; /* a write's bucket id */
    int32_t status;
    int32_t result;
    void (*done)(int32_t result, struct BmSwapWait *wait);
} BmSwapWait;

/* Zeroes the record, sets the result to -1 and makes the semaphore. */
int BmSwapWaitInit(BmSwapWait *wait);
/* Waits for the completion (again after EINTR); the result word. */
int32_t BmSwapWaitFor(BmSwapWait *wait);
void BmSwapWaitDestroy(BmSwapWait *wait);

typedef struct {
    uint32_t size;
    void *addr;
    uint32_t offset;
} BmSwapData;

int BMInitTierswapModule(void);
void BMExitTierswapModule(void);
int BmTierswapIsUp(void);

/* made: 1 when the engine made (or already had) the namespace. */
int BmCreateTierswapNameSpaceMade(const char *name, uint16_t *swapNsId, uint8_t *made);
int BmCreateTierswapNameSpace(const char *name, uint16_t *swapNsId);
int BmRemoveTierswapNameSpace(const char *name);
int BmWriteTierswapObj(uint16_t swapNsId, const BmSwapData *data, BmSwapWait *wait);
int BmReadTierswapObj(uint64_t buckId, const BmSwapData *data, BmSwapWait *wait);
int BmWriteTierswapObj2(uint64_t buckId, const BmSwapData *data, void *ctx);
int BmAllocTierswapObj(uint16_t swapNsId, void *ctx, uint32_t capacity);
int BmRemoveTierswapObj(uint64_t buckId, void *ctx);

/* The engine's completion record, as it hands it over. */
void TierSwapCompletionCB(const void *record, uint64_t usrCtx);

/* -1 with "Bm not register buck id convert func." when none is registered. */
int BmObj_UseRegisteredFuncConvBuckId(uint64_t *buckId, const char *ns);

/* Test hooks of the water-mark thread: the capacity source (LvaGetCapacity
 * of DRAM on all NUMA nodes by default; null puts it back) and the periods
 * it slept. */
typedef int (*BmWaterMarkCapacityFunc)(uint64_t *total, uint64_t *used);
void BmWaterMarkSetCapacityForTest(BmWaterMarkCapacityFunc func);
uint64_t BmWaterMarkLastSleepMsForTest(void);
uint64_t BmWaterMarkSleepCountForTest(void);
/* Threads that are checking now. */
uint32_t BmWaterMarkThreadsForTest(void);

#ifdef __cplusplus
}
#endif

#endif
