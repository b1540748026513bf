// Destroying a namespace: its objects are freed, unless one is busy (bit
// 0x10 of its allocation flags); then a detached thread frees them all and
// removes the namespace after a delay.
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

void *DelayedDestroy(void *arg)
{
    char *name = static_cast<char *>(arg);
    uint32_t left = BmObjNsDestroyDelay();
    while (left > 0) {
        left = sleep(left);
    }
    uint8_t *list = nullptr;
    uint32_t count = 0;
    int ret = BmMetaNsTraverseItem(name, &list, &count);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj traverse namespace fail(%d).", ret);
        free(name);
        return nullptr;
    }
    (void)FreeObjects(name, list, count, true);
    free(list);
    ret = BmMetaNsDestory(name);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj destory namespace(%s) fail(%d).", name, ret);
    }
    free(name);
    return nullptr;
}

int StartDelayedDestroy(const char *name)
{
    auto *copy = static_cast<char *>(calloc(1, BM_NS_NAME_LEN));
    if (copy == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj malloc failed.");
        return BM_ERR_FAIL;
    }
    size_t len = strnlen(name, BM_NS_NAME_LEN);
    if (len >= BM_NS_NAME_LEN) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj strcpy failed.");
        free(copy);
        return BM_ERR_FAIL;
    }
    memcpy(copy, name, len);
    pthread_attr_t attr;
    pthread_t thread;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (rc == 0) {
            rc = pthread_create(&thread, &attr, DelayedDestroy, copy);
        }
        (void)pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj thread create failed.");
        free(copy);
        return BM_ERR_FAIL;
    }
    return BM_OK;
}

}  // namespace

extern "C" int BmObj_DestroyNS(const char *name)
{
    if (name == nullptr || strnlen(name, BM_NS_NAME_LEN) >= BM_NS_NAME_LEN) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj namespace invalid param.");
        return BM_ERR_PARAM;
    }
    uint8_t *list = nullptr;
    uint32_t count = 0;
    int ret = BmMetaNsTraverseItem(name, &list, &count);
    if (ret != 0) {
        return ret;
    }
    uint32_t busy = FreeObjects(name, list, count, false);
    free(list);
    if (busy != 0) {
        return StartDelayedDestroy(name);
    }
    ret = BmMetaNsDestory(name);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj destory namespace(%s) fail(%d).", name, ret);
        return BM_ERR_NS_NOT_FOUND;
    }
    return BM_OK;
}

extern "C" int BmObj_DestoryNSSec(const char *name, const uint8_t *token)
{
    if (BmObjGetMultiUserSecSwitch() != 0 && BmObjMultiUserSecCheck(name, token) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm destory ns Msg process: multi user security check failed, ns(%s).",
                     name != nullptr ? name : "");
        return BM_ERR_SEC;
    }
    int ret = BmObj_DestroyNS(name);
    if (ret != 0) {
        // Reported to the caller: a failed destruction is not a success.
        MF_LOG_LIMIT(MF_LOG_ERROR, "diagnose bm delete NS failed(%d).", ret);
    }
    return ret;
}
