/* The transport's side of cluster membership: the node's own memory-region
 * list, peers joining and leaving, and the reconnect after the ZooKeeper
 * session was replaced. */
#ifndef TRANS_LINK_H
#define TRANS_LINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the node's memory-region list anew and copies it into buffer;
 * 0, or -1 when it does not fit into bufSize. */
int TransLinkGetLocalMr(char *buffer, uint32_t *len, uint32_t bufSize);
/* A peer joined or published a new region list: connects or reconnects it
 * and caches its regions; 0 or -1. */
int TransUcxLinkAddNodeEvent(uint32_t nid, const char *ip, uint32_t port, const char *mrList, uint32_t mrLen);
/* A peer left: drops its cached regions; its clients stay. 0 or -1. */
int TransUcxLinkDelNodeEvent(uint32_t nid);
/* Reconnects every existing client of every peer; 0 or -1 at the first
 * failure. */
int MF_ReConnectLink(void);

#ifdef __cplusplus
}
#endif

#endif
