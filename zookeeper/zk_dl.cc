// Run-time binding of the ZooKeeper C client and the wrappers over it.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "chkmem.h"
#include "common/util/dl_symbols.h"
#include "common/util/log_line.h"
#include "zookeeper/zk_internal.h"
#include "zookeeper/zk_session_state.h"
#include "zookeeper/zkglue.h"

using ryx::common::BindDlSymbols;
using ryx::common::DlSymbol;
using ryx::zk::LoadBound;
using ryx::zk::StoreBound;

extern "C" {
// Handle of the loaded client. ZkMtDlInitialize stores it under gBindLock and ZkMtDlClose clears
// it before dlclose; it is accessed only through LoadBound and StoreBound.
ZKGLUE_API void *g_handleZkMt = nullptr;
// Bound client entry points. Each is null until its group binds it and null again after
// ZkMtDlClose; while it is null, its wrapper returns null or -1.
ZKGLUE_API ZkInitFn g_dlZookeeperInit = nullptr;
ZKGLUE_API ZkInitSaslFn g_dlZookeeperInitSasl = nullptr;
ZKGLUE_API ZkInitSslFn g_dlZookeeperInitSsl = nullptr;
ZKGLUE_API ZkCloseFn g_dlZookeeperClose = nullptr;
ZKGLUE_API ZooRecvTimeoutFn g_dlZooRecvTimeout = nullptr;
ZKGLUE_API ZooSetDebugLevelFn g_dlZooSetDebugLevel = nullptr;
ZKGLUE_API ZooCreateFn g_dlZooCreate = nullptr;
ZKGLUE_API ZooDeleteFn g_dlZooDelete = nullptr;
ZKGLUE_API ZooExistsFn g_dlZooExists = nullptr;
ZKGLUE_API ZooWexistsFn g_dlZooWexists = nullptr;
ZKGLUE_API ZooGetFn g_dlZooGet = nullptr;
ZKGLUE_API ZooWgetFn g_dlZooWget = nullptr;
ZKGLUE_API ZooSetFn g_dlZooSet = nullptr;
ZKGLUE_API ZooGetChildrenFn g_dlZooGetChildren = nullptr;
ZKGLUE_API ZooWgetChildrenFn g_dlZooWgetChildren = nullptr;
ZKGLUE_API DeallocateStringVectorFn g_dlDeallocateStringVector = nullptr;
ZKGLUE_API ZooAcreateFn g_dlZooAcreate = nullptr;
ZKGLUE_API ZooAdeleteFn g_dlZooAdelete = nullptr;
ZKGLUE_API ZooAexistsFn g_dlZooAexists = nullptr;
ZKGLUE_API ZooAgetFn g_dlZooAget = nullptr;
ZKGLUE_API ZooAsetFn g_dlZooAset = nullptr;
ZKGLUE_API ZooAgetChildrenFn g_dlZooAgetChildren = nullptr;
}

