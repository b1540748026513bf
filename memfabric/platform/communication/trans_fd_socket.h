/* The descriptor socket: co-located client processes connect to the abstract
 * unix socket "/fd.socket" and receive the table of the node's media
 * descriptors with the descriptors themselves (SCM_RIGHTS), so that they map
 * objects on their own. Only processes of the daemon's primary group get
 * anything; the others read end of file. Such a process can map the whole
 * pool, every namespace's objects included: each hand-out is written to the
 * audit log with the peer's pid, uid and gid. The socket and its accept
 * thread start once per process and stay. */
#ifndef TRANS_FD_SOCKET_H
#define TRANS_FD_SOCKET_H

#include <stdint.h>

#include "memfabric/gtm/spa/lva/lva_media.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the socket once; a later call returns 0 and does nothing. 0, -1 or
 * the thread-creation error. */
int MF_FdStartSocket(void);
/* Creates, binds and listens the socket and starts acceptThread on it. */
int TransFdStartSocket(void *(*acceptThread)(void *));

void *FdAcceptThread(void *listeningSocket);
/* 1 when the connected peer has the listener's group id; a credential that
 * cannot be read counts as another group. */
int FdIsInOneGroup(int listeningSocket, int connection);
int FdSendFdTable(int connection);
/* One accepted connection: the table for a peer of the listener's group,
 * with the audit record "[pid P uid U gid G][get pool descriptors][MF][OK]"
 * ("ERR" when the send failed); nothing for another group, whose refusal is
 * the same record with "ERR" and a warning line. */
void FdServeConnection(int listeningSocket, int connection);
int FdSendFdTableInner(int connection, const LvaMediaFdTable *table);
/* Sends length bytes; 0 or -1. */
int SendIoBuff(int sock, const void *buffer, uint32_t length);
/* Sends the filler message with the descriptors as SCM_RIGHTS control data
 * (none for 0 bytes); at most 4080 descriptor bytes. 0 or -1. */
int SendCtlBuff(int sock, const int *fds, uint32_t bytes);

#ifdef __cplusplus
}
#endif

#endif
