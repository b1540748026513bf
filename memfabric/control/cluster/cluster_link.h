/* The link layer of the "cluster" module: the local link state that every
 * node send checks, the heart beat (opcode 602 of module 6), the ring probe
 * with its two drivers, and the forwarders to the transport. */
#ifndef CLUSTER_LINK_H
#define CLUSTER_LINK_H

#include <stdint.h>

#include "memfabric/common/mf_export.h"
#include "memfabric/platform/communication/trans_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { CLUSTER_LINK_UP = 1, CLUSTER_LINK_DOWN = 2 };
#define CLUSTER_MSG_MODULE 6U
#define CLUSTER_HEART_OPCODE 602U

/* Resets the state and registers the heart-beat row; 0 or the registration's
 * result. */
int ClusterUcxLinkInit(void);
int ClusterLinkHeartReqHandle(MfMsgData *req, MfMsgData *rsp);
/* 0 while the local link state is up, else -1. Lock-free. */
int ClusterLinkDetectState(void);
void ClusterLinkUpdateState(uint32_t state);
/* 1 when a detection runs already, else 0. */
MF_API int ClusterLinkStartDetect(void);
/* 0, or -1 when the thread cannot start. */
MF_API int ClusterUcxLinkStartMonitor(void);

int ClusterUcxLinkGetLocalMr(char *buffer, uint32_t *len, uint32_t bufSize);
int ClusterUcxLinkEventAddNode(uint32_t nid, const char *ip, uint32_t port, const char *mrList, uint32_t mrLen);
int ClusterUcxLinkEventDelNode(uint32_t nid);

/* The "cluster" row: ClusterUcxLinkInit, then ClusterMetaInit; and its exit. */
int ClusterFormInit(void);
void ClusterFormExit(void);

#ifdef __cplusplus
}
#endif

#endif