namespace {

// Room for the directory, the separator and the client's file name in GetZkMtSoPath.
constexpr size_t kPathBufLen = 4096;
// Formatted error messages; when formatting fails, a shorter fixed text is logged.
constexpr size_t kMessageBufLen = 512;
constexpr const char *kZkMtSoName = "libzookeeper_mt.so";
// Prefix of the fallback message, followed by the symbol name only.
constexpr const char *kLoadFallback = "Failed to load function of:";

// Serialises binding and unloading; the wrappers never take it.
std::mutex gBindLock;

// Pairs a pointer slot with the client symbol it is bound from, and deduces the slot's type.
template <typename T>
DlSymbol Row(T &slot, const char *name)
{
    return DlSymbol::Published(slot, name);
}

// Binds rows from the loaded client in order; the first missing one is
// unbound, reported and ends the binding.
int BindClient(std::initializer_list<DlSymbol> rows)
{
    // The handle is read on each call, so a group bound after ZkMtDlClose finds no library and
    // fails.
    void *lib = LoadBound(g_handleZkMt);
    std::string error;
    // missing is the name of the row that could not be bound, or null when all were bound; error
    // takes the reason.
    const char *missing = BindDlSymbols(lib, rows, &error);
    if (missing == nullptr) {
        return 0;
    }
    // Returns -1 through ZkErrorLoadPrint and names the missing symbol, with a fixed reason when
    // no library is loaded.
    return ZkErrorLoadPrint(missing, lib == nullptr ? "zk dynamic library is not loaded" : error.c_str());
}

// Release-stores null into every bound function pointer; the handle is left to the caller.
void ClearClientPointers()
{
    StoreBound(g_dlZookeeperInit, static_cast<ZkInitFn>(nullptr));
    StoreBound(g_dlZookeeperInitSasl, static_cast<ZkInitSaslFn>(nullptr));
    StoreBound(g_dlZookeeperInitSsl, static_cast<ZkInitSslFn>(nullptr));
    StoreBound(g_dlZookeeperClose, static_cast<ZkCloseFn>(nullptr));
    StoreBound(g_dlZooRecvTimeout, static_cast<ZooRecvTimeoutFn>(nullptr));
    StoreBound(g_dlZooSetDebugLevel, static_cast<ZooSetDebugLevelFn>(nullptr));
    StoreBound(g_dlZooCreate, static_cast<ZooCreateFn>(nullptr));
    StoreBound(g_dlZooDelete, static_cast<ZooDeleteFn>(nullptr));
    StoreBound(g_dlZooExists, static_cast<ZooExistsFn>(nullptr));
    StoreBound(g_dlZooWexists, static_cast<ZooWexistsFn>(nullptr));
    StoreBound(g_dlZooGet, static_cast<ZooGetFn>(nullptr));
    StoreBound(g_dlZooWget, static_cast<ZooWgetFn>(nullptr));
    StoreBound(g_dlZooSet, static_cast<ZooSetFn>(nullptr));
    StoreBound(g_dlZooGetChildren, static_cast<ZooGetChildrenFn>(nullptr));
    StoreBound(g_dlZooWgetChildren, static_cast<ZooWgetChildrenFn>(nullptr));
    StoreBound(g_dlDeallocateStringVector, static_cast<DeallocateStringVectorFn>(nullptr));
    StoreBound(g_dlZooAcreate, static_cast<ZooAcreateFn>(nullptr));
    StoreBound(g_dlZooAdelete, static_cast<ZooAdeleteFn>(nullptr));
    StoreBound(g_dlZooAexists, static_cast<ZooAexistsFn>(nullptr));
    StoreBound(g_dlZooAget, static_cast<ZooAgetFn>(nullptr));
    StoreBound(g_dlZooAset, static_cast<ZooAsetFn>(nullptr));
    StoreBound(g_dlZooAgetChildren, static_cast<ZooAgetChildrenFn>(nullptr));
}

}  // namespace

