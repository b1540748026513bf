// Destroying a namespace: its objects are freed, unless one is busy (bit
// 0x10 of its allocation flags); then a detached thread frees them all and
// removes the namespace after a delay. A destroy keeps to the life of the
// namespace it was started for (bmobj_ns.h).
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

// Frees the listed objects, all of them or only those not busy; the number
// left as busy.
uint32_t FreeObjects(const char *name, const uint8_t *list, uint32_t count, bool all)
{
    uint32_t busy = 0;
    for (uint32_t i = 0; i < count; ++i) {
        BmInnerId id;
        memcpy(&id, list + static_cast<size_t>(i) * BM_INNER_ID_SIZE, sizeof(id));
        if (!all && IsBusy(&id)) {
            busy++;
            continue;
        }
        if (BmObj_Free(&id, 0) != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Delete failed, index(%u).", i);
        }
        MF_LOG_LIMIT(MF_LOG_INFO, "BmObj namespace(%s) free bmId(%u-%u)-%d / %d finish.", name, BmInnerIdNodeId(&id),
                     id.serial, static_cast<int>(i + 1), static_cast<int>(count));
    }
    return busy;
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
    (void)FreeObjects(job.name, list, count, true);
    free(list);
    ret = BmMetaNsDestoryInstance(job.name, job.instance);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj destory namespace(%s) fail(%d).", job.name, ret);
    }
    return ret;
}

void *DelayedDestroy(void *arg)
{
    auto *job = static_cast<DestroyJob *>(arg);
    uint32_t left = BmObjNsDestroyDelay();
    while (left > 0) {
        left = sleep(left);
    }
    BmObjNsDestroyGate();
    (void)FinishDestroy(*job, true);
    free(job);
    BmObjCountNsDestroyDone();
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
    int ret = BmMetaNsBeginDestroy(name, check ? 1 : 0, token, &job.instance, &list, &count);
    if (ret != 0) {
        return ret;
    }
    memcpy(job.name, name, strnlen(name, BM_NS_NAME_LEN));
    uint32_t busy = FreeObjects(name, list, count, false);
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
