/* The message side of the transport: message ids, sending requests, and
 * receiving, processing and answering them on the "MfRpc" pool. */
#ifndef TRANS_MSG_INTERNAL_H
#define TRANS_MSG_INTERNAL_H

#include <stdint.h>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"
#include "memfabric/platform/communication/trans_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Resets the message counter and registers the receive routine for modules
 * 0 to 7; 0 or -1. */
int TransMsgInit(void);
/* Source, target, low 16 bits of the seconds clock and of the incremented
 * counter. */
uint64_t TransMsgMakeId(uint32_t srcNid, uint32_t dstNid);
int TransMsgSendReqMsg(MfMsgHead *msg);
/* -194 when nid is not online, -193 when the local link is down (one shared
 * rate-limited warning), else 0. */
int TransCheckNodeState(uint32_t nid);
void TransMsgRecvCb(RyxRpcServerCtx ctx, void *data, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif
