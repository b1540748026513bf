// Destroying a namespace: its objects are freed, unless one is busy (bit
// 0x10 of its allocation flags); then a detached thread frees them all and
// removes the namespace after a delay. A destroy keeps to the life of the
// namespace it was started for (bmobj_ns.h). The process's exit ends the
// delayed destroys first: one still waiting is dropped and one running stops
// after the object it is freeing (the process's end frees all it holds), and
// the exit waits for that, so that none runs into the destructors of the
// tables it uses.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "memfabric/common/mf_log.h"
#include "memfabric/vexl/rmem/bmobj_free_standin.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_test_hooks.h"

namespace {

constexpr uint32_t BM_FLAG_BUSY = 0x10;

bool IsBusy(const BmInnerId *innerId)
{
    GvaAddr rootGva;
    memcpy(&rootGva, &innerId->root, sizeof(rootGva));
    const BmMetaZone *zone = BmMetaZoneOf(&rootGva);
    return zone != nullptr && (zone->head.flags & BM_FLAG_BUSY) != 0;
}

bool Exiting();

// Frees the listed objects, all of them or only those not busy; the number
// left as busy. A delayed destroy stops between objects once the process
// exits; false then.
bool FreeObjects(const char *name, const uint8_t *list, uint32_t count, bool all, bool delayed, uint32_t *busyOut)
{
    uint32_t busy = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (delayed && Exiting()) {
            return false;
        }
        BmInnerId id;
        memcpy(&id, list + static_cast<size_t>(i) * BM_INNER_ID_SIZE, sizeof(id));
        if (!all && IsBusy(&id)) {
            busy++;
            continue;
        }
        // Freed by its client since the destroy listed it: no failure.
        if (BmLiveIdContains(&id) == 0) {
            continue;
        }
        if (BmObj_Free(&id, 0) != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Delete failed, index(%u).", i);
        }
        MF_LOG_LIMIT(MF_LOG_INFO, "BmObj namespace(%s) free bmId(%u-%u)-%d / %d finish.", name, BmInnerIdNodeId(&id),
                     id.serial, static_cast<int>(i + 1), static_cast<int>(count));
        if (delayed) {
            BmObjNsDestroyFreedOne();
        }
    }
    if (busyOut != nullptr) {
        *busyOut = busy;
    }
    return true;
}

// The life of a namespace a destroy was started for.
struct DestroyJob {
    char name[BM_NS_NAME_LEN];
    uint64_t instance;
};

// Frees the objects of the job's life and older ones, also busy ones, and
// removes the namespace unless a later life took the name.
int FinishDestroy(const DestroyJob &job, bool delayed)
{
    uint8_t *list = nullptr;
    uint32_t count = 0;
    int ret = BmMetaNsCloseInstance(job.name, job.instance, &list, &count);
    if (ret != 0) {
        if (delayed) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj traverse namespace fail(%d).", ret);
        }
        return ret;
    }
    bool finished = FreeObjects(job.name, list, count, true, delayed, nullptr);
    free(list);
    if (!finished) {
        return BM_OK;
    }
    ret = BmMetaNsDestoryInstance(job.name, job.instance);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj destory namespace(%s) fail(%d).", job.name, ret);
    }
    return ret;
}

// The delayed destroys' threads, and the exit that ends them.
struct DelayedDestroys {
    std::mutex lock;
    std::condition_variable changed;
    uint32_t threads = 0;  // started and not yet ended
    bool exiting = false;
    pid_t owner = getpid();  // a forked child has none of the threads
};

// Never destroyed: its threads use it while the process exits.
DelayedDestroys &Delayed()
{
    static auto *delayed = new DelayedDestroys();
    return *delayed;
}

constexpr auto EXIT_WAIT_LIMIT = std::chrono::seconds(10);

// Waits out the delay; false when the process began to exit meanwhile.
bool WaitDelayUnlessExiting(uint32_t seconds)
{
    DelayedDestroys &delayed = Delayed();
    std::unique_lock<std::mutex> guard(delayed.lock);
    return !delayed.changed.wait_for(guard, std::chrono::seconds(seconds), [&delayed] { return delayed.exiting; });
}

bool Exiting()
{
    DelayedDestroys &delayed = Delayed();
    std::lock_guard<std::mutex> guard(delayed.lock);
    return delayed.exiting;
}

void ThreadEnded()
{
    DelayedDestroys &delayed = Delayed();
    {
        std::lock_guard<std::mutex> guard(delayed.lock);
        delayed.threads--;
    }
    delayed.changed.notify_all();
}

