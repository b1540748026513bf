/* The remote call of the object service: one node message of module 3 to
 * another node, the calling thread blocked on a semaphore until the reply's
 * completion ran (the transport runs it once, with -195 or -191 when the
 * transfer fails or times out). */
#ifndef BMOBJ_REMOTE_H
#define BMOBJ_REMOTE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BM_MSG_MODULE 3U
#define BM_MSG_ALLOC 300U
#define BM_MSG_FREE 301U
#define BM_MSG_FREE_ARRAY 302U

/* Checks a nonzero-status-free reply and takes its data; the call's result.
 * Runs on a transport thread. */
typedef int32_t (*BmRemoteReplyFunc)(void *ctx, int32_t status, const void *data, uint32_t len);

typedef struct {
    const char *memText;  /* logged when the records cannot be had (-9997) */
    const char *failText; /* "...ret(%d), req(%llu)." for a failed reply */
} BmRemoteTexts;

/* Sends opCode with body to dstNid and waits for the reply. Without reply a
 * nonzero status is the result. -9997 without memory, -79996 without a local
 * node id, the send's code (logged "Bm send msg failed(%d)."), or the
 * reply's result. */
int BmRemoteCall(uint32_t dstNid, uint32_t opCode, const void *body, uint32_t bodyLen, BmRemoteReplyFunc reply,
                 void *ctx, const BmRemoteTexts *texts);

#ifdef __cplusplus
}
#endif

#endif
