// The remote call pattern shared by allocation, free, gather and swap-in.
#include "memfabric/vexl/rmem/bmobj_remote.h"

#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>

#include "chkmem.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/platform/communication/trans_msg.h"

namespace {

// One record exists per call. It holds the result written by the callback, the semaphore the
// caller waits on, and the caller's reply function and context.
struct ReplyRecord {
    int32_t result;
    sem_t sem;
    BmRemoteReplyFunc reply;
    void *ctx;
};

void BmMsgCallBack(void *arg, int32_t status, void *data, uint32_t len)
{
    auto *record = static_cast<ReplyRecord *>(arg);
    if (record == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm RW call back failed(%d), ctx is null.", status);
        return;
    }
    // With a reply function, its return value becomes the call's result. Without one, the
    // transport status is the result, so any nonzero status fails the call.
    record->result = record->reply != nullptr ? record->reply(record->ctx, status, data, len) : status;
    // The caller frees the record as soon as it is posted.
    if (sem_post(&record->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf up lwtSem failed(%d).", errno);
    }
}

}  // namespace

extern "C" int BmRemoteCall(uint32_t dstNid, uint32_t opCode, const void *body, uint32_t bodyLen,
                            BmRemoteReplyFunc reply, void *ctx, const BmRemoteTexts *texts)
{
    uint32_t localNid = ClusterMetaGetLocalNodeId();
    // UINT32_MAX is taken to mean no local node id. The call then fails with -79996 before
    // anything is allocated.
    if (localNid == UINT32_MAX) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj get local nid failed.");
        return -79996;
    }
    auto *record = static_cast<ReplyRecord *>(calloc(1, sizeof(ReplyRecord)));
    // Head and body share one zeroed block. The body is copied to the bytes right after the
    // MF_MSG_HEAD_LEN-byte header.
    auto *msg = static_cast<MfMsgHead *>(calloc(1, MF_MSG_HEAD_LEN + bodyLen));
    if (record == nullptr || msg == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s", texts->memText);
        free(record);
        free(msg);
        return -9997;
    }
    // The result stays -1 until the callback writes it.
    record->result = -1;
    record->reply = reply;
    record->ctx = ctx;
    int ret = sem_init(&record->sem, 0, 0);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf init sem fail, ret(%d).", ret);
    }
    msg->srcNid = localNid;
    msg->dstNid = dstNid;
    msg->opCode = opCode;
    msg->dataLen = bodyLen;
    // The callback and its record travel in the header as 64-bit integers. BmMsgCallBack receives
    // the record back as its arg.
    msg->cbFunc = reinterpret_cast<uint64_t>(BmMsgCallBack);
    msg->cbArg = reinterpret_cast<uint64_t>(record);
    if (bodyLen != 0) {
        (void)memcpy_s(reinterpret_cast<char *>(msg) + MF_MSG_HEAD_LEN, bodyLen, body, bodyLen);
    }
    ret = MF_SendMsg(msg);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm send msg failed(%d).", ret);
    } else {
        // A wait cut short by a signal is retried, so the record is not read or freed before the
        // callback posts.
        while (sem_wait(&record->sem) != 0 && errno == EINTR) {
        }
        ret = record->result;
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, texts->failText, ret, static_cast<unsigned long long>(msg->msgId));
        }
    }
    if (sem_destroy(&record->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf destory lwtSem failed(%d).", errno);
    }
    free(record);
    free(msg);
    return ret;
}
