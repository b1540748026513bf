// libzkglue: the one way a process reaches ZooKeeper.
//
// The library binds the ZooKeeper C client (libzookeeper_mt.so) and Cyrus SASL
// (libsasl2.so) at run time from a directory its caller names, opens the
// process's single session and hands it out. The daemon, every client library
// and the memory fabric link this shared library, so there is exactly one copy
// of the state below per process.
//
// Include this header before (or instead of) <zookeeper/zookeeper.h>: it asks
// that header for the SASL parameter record.
#pragma once

#if defined(ZOOKEEPER_H_) && !defined(HAVE_CYRUS_SASL_H)
#error "include zookeeper/zkglue.h before <zookeeper/zookeeper.h>"
#endif
#ifndef HAVE_CYRUS_SASL_H
#define HAVE_CYRUS_SASL_H 1
#endif
#ifndef THREADED
#define THREADED 1
#endif

#include <stdbool.h>
#include <stdint.h>

#include <sasl/sasl.h>
#include <zookeeper/zookeeper.h>

#define ZKGLUE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Client function types, as the client declares them. The TLS entry point is
// declared here because Debian's header shows it only together with a socket
// record of another layout.
typedef zhandle_t *(*ZkInitFn)(const char *host, watcher_fn fn, int recvTimeout, const clientid_t *clientid,
                               void *context, int flags, log_callback_fn logCallback);
typedef zhandle_t *(*ZkInitSaslFn)(const char *host, watcher_fn fn, int recvTimeout, const clientid_t *clientid,
                                   void *context, int flags, log_callback_fn logCallback,
                                   zoo_sasl_params_t *saslParams);
typedef zhandle_t *(*ZkInitSslFn)(const char *host, const char *cert, watcher_fn fn, int recvTimeout,
                                  const clientid_t *clientid, void *context, int flags);
typedef int (*ZkCloseFn)(zhandle_t *zh);
typedef int (*ZooRecvTimeoutFn)(zhandle_t *zh);
typedef void (*ZooSetDebugLevelFn)(ZooLogLevel level);
typedef int (*ZooCreateFn)(zhandle_t *zh, const char *path, const char *value, int valueLen,
                           const struct ACL_vector *acl, int mode, char *pathBuffer, int pathBufferLen);
typedef int (*ZooDeleteFn)(zhandle_t *zh, const char *path, int version);
typedef int (*ZooExistsFn)(zhandle_t *zh, const char *path, int watch, struct Stat *stat);
typedef int (*ZooWexistsFn)(zhandle_t *zh, const char *path, watcher_fn watcher, void *watcherCtx, struct Stat *stat);
typedef int (*ZooGetFn)(zhandle_t *zh, const char *path, int watch, char *buffer, int *bufferLen, struct Stat *stat);
typedef int (*ZooWgetFn)(zhandle_t *zh, const char *path, watcher_fn watcher, void *watcherCtx, char *buffer,
                         int *bufferLen, struct Stat *stat);
typedef int (*ZooSetFn)(zhandle_t *zh, const char *path, const char *buffer, int bufferLen, int version);
typedef int (*ZooGetChildrenFn)(zhandle_t *zh, const char *path, int watch, struct String_vector *strings);
typedef int (*ZooWgetChildrenFn)(zhandle_t *zh, const char *path, watcher_fn watcher, void *watcherCtx,
                                 struct String_vector *strings);
typedef int (*DeallocateStringVectorFn)(struct String_vector *v);
typedef int (*ZooAcreateFn)(zhandle_t *zh, const char *path, const char *value, int valueLen,
                            const struct ACL_vector *acl, int mode, string_completion_t completion, const void *data);
typedef int (*ZooAdeleteFn)(zhandle_t *zh, const char *path, int version, void_completion_t completion,
                            const void *data);
typedef int (*ZooAexistsFn)(zhandle_t *zh, const char *path, int watch, stat_completion_t completion, const void *data);
typedef int (*ZooAgetFn)(zhandle_t *zh, const char *path, int watch, data_completion_t completion, const void *data);
typedef int (*ZooAsetFn)(zhandle_t *zh, const char *path, const char *buffer, int bufferLen, int version,
                         stat_completion_t completion, const void *data);
typedef int (*ZooAgetChildrenFn)(zhandle_t *zh, const char *path, int watch, strings_completion_t completion,
                                 const void *data);
typedef int (*SaslClientInitFn)(const sasl_callback_t *callbacks);
typedef int (*SaslSetPathFn)(int pathType, char *path);

