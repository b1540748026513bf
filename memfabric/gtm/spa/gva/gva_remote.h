/* The requester's side of allocation (200) and free (201) on another node:
 * a wait record per call, and the completions the transport runs on its own
 * threads. A completion touches nothing after it posts the semaphore; a send
 * that failed runs no completion. */
#ifndef GVA_REMOTE_H
#define GVA_REMOTE_H

#include <semaphore.h>
#include <stdint.h>

#include "memfabric/gtm/spa/gva/gva.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GVA_MSG_MALLOC 200U
#define GVA_MSG_FREE 201U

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

/* The calls for another node. Without the node transport in this build they
 * send nothing and fail with -191. */
int GvaMallocRemote(const GvaAllocReq *req, GvaAddr *out);
int GvaFreeRemote(const GvaAddr *addr);

#ifdef __cplusplus
}
#endif

#endif