extern "C" {

// Joins libPath and the client's file name, then resolves the result with realpath, which also
// fails when the file does not exist. resolved must have room for PATH_MAX bytes, since realpath
// may write that many. Returns 0, or -1 after logging the reason.
ZKGLUE_API int GetZkMtSoPath(char *resolved, const char *libPath)
{
    if (libPath == nullptr || libPath[0] == '\0') {
        RYX_LOG_ERROR("ryxLibPath is empty");
        return -1;
    }
    if (resolved == nullptr) {
        RYX_LOG_ERROR("result zk mt path is not real");
        return -1;
    }
    char joined[kPathBufLen] = {0};
    if (snprintf_s(joined, sizeof(joined), sizeof(joined) - 1, "%s/%s", libPath, kZkMtSoName) < 0) {
        RYX_LOG_ERROR("failed to use snprintf_s to concat so path");
        return -1;
    }
    if (realpath(joined, resolved) == nullptr) {
        RYX_LOG_ERROR("result zk mt path is not real");
        return -1;
    }
    return 0;
}

// Logs a failed lookup and always returns -1, so callers can return its result directly. A null
// name or error prints as empty.
ZKGLUE_API int ZkErrorLoadPrint(const char *funcName, const char *error)
{
    const char *name = funcName != nullptr ? funcName : "";
    char message[kMessageBufLen] = {0};
    if (snprintf_s(message, sizeof(message), sizeof(message) - 1, "Failed to load zk function of <%s> with error <%s>",
                   name, error != nullptr ? error : "") >= 0) {
        (void)YLOG_LogMessage(ryx::zk::kYlogError, "", message);
    } else {
        // Used when the full message cannot be formatted; it keeps the name and drops the error
        // text.
        std::string fallback = std::string(kLoadFallback) + name;
        (void)YLOG_LogMessage(ryx::zk::kYlogError, "", fallback.c_str());
    }
    return -1;
}

// Binds the delete, exists and set calls and the asynchronous calls. Returns 0 when all of them
// are bound, otherwise -1 after the missing one is logged.
ZKGLUE_API int ZkInitAndAsyncApiInit(void)
{
    // The first failing lookup ends the group; the ones before it stay bound.
    return BindClient({Row(g_dlZooDelete, "zoo_delete"), Row(g_dlZooExists, "zoo_exists"), Row(g_dlZooSet, "zoo_set"),
                       Row(g_dlZooAgetChildren, "zoo_aget_children"), Row(g_dlZooAcreate, "zoo_acreate"),
                       Row(g_dlZooAget, "zoo_aget"), Row(g_dlZooAdelete, "zoo_adelete"),
                       Row(g_dlZooAexists, "zoo_aexists"), Row(g_dlZooAset, "zoo_aset")});
}

// Binds the remaining synchronous calls, close, the receive timeout and the string vector release,
// with the same result rules.
ZKGLUE_API int ZkSyncApiInit(void)
{
    // The first failing lookup ends the group; the ones before it stay bound.
    return BindClient({Row(g_dlDeallocateStringVector, "deallocate_String_vector"),
                       Row(g_dlZooWgetChildren, "zoo_wget_children"), Row(g_dlZooWexists, "zoo_wexists"),
                       Row(g_dlZooGetChildren, "zoo_get_children"), Row(g_dlZooRecvTimeout, "zoo_recv_timeout"),
                       Row(g_dlZooWget, "zoo_wget"), Row(g_dlZookeeperClose, "zookeeper_close"),
                       Row(g_dlZooCreate, "zoo_create"), Row(g_dlZooGet, "zoo_get")});
}

// The path is resolved before gBindLock is taken, and the lock is then held through every bind.
// The library is opened once: a later call reuses the stored handle and only rebinds, so its
// libPath is checked but not opened. Groups bind in a fixed order: async, sync, SASL and SSL when
// secure, then zookeeper_init2 and the debug level. The first failing group returns -1, and the
// groups before it stay bound with the library loaded.
ZKGLUE_API int ZkMtDlInitialize(bool secure, const char *libPath)
{
    char resolved[PATH_MAX] = {0};
    if (GetZkMtSoPath(resolved, libPath) != 0) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(gBindLock);
    if (LoadBound(g_handleZkMt) == nullptr) {
        // RTLD_LAZY resolves the client's own references on first use; RTLD_GLOBAL makes its
        // symbols visible to libraries opened later.
        void *lib = dlopen(resolved, RTLD_LAZY | RTLD_GLOBAL);
        if (lib == nullptr) {
            const char *error = dlerror();
            char message[kMessageBufLen] = {0};
            if (snprintf_s(message, sizeof(message), sizeof(message) - 1,
                           "Failed to load zk dynamic library <%s> with error <%s>", kZkMtSoName,
                           error != nullptr ? error : "") < 0) {
                RYX_LOG_ERROR("Failed to load zk dynamic library");
            } else {
                RYX_LOG_ERROR(message);
            }
            return -1;
        }
        // Stored only after dlopen succeeds, so a failed open leaves no handle and the next call
        // tries again.
        StoreBound(g_handleZkMt, lib);
    }
    (void)dlerror();
    // The dlerror call just before clears any earlier message, so a stale one is not reported as a
    // lookup error.
    if (ZkInitAndAsyncApiInit() != 0 || ZkSyncApiInit() != 0) {
        return -1;
    }
    // Without secure, the SASL and SSL pointers are not touched; if they were never bound, their
    // wrappers return null.
    if (secure && BindClient({Row(g_dlZookeeperInitSasl, "zookeeper_init_sasl"),
                              Row(g_dlZookeeperInitSsl, "zookeeper_init_ssl")}) != 0) {
        return -1;
    }
    // zookeeper_init2 is bound into the plain init pointer, last of all.
    return BindClient({Row(g_dlZookeeperInit, "zookeeper_init2"), Row(g_dlZooSetDebugLevel, "zoo_set_debug_level")});
}

// Unloads the client only while no session handle is set, and returns 0 when nothing is loaded.
ZKGLUE_API int ZkMtDlClose(void)
{
    std::lock_guard<std::mutex> guard(gBindLock);
    void *lib = LoadBound(g_handleZkMt);
    if (lib == nullptr) {
        return 0;
    }
    if (ryx::zk::SessionState::Get().Handle() != nullptr) {
        RYX_LOG_ERROR("Refusing to unload the zk dynamic library while a zookeeper session is set");
        return -1;
    }
    // Wrappers must see null before the code they would jump into goes away.
    ClearClientPointers();
    // Cleared before dlclose, so even when dlclose fails no handle is left, and a later
    // ZkMtDlInitialize opens the library anew.
    StoreBound(g_handleZkMt, static_cast<void *>(nullptr));
    if (dlclose(lib) != 0) {
        const char *error = dlerror();
        RYX_LOG_ERROR("Failed to unload zk dynamic library with error <" << (error != nullptr ? error : "") << ">");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Wrappers.

ZKGLUE_API zhandle_t *DoDlZookeeperInit(const char *host, watcher_fn fn, int recvTimeout, const clientid_t *clientid,
                                        void *context, int flags, log_callback_fn logCallback)
{
    // Each wrapper loads its pointer once, so the null test and the call use the same value; an
    // unbound init gives a null handle.
    auto call = LoadBound(g_dlZookeeperInit);
    return call != nullptr ? call(host, fn, recvTimeout, clientid, context, flags, logCallback) : nullptr;
}

ZKGLUE_API zhandle_t *DoDlZookeeperInitSasl(const char *host, watcher_fn fn, int recvTimeout,
                                            const clientid_t *clientid, void *context, int flags,
                                            log_callback_fn logCallback, zoo_sasl_params_t *saslParams)
{
    // Bound only by a ZkMtDlInitialize call with secure set.
    auto call = LoadBound(g_dlZookeeperInitSasl);
    return call != nullptr ? call(host, fn, recvTimeout, clientid, context, flags, logCallback, saslParams) : nullptr;
}

ZKGLUE_API zhandle_t *DoDlZookeeperInitSsl(const char *host, const char *cert, watcher_fn fn, int recvTimeout,
                                           const clientid_t *clientid, void *context, int flags)
{
    // Bound only by a ZkMtDlInitialize call with secure set; cert is passed on as it is.
    auto call = LoadBound(g_dlZookeeperInitSsl);
    return call != nullptr ? call(host, cert, fn, recvTimeout, clientid, context, flags) : nullptr;
}

ZKGLUE_API int DoDlZookeeperClose(zhandle_t *zh)
{
    auto call = LoadBound(g_dlZookeeperClose);
    // -1 stands for an unbound close; otherwise the client's result is returned.
    return call != nullptr ? call(zh) : -1;
}

ZKGLUE_API int DoDlZoRecvTimeout(zhandle_t *zh)
{
    auto call = LoadBound(g_dlZooRecvTimeout);
    // -1 while unbound, otherwise the client's result.
    return call != nullptr ? call(zh) : -1;
}

ZKGLUE_API int DoDlZooSetDebugLevel(int level)
{
    auto call = LoadBound(g_dlZooSetDebugLevel);
    // The client call's result is not used, so 0 means only that the call was made; level is cast
    // to ZooLogLevel as it is.
    if (call == nullptr) {
        return -1;
    }
    call(static_cast<ZooLogLevel>(level));
    return 0;
}

ZKGLUE_API int DoDlZooCreate(zhandle_t *zh, const char *path, const char *value, int valueLen,
                             const struct ACL_vector *acl, int mode, char *pathBuffer, int pathBufferLen)
{
    // pathBuffer and pathBufferLen go to the client unchanged; -1 stands for unbound.
    auto call = LoadBound(g_dlZooCreate);
    return call != nullptr ? call(zh, path, value, valueLen, acl, mode, pathBuffer, pathBufferLen) : -1;
}

ZKGLUE_API int DoDlZooDelete(zhandle_t *zh, const char *path, int version)
{
    auto call = LoadBound(g_dlZooDelete);
    return call != nullptr ? call(zh, path, version) : -1;
}

ZKGLUE_API int DoDlZooExists(zhandle_t *zh, const char *path, int watch, struct Stat *stat)
{
    auto call = LoadBound(g_dlZooExists);
    return call != nullptr ? call(zh, path, watch, stat) : -1;
}

ZKGLUE_API int DoDlZooWexists(zhandle_t *zh, const char *path, watcher_fn watcher, void *watcherCtx, struct Stat *stat)
{
    auto call = LoadBound(g_dlZooWexists);
    return call != nullptr ? call(zh, path, watcher, watcherCtx, stat) : -1;
}

ZKGLUE_API int DoDlZooGet(zhandle_t *zh, const char *path, int watch, char *buffer, int *bufferLen, struct Stat *stat)
{
    auto call = LoadBound(g_dlZooGet);
    return call != nullptr ? call(zh, path, watch, buffer, bufferLen, stat) : -1;
}

ZKGLUE_API int DoDlZooWget(zhandle_t *zh, const char *path, watcher_fn watcher, void *watcherCtx, char *buffer,
                           int *bufferLen, struct Stat *stat)
{
    auto call = LoadBound(g_dlZooWget);
    return call != nullptr ? call(zh, path, watcher, watcherCtx, buffer, bufferLen, stat) : -1;
}

ZKGLUE_API int DoDlZooSet(zhandle_t *zh, const char *path, const char *buffer, int bufferLen, int version)
{
    auto call = LoadBound(g_dlZooSet);
    return call != nullptr ? call(zh, path, buffer, bufferLen, version) : -1;
}

ZKGLUE_API int DoDlZooGetChildren(zhandle_t *zh, const char *path, int watch, struct String_vector *strings)
{
    auto call = LoadBound(g_dlZooGetChildren);
    return call != nullptr ? call(zh, path, watch, strings) : -1;
}

ZKGLUE_API int DoDlZooWgetChildren(zhandle_t *zh, const char *path, watcher_fn watcher, void *watcherCtx,
                                   struct String_vector *strings)
{
    auto call = LoadBound(g_dlZooWgetChildren);
    return call != nullptr ? call(zh, path, watcher, watcherCtx, strings) : -1;
}

ZKGLUE_API int DoDlDeallocateStringVector(struct String_vector *v)
{
    // While unbound, the vector is left as it is and -1 is returned.
    auto call = LoadBound(g_dlDeallocateStringVector);
    return call != nullptr ? call(v) : -1;
}

}  // extern "C"