// ---------------------------------------------------------------------------
// Process-wide binding state. Written only by the binding and close functions
// (one set-up thread at a time); every pointer is stored and loaded
// atomically, so wrappers on any thread see a whole pointer or null.
ZKGLUE_API extern void *g_handleZkMt;  // loaded client library, null until loaded
ZKGLUE_API extern ZkInitFn g_dlZookeeperInit;
ZKGLUE_API extern ZkInitSaslFn g_dlZookeeperInitSasl;
ZKGLUE_API extern ZkInitSslFn g_dlZookeeperInitSsl;
ZKGLUE_API extern ZkCloseFn g_dlZookeeperClose;
ZKGLUE_API extern ZooRecvTimeoutFn g_dlZooRecvTimeout;
ZKGLUE_API extern ZooSetDebugLevelFn g_dlZooSetDebugLevel;
ZKGLUE_API extern ZooCreateFn g_dlZooCreate;
ZKGLUE_API extern ZooDeleteFn g_dlZooDelete;
ZKGLUE_API extern ZooExistsFn g_dlZooExists;
ZKGLUE_API extern ZooWexistsFn g_dlZooWexists;
ZKGLUE_API extern ZooGetFn g_dlZooGet;
ZKGLUE_API extern ZooWgetFn g_dlZooWget;
ZKGLUE_API extern ZooSetFn g_dlZooSet;
ZKGLUE_API extern ZooGetChildrenFn g_dlZooGetChildren;
ZKGLUE_API extern ZooWgetChildrenFn g_dlZooWgetChildren;
ZKGLUE_API extern DeallocateStringVectorFn g_dlDeallocateStringVector;
ZKGLUE_API extern ZooAcreateFn g_dlZooAcreate;
ZKGLUE_API extern ZooAdeleteFn g_dlZooAdelete;
ZKGLUE_API extern ZooAexistsFn g_dlZooAexists;
ZKGLUE_API extern ZooAgetFn g_dlZooAget;
ZKGLUE_API extern ZooAsetFn g_dlZooAset;
ZKGLUE_API extern ZooAgetChildrenFn g_dlZooAgetChildren;
ZKGLUE_API extern void *g_handleSasl;  // loaded SASL library
ZKGLUE_API extern SaslClientInitFn g_dlSaslClientInit;
ZKGLUE_API extern SaslSetPathFn g_dlSaslSetPath;
ZKGLUE_API extern char *g_errorSasl;        // last SASL lookup error (the loader's text)
ZKGLUE_API extern char g_printSaslStr[64];  // message buffer of SaslErrorLoadPrint

// The client's public constants, so that callers compiled against the client
// header resolve them here without linking the client. Debian's header lacks
// the TLS connecting state.
ZKGLUE_API extern const int ZOO_SSL_CONNECTING_STATE;

// ---------------------------------------------------------------------------
// Client binding. Results: 0 success, -1 failure (logged).

// Resolves "<libPath>/libzookeeper_mt.so" into `resolved` (>= 4096 bytes).
ZKGLUE_API int GetZkMtSoPath(char *resolved, const char *libPath);
// Loads the client once per process (RTLD_LAZY | RTLD_GLOBAL) and binds its
// 20 functions, 22 when `secure`; every call binds anew.
ZKGLUE_API int ZkMtDlInitialize(bool secure, const char *libPath);
ZKGLUE_API int ZkInitAndAsyncApiInit(void);
ZKGLUE_API int ZkSyncApiInit(void);
// Logs the lookup failure at error level; always -1.
ZKGLUE_API int ZkErrorLoadPrint(const char *funcName, const char *error);
// Clears every client pointer, then unloads the client. Refused (-1) while a
// session handle is set: the client's threads run that session's code.
ZKGLUE_API int ZkMtDlClose(void);

// SASL binding.
ZKGLUE_API int SaslDlInitialize(const char *libFile);
ZKGLUE_API int DoDlSaslClientInit(const sasl_callback_t *callbacks);
ZKGLUE_API int DoDlSaslSetPath(int pathType, const char *dir);
ZKGLUE_API int SaslErrorLoadPrint(const char *funcName, const char *error);
ZKGLUE_API int SaslDlClose(void);

// Wrappers: forward to the bound client function unchanged; while it is not
// bound they return null (the init functions) or -1, and log nothing. Safe on
// any thread.
ZKGLUE_API zhandle_t *DoDlZookeeperInit(const char *host, watcher_fn fn, int recvTimeout, const clientid_t *clientid,
                                        void *context, int flags, log_callback_fn logCallback);