void EndDelayedDestroysAtExit()
{
    DelayedDestroys &delayed = Delayed();
    if (delayed.owner != getpid()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(delayed.lock);
        delayed.exiting = true;
    }
    delayed.changed.notify_all();
    // A destroy held back by a test goes on, to see the exit and end.
    BmObjHoldNsDestroysForTest(0);
    BmObjHoldNsDestroyFreesForTest(0);
    std::unique_lock<std::mutex> guard(delayed.lock);
    if (!delayed.changed.wait_for(guard, EXIT_WAIT_LIMIT, [&delayed] { return delayed.threads == 0; })) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj delayed namespace destroys still running at exit(%u).", delayed.threads);
    }
}

void *DelayedDestroy(void *arg)
{
    auto *job = static_cast<DestroyJob *>(arg);
    if (WaitDelayUnlessExiting(BmObjNsDestroyDelay())) {
        BmObjNsDestroyGate();
        if (!Exiting()) {
            (void)FinishDestroy(*job, true);
        }
    }
    free(job);
    BmObjCountNsDestroyDone();
    ThreadEnded();
    return nullptr;
}

int StartDelayedDestroy(const char *name, uint64_t instance)
{
    auto *job = static_cast<DestroyJob *>(calloc(1, sizeof(DestroyJob)));
    if (job == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj malloc failed.");
        return BM_ERR_FAIL;
    }
    size_t len = strnlen(name, BM_NS_NAME_LEN);
    if (len >= BM_NS_NAME_LEN) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj strcpy failed.");
        free(job);
        return BM_ERR_FAIL;
    }
    memcpy(job->name, name, len);
    job->instance = instance;
    // Registered once, at the first delayed destroy: it runs before the
    // destructors of everything made before it.
    static const bool exitHandled = atexit(EndDelayedDestroysAtExit) == 0;
    if (!exitHandled) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj register exit handler failed.");
    }
    {
        DelayedDestroys &delayed = Delayed();
        std::lock_guard<std::mutex> guard(delayed.lock);
        delayed.threads++;
    }
    pthread_attr_t attr;
    pthread_t thread;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (rc == 0) {
            rc = pthread_create(&thread, &attr, DelayedDestroy, job);
        }
        (void)pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj thread create failed.");
        free(job);
        ThreadEnded();
        return BM_ERR_FAIL;
    }
    return BM_OK;
}

// When checked, the namespace check is made under the lock the destroy
// starts under, so it is the checked namespace that goes.
int DestroyNs(const char *name, bool check, const uint8_t *token)
{
    // A checked destroy of a bad name fails the check, as the check alone did.
    if (!check && (name == nullptr || strnlen(name, BM_NS_NAME_LEN) >= BM_NS_NAME_LEN)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj namespace invalid param.");
        return BM_ERR_PARAM;
    }
    DestroyJob job{};
    uint8_t *list = nullptr;
    uint32_t count = 0;
    // What its client freed just before is gone first, not freed twice.
    BmObj_WaitLocalFrees();
    int ret = BmMetaNsBeginDestroy(name, check ? 1 : 0, token, &job.instance, &list, &count);
    if (ret != 0) {
        return ret;
    }
    memcpy(job.name, name, strnlen(name, BM_NS_NAME_LEN));
    uint32_t busy = 0;
    (void)FreeObjects(name, list, count, false, false, &busy);
    free(list);
    if (busy != 0) {
        return StartDelayedDestroy(name, job.instance);
    }
    return FinishDestroy(job, false) != 0 ? BM_ERR_NS_NOT_FOUND : BM_OK;
}

}  // namespace

extern "C" int BmObj_DestroyNS(const char *name)
{
    return DestroyNs(name, false, nullptr);
}

extern "C" int BmObj_DestroyNSChecked(const char *name, const uint8_t *token)
{
    return DestroyNs(name, true, token);
}

extern "C" int BmObj_DestoryNSSec(const char *name, const uint8_t *token)
{
    int ret = DestroyNs(name, BmObjGetMultiUserSecSwitch() != 0, token);
    if (ret == BM_ERR_SEC) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm destory ns Msg process: multi user security check failed, ns(%s).",
                     name != nullptr ? name : "");
        return ret;
    }
    if (ret != 0) {
        // Reported to the caller: a failed destruction is not a success.
        MF_LOG_LIMIT(MF_LOG_ERROR, "diagnose bm delete NS failed(%d).", ret);
    }
    return ret;
}
