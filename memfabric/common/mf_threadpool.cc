// Fixed-size thread pools over a bounded ring, and the fabric's pool table.
#include "memfabric/common/mf_threadpool.h"

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "chkmem.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"

namespace {

// Implements thread pools. threadpool_add writes each task into a circular ring under queueLock,
// and workers take tasks from its head. An idle worker sleeps on notify; in a spin pool it first
// polls the atomic queued count with the lock released. Only threadpool_destroy moves state from
// running to graceful or immediate; it broadcasts, joins every started worker under poolLock, and
// then frees everything. When the ring is full, the adder either retries every 500 microseconds or
// gives the task a detached thread. PthreadPoolInit fills the static table of the four fabric
// pools from fixed rows and the configured thread counts.
enum PoolState { POOL_RUNNING = 0, POOL_GRACEFUL = 1, POOL_IMMEDIATE = 2 };

// Includes the NUL, so a longer pool name is cut to 63 characters.
constexpr size_t POOL_NAME_SIZE = 64;
constexpr size_t THREAD_NAME_MAX = 15;  // Linux's limit without the NUL
// In microseconds: how long an adder that may not detach waits before it looks at a full ring
// again.
constexpr uint32_t FULL_RETRY_US = 500;
// How long the idle worker of a spinning pool polls before it sleeps (waking
// a sleeper costs more than the gaps between a busy client's requests), and
// how many workers of one pool may poll at once.
constexpr uint64_t SPIN_NS = 200000;
constexpr uint32_t MAX_SPINNERS = 1;
// The spinner reads the clock only every 64th pause, keeping clock_gettime out of the tight loop,
// so a spin can run slightly past SPIN_NS.
constexpr uint32_t SPIN_CLOCK_EVERY = 64;

// One slot of the ring. A worker copies it out by value before it releases the lock.
struct PoolTask {
    MfPoolTask func;
    void *arg;
};

// A heap copy handed to the detached thread, which frees it.
struct DetachedTask {
    MfPoolTask func;
    void *arg;
};

}  // namespace

struct threadpool_t {
    char name[POOL_NAME_SIZE];
    uint32_t flags;
    uint32_t threadNum;
    // Counts only the threads actually created. threadpool_destroy joins just these, so a create
    // that fails part way can still tear down.
    uint32_t started;
    pthread_t *threads;
    PoolTask *ring;
    uint32_t queueSize;
    // head is the next slot to take and tail the next slot to fill. head == tail means empty, and
    // one slot is always left free so that a full ring (tail + 1 == head) looks different from an
    // empty one.
    uint32_t head;
    uint32_t tail;
    // This field is read and written only under queueLock.
    int state;
    // Written under queueLock; spinners read the count without it.
    std::atomic<uint32_t> queued;
    // spinners and sleepers change only under queueLock. WakeIfNeeded uses them to skip a signal
    // when a poller will take the work.
    uint32_t spinners;
    uint32_t sleepers;
    // poolLock is held only by threadpool_destroy. queueLock guards the ring, head, tail, state
    // and both counters.
    pthread_mutex_t poolLock;
    pthread_mutex_t queueLock;
    pthread_cond_t notify;
};