ZKGLUE_API zhandle_t *DoDlZookeeperInitSasl(const char *host, watcher_fn fn, int recvTimeout,
                                            const clientid_t *clientid, void *context, int flags,
                                            log_callback_fn logCallback, zoo_sasl_params_t *saslParams);
ZKGLUE_API zhandle_t *DoDlZookeeperInitSsl(const char *host, const char *cert, watcher_fn fn, int recvTimeout,
                                           const clientid_t *clientid, void *context, int flags);
ZKGLUE_API int DoDlZookeeperClose(zhandle_t *zh);
ZKGLUE_API int DoDlZoRecvTimeout(zhandle_t *zh);
ZKGLUE_API int DoDlZooSetDebugLevel(int level);  // 0 when bound
ZKGLUE_API int DoDlZooCreate(zhandle_t *zh, const char *path, const char *value, int valueLen,
                             const struct ACL_vector *acl, int mode, char *pathBuffer, int pathBufferLen);
ZKGLUE_API int DoDlZooDelete(zhandle_t *zh, const char *path, int version);
ZKGLUE_API int DoDlZooExists(zhandle_t *zh, const char *path, int watch, struct Stat *stat);
ZKGLUE_API int DoDlZooWexists(zhandle_t *zh, const char *path, watcher_fn watcher, void *watcherCtx, struct Stat *stat);
ZKGLUE_API int DoDlZooGet(zhandle_t *zh, const char *path, int watch, char *buffer, int *bufferLen, struct Stat *stat);
ZKGLUE_API int DoDlZooWget(zhandle_t *zh, const char *path, watcher_fn watcher, void *watcherCtx, char *buffer,
                           int *bufferLen, struct Stat *stat);
ZKGLUE_API int DoDlZooSet(zhandle_t *zh, const char *path, const char *buffer, int bufferLen, int version);
ZKGLUE_API int DoDlZooGetChildren(zhandle_t *zh, const char *path, int watch, struct String_vector *strings);
ZKGLUE_API int DoDlZooWgetChildren(zhandle_t *zh, const char *path, watcher_fn watcher, void *watcherCtx,
                                   struct String_vector *strings);
ZKGLUE_API int DoDlDeallocateStringVector(struct String_vector *v);

// ---------------------------------------------------------------------------
// Session. The parameter records are borrowed for the call of
// RyxZookeeperInit; the caller owns them and their texts.
typedef struct {
    const char *principleName;      // SASL service of the server's principal
    const char *principleHostname;  // SASL host of the server's principal
    const char *strategy;           // SASL mechanism list
    const char *cert;               // "false" or "ca,cert,key,encrypted password"
    bool enable;                    // security switch
    const char *clientPrinciple;    // Kerberos principal of this client
    const char *clientKeytab;       // its keytab file
} AuthParamsStuc;

typedef struct {
    const char *ksfPrimaryPath;
    const char *ksfStandbyPath;
    const char *ksfBackupPath;
    int32_t connectTimeout;  // seconds to wait for the connected state
    bool isKeytabEncrypt;
} RyxZkConfParams;

// Opens the process's session, or adopts the one that exists, and waits until
// it is connected. 0 on success, -1 on every failure (one error line). Not
// run on two threads at once.
ZKGLUE_API int RyxZookeeperInit(const char *hosts, int recvTimeout, AuthParamsStuc *authParams,
                                RyxZkConfParams *confParams, const char *libPath);
// The session handle, or null (logged and audited) when there is none.
ZKGLUE_API zhandle_t *RyxGetZkHandle(void);
// Forgets the handle without closing it; the caller closes it.
ZKGLUE_API void RyxRemoveZkHandle(void);
// The client's latest log line: a copy owned by the calling thread, valid
// until that thread's next call.
ZKGLUE_API const char *RyxZookeeperGetLastMessage(void);
ZKGLUE_API void RyxZookeeperLogCallBack(const char *message);
ZKGLUE_API void RyxZookeeperInitWatch(zhandle_t *zh, int type, int state, const char *path, void *context);
ZKGLUE_API bool ParaCheckAndInit(AuthParamsStuc *authParams, RyxZkConfParams *confParams,
                                 zoo_sasl_params_t *saslParams);
ZKGLUE_API void AuthParamsSet(zoo_sasl_params_t *saslParams, AuthParamsStuc *authParams);
// True for "false" or four comma-separated parts whose first three name
// readable files.
ZKGLUE_API bool CertAccess(const char *cert);
ZKGLUE_API int ZkglueVersion(void);

#ifdef __cplusplus
}
#endif
