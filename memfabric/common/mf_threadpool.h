/* Fixed-size thread pools with a bounded task ring, and the fabric's four
 * pools ("MfIpc", "MfRpc", "MfSwapOut", "MfSwapIn").
 *
 * Tasks run without any pool lock held, so a task may add work to any pool.
 * A ring of queue size n holds at most n - 1 tasks. */
#ifndef MF_THREADPOOL_H
#define MF_THREADPOOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct threadpool_t threadpool_t;
typedef void (*MfPoolTask)(void *arg);

#define MF_POOL_MAX_THREADS 2048U
#define MF_POOL_MAX_QUEUE 32768U
/* threadpool_add: run on a detached thread of its own when the ring is full
 * (without it the caller waits for a free slot). */
#define MF_POOL_ADD_DETACH_WHEN_FULL 1U
/* threadpool_create: an idle worker polls the ring for a short while before
 * it sleeps (one worker at a time), so a request pool answering a burst
 * skips the sleep and wake-up of a thread per task. */
#define MF_POOL_CREATE_SPIN_WHEN_IDLE 2U

enum { MF_POOL_IPC = 0, MF_POOL_RPC = 1, MF_POOL_SWAP_OUT = 2, MF_POOL_SWAP_IN = 3, MF_POOL_COUNT = 4 };

/* Starts threadNum threads (cut to 2048) named after the pool (cut to 15
 * characters) over a ring of queueSize slots (cut to 32768). Null on a zero
 * count or size, or when memory or a thread cannot be had. */
threadpool_t *threadpool_create(uint32_t threadNum, uint32_t queueSize, uint32_t flags, const char *name);
/* Queues func(arg). 0, -1 for a null pool or function, or the thread-creation
 * error of a full ring's detached run. */
int threadpool_add(threadpool_t *pool, MfPoolTask func, void *arg, uint32_t flags);
/* Stops the workers and frees the pool: graceful (immediate 0) runs every
 * queued task first, immediate drops those not yet started. -1 for null. */
int threadpool_destroy(threadpool_t *pool, int immediate);

/* Init and exit of the "pthreadpool" module. */
int PthreadPoolInit(void);
void PthreadPoolExit(void);
/* One of the fabric's pools, null for an index other than 0..3 or before
 * PthreadPoolInit. */
threadpool_t *GetMfThreadPool(uint32_t index);

/* Test hook: 0 running, 1 graceful or 2 immediate shutdown under way. */
int MfThreadPoolStateForTest(threadpool_t *pool);

#ifdef __cplusplus
}
#endif

#endif