namespace {

// PthreadPoolInit fills these slots and PthreadPoolExit clears them; a slot is null while no pool
// runs for it.
threadpool_t *gPools[MF_POOL_COUNT];

uint64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Called and returns with queueLock held: polls the ring with the lock
// released until a task or the stop shows, or the spin time is over.
void SpinForTask(threadpool_t *pool)
{
    // The spinner is counted before the unlock, so an adder's WakeIfNeeded already sees this
    // poller.
    pool->spinners++;
    pthread_mutex_unlock(&pool->queueLock);
    uint64_t end = NowNs() + SPIN_NS;
    // queued is the only field read without the lock; the adder's release increment pairs with
    // this acquire. Only a nonzero count or the deadline ends the loop.
    for (uint32_t i = 1; pool->queued.load(std::memory_order_acquire) == 0; ++i) {
        __builtin_ia32_pause();
        if (i % SPIN_CLOCK_EVERY == 0 && NowNs() >= end) {
            break;
        }
    }
    // The lock is retaken before returning, so the caller's loop rechecks head, tail and state. A
    // task seen while spinning may already have gone to another worker.
    pthread_mutex_lock(&pool->queueLock);
    pool->spinners--;
}

// With queueLock held: wakes a sleeper unless a polling worker will take the
// queued tasks anyway.
void WakeIfNeeded(threadpool_t *pool)
{
    // For example, with 1 spinner and 1 queued task no signal is sent; with 2 queued tasks a
    // sleeper is woken for the second.
    if (pool->sleepers != 0 && pool->queued.load(std::memory_order_relaxed) > pool->spinners) {
        pthread_cond_signal(&pool->notify);
    }
}

void *PoolWorker(void *arg)
{
    auto *pool = static_cast<threadpool_t *>(arg);
    // The pool's create flags are read once, when the worker starts.
    bool spin = (pool->flags & MF_POOL_CREATE_SPIN_WHEN_IDLE) != 0;
    for (;;) {
        pthread_mutex_lock(&pool->queueLock);
        bool spun = false;
        while (pool->state == POOL_RUNNING && pool->head == pool->tail) {
            // One look per idle stretch: a worker woken for nothing sleeps again.
            if (spin && !spun && pool->spinners < MAX_SPINNERS) {
                spun = true;
                SpinForTask(pool);
                continue;
            }
            pool->sleepers++;
            pthread_cond_wait(&pool->notify, &pool->queueLock);
            pool->sleepers--;
        }
        // Immediate exits even with tasks left. Graceful exits only once the ring is empty, so
        // every queued task is run first.
        if (pool->state == POOL_IMMEDIATE || (pool->state == POOL_GRACEFUL && pool->head == pool->tail)) {
            pthread_mutex_unlock(&pool->queueLock);
            return nullptr;
        }
        // The task is copied before the lock is released, because an adder may reuse the slot at
        // once.
        PoolTask task = pool->ring[pool->head];
        pool->head = (pool->head + 1) % pool->queueSize;
        pool->queued.fetch_sub(1, std::memory_order_relaxed);
        // Tasks left behind a poller that took one need a sleeper of their own.
        WakeIfNeeded(pool);
        pthread_mutex_unlock(&pool->queueLock);
        // The task runs with no lock held, which is what lets it add work to any pool.
        task.func(task.arg);
    }
}

void *DetachedRun(void *arg)
{
    // The task is copied and its block freed before the call, so a long task holds no heap block.
    DetachedTask task = *static_cast<DetachedTask *>(arg);
    free(arg);
    task.func(task.arg);
    return nullptr;
}

// Runs a task that found the ring full on a thread of its own.
int RunDetached(MfPoolTask func, void *arg)
{
    auto *task = static_cast<DetachedTask *>(malloc(sizeof(DetachedTask)));
    if (task == nullptr) {
        // A malloc failure is reported as -1, the same value the function returns.
        MF_LOG_ERR("pthread_create fail %d.", -1);
        return -1;
    }
    task->func = func;
    task->arg = arg;
    // On success the new thread owns task and frees it. On failure it is freed here and the
    // pthread_create code is returned.
    int ret = MFSwitchThreadAsync(task, DetachedRun);
    if (ret != 0) {
        free(task);
        MF_LOG_ERR("pthread_create fail %d.", ret);
    }
    return ret;
}

void NameThread(pthread_t thread, const char *name)
{
    // 15 characters plus the NUL: "MfSwapOut" fits whole, while a 20-character name keeps its
    // first 15.
    char shortName[THREAD_NAME_MAX + 1] = {0};
    (void)strncpy_s(shortName, sizeof(shortName), name, std::min(strlen(name), THREAD_NAME_MAX));
    (void)pthread_setname_np(thread, shortName);  // a nameless worker still works
}

void FreePool(threadpool_t *pool)
{
    // Callable only once no worker runs: either after the joins, or before any thread was started.
    pthread_mutex_destroy(&pool->poolLock);
    pthread_mutex_destroy(&pool->queueLock);
    pthread_cond_destroy(&pool->notify);
    free(pool->threads);
    free(pool->ring);
    free(pool);
}

}  // namespace

extern "C" threadpool_t *threadpool_create(uint32_t threadNum, uint32_t queueSize, uint32_t flags, const char *name)
{
    if (threadNum == 0 || queueSize == 0) {
        MF_LOG_ERR("create thread pool, invalid param, thread_num %u, queue_size %u.", threadNum, queueSize);
        return nullptr;
    }
    // Values above the limit are clamped rather than rejected, e.g. 5000 threads become 2048.
    threadNum = std::min(threadNum, MF_POOL_MAX_THREADS);
    queueSize = std::min(queueSize, MF_POOL_MAX_QUEUE);
    // calloc zeroes the block, so head, tail, started, both counters and state (POOL_RUNNING) all
    // start at 0.
    auto *pool = static_cast<threadpool_t *>(calloc(1, sizeof(threadpool_t)));
    if (pool == nullptr) {
        return nullptr;
    }
    const char *poolName = name != nullptr ? name : "";
    (void)strncpy_s(pool->name, sizeof(pool->name), poolName, std::min(strlen(poolName), POOL_NAME_SIZE - 1));
    pool->flags = flags;
    pool->threadNum = threadNum;
    pool->queueSize = queueSize;
    pthread_mutex_init(&pool->poolLock, nullptr);
    pthread_mutex_init(&pool->queueLock, nullptr);
    pthread_cond_init(&pool->notify, nullptr);
    pool->threads = static_cast<pthread_t *>(calloc(threadNum, sizeof(pthread_t)));
    pool->ring = static_cast<PoolTask *>(calloc(queueSize, sizeof(PoolTask)));
    // FreePool works when only one of the arrays was allocated, since free on null does nothing.
    if (pool->threads == nullptr || pool->ring == nullptr) {
        FreePool(pool);
        return nullptr;
    }
    for (uint32_t i = 0; i < threadNum; ++i) {
        // On failure, a graceful destroy joins the threads started so far; they find an empty ring
        // and leave.
        if (pthread_create(&pool->threads[i], nullptr, PoolWorker, pool) != 0) {
            (void)threadpool_destroy(pool, 0);
            return nullptr;
        }
        // started is raised only after a successful create, so destroy never joins an unset
        // handle.
        pool->started++;
        NameThread(pool->threads[i], pool->name);
    }
    return pool;
}

