/* The requester's side of allocation (200) and free (201) on another node:
 * a wait record per call, and the completions the transport runs on its own
 * threads. A completion touches nothing after it posts the semaphore; a send
 * that failed runs no completion. */
#ifndef GVA_REMOTE_H
#define GVA_REMOTE_H

#include <semaphore.h>
#include <stdint.h>

#include "memfabric/gtm/spa/gva/gva.h"
#include "memfabric/platform/communication/trans_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GVA_MSG_MALLOC 200U
#define GVA_MSG_FREE 201U
#define GVA_MSG_MODULE 2U
#define GVA_MSG_BODY_LEN 16U

typedef struct {
    int32_t result; /* -1 until the completion stores the answer */
    sem_t sem;
    GvaAddr *out; /* malloc only */
} GvaWaitRecord;

/* A new record (result -1), or null with its message. */
GvaWaitRecord *GvaWaitRecordNew(GvaAddr *out);
/* Waits, retrying after signals, until the completion posted; the result. */
int32_t GvaWaitRecordWait(GvaWaitRecord *record);
void GvaWaitRecordFree(GvaWaitRecord *record);

/* Completions: (wait record, result, response data, its length). */
void GvaMallocRemoteHandleCb(void *arg, int32_t result, const void *data, uint32_t length);
void GvaFreeRemoteHandleCb(void *arg, int32_t result, const void *data, uint32_t length);

/* The calls for another node: message 200 or 201, then a wait for its
 * completion; the answer's result, or the send's code. */
int GvaMallocRemote(const GvaAllocReq *req, GvaAddr *out);
int GvaFreeRemote(const GvaAddr *addr);

/* The owner's rows of 200 and 201. */
int GvaMallocMsgReqPreHandle(MfMsgData *req);
int GvaMallocMsgReqHandle(MfMsgData *req, MfMsgData *rsp);
void GvaReqCommonHandleFree(MfMsgData *rsp);
int GvaFreeMsgReqPreHandle(MfMsgData *req);
int GvaFreeMsgReqHandle(MfMsgData *req, MfMsgData *rsp);

/* The "gva" row: registers both rows; its exit has nothing to stop. */
int GVA_init(void);
void GVA_Exit(void);

#ifdef __cplusplus
}
#endif

#endif
