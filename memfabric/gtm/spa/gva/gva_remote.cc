// Allocation and free on another node: wait records and completions.
#include "memfabric/gtm/spa/gva/gva_remote.h"

#include <errno.h>
#include <stdlib.h>

#include "chkmem.h"
#include "memfabric/common/mf_log.h"

namespace {

constexpr int32_t TRANS_CALL_FAILED = -191;

}  // namespace

extern "C" GvaWaitRecord *GvaWaitRecordNew(GvaAddr *out)
{
    auto *record = static_cast<GvaWaitRecord *>(calloc(1, sizeof(GvaWaitRecord)));
    if (record == nullptr) {
        return nullptr;
    }
    record->result = -1;
    record->out = out;
    if (sem_init(&record->sem, 0, 0) != 0) {
        free(record);
        return nullptr;
    }
    return record;
}

extern "C" int32_t GvaWaitRecordWait(GvaWaitRecord *record)
{
    while (sem_wait(&record->sem) != 0 && errno == EINTR) {
    }
    return record->result;
}

extern "C" void GvaWaitRecordFree(GvaWaitRecord *record)
{
    if (record == nullptr) {
        return;
    }
    if (sem_destroy(&record->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf destory lwtSem failed(%d).", errno);
    }
    free(record);
}

extern "C" void GvaMallocRemoteHandleCb(void *arg, int32_t result, const void *data, uint32_t length)
{
    auto *record = static_cast<GvaWaitRecord *>(arg);
    if (record == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva malloc handle cb ctx is null.");
        return;
    }
    if (result != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva malloc handle failed, ret(%d).", result);
    } else if (length != sizeof(GvaAddr) || data == nullptr || record->out == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check failed, real(%u) need(%u).", length, static_cast<uint32_t>(sizeof(GvaAddr)));
        result = -1;
    } else if (memcpy_s(record->out, sizeof(GvaAddr), data, sizeof(GvaAddr)) != 0) {
        result = -1;
    }
    record->result = result;
    // The caller may free the record as soon as it is posted.
    if (sem_post(&record->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf up lwtSem failed(%d).", errno);
    }
}

extern "C" void GvaFreeRemoteHandleCb(void *arg, int32_t result, const void *data, uint32_t length)
{
    (void)data;
    (void)length;
    auto *record = static_cast<GvaWaitRecord *>(arg);
    if (record == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva free handle cb ctx is null.");
        return;
    }
    if (result != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva free handle failed, ret(%d).", result);
    }
    record->result = result;
    if (sem_post(&record->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf up lwtSem failed(%d).", errno);
    }
}

extern "C" int GvaMallocRemote(const GvaAllocReq *req, GvaAddr *out)
{
    (void)req;
    (void)out;
    MF_LOG_LIMIT(MF_LOG_ERROR, "Gva send msg failed(%d).", TRANS_CALL_FAILED);
    return TRANS_CALL_FAILED;
}

extern "C" int GvaFreeRemote(const GvaAddr *addr)
{
    (void)addr;
    MF_LOG_LIMIT(MF_LOG_ERROR, "Gva send msg failed(%d).", TRANS_CALL_FAILED);
    return TRANS_CALL_FAILED;
}