extern "C" int threadpool_add(threadpool_t *pool, MfPoolTask func, void *arg, uint32_t flags)
{
    if (pool == nullptr || func == nullptr) {
        return -1;
    }
    for (;;) {
        pthread_mutex_lock(&pool->queueLock);
        // For example, with queueSize 4, head 0 and tail 3, next is 0 == head: the ring is full
        // holding 3 tasks.
        uint32_t next = (pool->tail + 1) % pool->queueSize;
        if (next != pool->head) {
            pool->ring[pool->tail] = PoolTask{func, arg};
            pool->tail = next;
            // The release pairs with the spinner's acquire load, so the written slot is visible
            // once the count is.
            pool->queued.fetch_add(1, std::memory_order_release);
            WakeIfNeeded(pool);
            pthread_mutex_unlock(&pool->queueLock);
            return 0;
        }
        pthread_mutex_unlock(&pool->queueLock);
        // These are the flags passed to this add call, not the pool's create flags.
        if ((flags & MF_POOL_ADD_DETACH_WHEN_FULL) != 0) {
            return RunDetached(func, arg);
        }
        // Without the detach flag the caller keeps retrying with no limit until a slot frees.
        MFUsleep(FULL_RETRY_US);
    }
}

extern "C" int threadpool_destroy(threadpool_t *pool, int immediate)
{
    if (pool == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&pool->poolLock);
    pthread_mutex_lock(&pool->queueLock);
    // state is set and broadcast under queueLock, so a worker between its state check and
    // cond_wait cannot miss the wake-up.
    pool->state = immediate != 0 ? POOL_IMMEDIATE : POOL_GRACEFUL;
    pthread_cond_broadcast(&pool->notify);
    pthread_mutex_unlock(&pool->queueLock);
    for (uint32_t i = 0; i < pool->started; ++i) {
        (void)pthread_join(pool->threads[i], nullptr);
    }
    pthread_mutex_unlock(&pool->poolLock);
    // The pool is freed only after poolLock is unlocked, because FreePool destroys that mutex.
    FreePool(pool);
    return 0;
}

extern "C" int PthreadPoolInit(void)
{
    struct PoolRow {
        const char *name;
        uint32_t threads;
        uint32_t queue;
        uint32_t flags;
    };
    // The request pools answer peers and clients waiting on each reply.
    const PoolRow rows[MF_POOL_COUNT] = {
        {"MfIpc", static_cast<uint32_t>(MfConfigIpcThreadNum()), 512, MF_POOL_CREATE_SPIN_WHEN_IDLE},
        {"MfRpc", static_cast<uint32_t>(MfConfigRpcThreadNum()), 2048, MF_POOL_CREATE_SPIN_WHEN_IDLE},
        {"MfSwapOut", 8, 4096, 0},
        {"MfSwapIn", 1, 2048, 0},
    };
    // A configured IPC or RPC thread count of 0 makes threadpool_create, and so Init, fail. On any
    // failure PthreadPoolExit destroys the pools made so far.
    for (uint32_t i = 0; i < MF_POOL_COUNT; ++i) {
        gPools[i] = threadpool_create(rows[i].threads, rows[i].queue, rows[i].flags, rows[i].name);
        if (gPools[i] == nullptr) {
            MF_LOG_ERR("BmObj create thread pool failed, name(%s).", rows[i].name);
            PthreadPoolExit();
            return -1;
        }
    }
    return 0;
}

extern "C" void PthreadPoolExit(void)
{
    // The destroy is graceful, so Exit waits for every queued task of each pool.
    for (auto &pool : gPools) {
        if (pool != nullptr) {
            (void)threadpool_destroy(pool, 0);
            // Nulling the slot makes a second Exit, or a retried Init, start clean.
            pool = nullptr;
        }
    }
}

extern "C" threadpool_t *GetMfThreadPool(uint32_t index)
{
    return index < MF_POOL_COUNT ? gPools[index] : nullptr;
}

extern "C" int MfThreadPoolStateForTest(threadpool_t *pool)
{
    // The pool must be non-null. The lock gives a read consistent with the writer in
    // threadpool_destroy.
    pthread_mutex_lock(&pool->queueLock);
    int state = pool->state;
    pthread_mutex_unlock(&pool->queueLock);
    return state;
}
