// Run-time binding of Cyrus SASL for the secured session set-up.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "chkmem.h"
#include "common/util/dl_symbols.h"
#include "common/util/log_line.h"
#include "zookeeper/zk_internal.h"
#include "zookeeper/zkglue.h"

using ryx::common::BindDlSymbols;
using ryx::common::DlSymbol;
using ryx::zk::AuditFailed;
using ryx::zk::LoadBound;
using ryx::zk::StoreBound;

extern "C" {
// Library handle, stored by SaslDlInitialize only while it is null and cleared by SaslDlClose;
// always read and written through LoadBound and StoreBound.
ZKGLUE_API void *g_handleSasl = nullptr;
// Null until BindSasl binds it and again after SaslDlClose; the wrapper refuses to call while it
// is null.
ZKGLUE_API SaslClientInitFn g_dlSaslClientInit = nullptr;
ZKGLUE_API SaslSetPathFn g_dlSaslSetPath = nullptr;
// Points at gSaslErrorText after a failed binding; SaslDlClose sets it back to null.
ZKGLUE_API char *g_errorSasl = nullptr;
// Holds the last formatted load failure; longer messages are cut to 63 characters.
ZKGLUE_API char g_printSaslStr[64] = {0};
}

namespace {

// Room for realpath's result, which can take up to PATH_MAX bytes.
constexpr size_t kSaslPathBufLen = PATH_MAX + 1;
constexpr const char *kSaslSoName = "libsasl2.so";
constexpr const char *kOperation = "RyxZookeeperInit";
// The loader's text lives only until its next call: keep a copy.
char gSaslErrorText[512];

// Binds both SASL entry points; the first missing one is unbound, reported
// and ends the binding.
int BindSasl(void *lib)
{
    std::string error;
    // Null when both symbols bound; otherwise the name of the first one that did not, with its
    // loader text in `error`.
    const char *missing = BindDlSymbols(lib,
                                        {DlSymbol::Published(g_dlSaslClientInit, "sasl_client_init"),
                                         DlSymbol::Published(g_dlSaslSetPath, "sasl_set_path")},
                                        &error);
    if (missing == nullptr) {
        return 0;
    }
    (void)std::snprintf(gSaslErrorText, sizeof(gSaslErrorText), "%s", error.c_str());
    g_errorSasl = gSaslErrorText;
    // Always -1, so a failed binding fails SaslDlInitialize.
    return SaslErrorLoadPrint(missing, g_errorSasl);
}

}  // namespace

extern "C" {

ZKGLUE_API int SaslErrorLoadPrint(const char *funcName, const char *error)
{
    const char *name = funcName != nullptr ? funcName : "";
    // The count leaves room for the terminator; a negative result falls back to a line without the
    // loader text.
    if (snprintf_s(g_printSaslStr, sizeof(g_printSaslStr), sizeof(g_printSaslStr) - 1,
                   "Failed to load sasl function of <%s> with error <%s>", name, error != nullptr ? error : "") >= 0) {
        RYX_LOG_ERROR(g_printSaslStr);
    } else {
        RYX_LOG_ERROR("Failed to load function of:" << name);
    }
    // Always -1, so callers can return its result directly as their failure.
    return -1;
}

ZKGLUE_API int SaslDlInitialize(const char *libFile)
{
    char resolved[kSaslPathBufLen] = {0};
    // Loads at most once: a stored handle is reused, and a null or unresolvable path skips dlopen.
    // RTLD_GLOBAL makes the library's symbols visible to objects loaded after it.
    if (LoadBound(g_handleSasl) == nullptr && libFile != nullptr && realpath(libFile, resolved) != nullptr) {
        StoreBound(g_handleSasl, dlopen(resolved, RTLD_LAZY | RTLD_GLOBAL));
    }
    // Read again so a handle from an earlier call and a fresh one are treated alike.
    void *lib = LoadBound(g_handleSasl);
    if (lib == nullptr) {
        // An unresolved path leaves no loader error: report an empty one.
        const char *error = dlerror();
        char message[sizeof(g_printSaslStr)] = {0};
        if (snprintf_s(message, sizeof(message), sizeof(message) - 1,
                       "Failed to load sasl dynamic library <%s> with error <%s>", kSaslSoName,
                       error != nullptr ? error : "") < 0) {
            RYX_LOG_ERROR("Failed to load sasl dynamic library");
        } else {
            RYX_LOG_ERROR(message);
        }
        AuditFailed(kOperation, "Sasl_DlInitialize");
        return -1;
    }
    // Binding runs on every call, even when the library was already loaded.
    return BindSasl(lib);
}

ZKGLUE_API int DoDlSaslSetPath(int pathType, const char *dir)
{
    char resolved[kSaslPathBufLen] = {0};
    // The plugin path is handed on in resolved, absolute form.
    if (dir == nullptr || realpath(dir, resolved) == nullptr) {
        RYX_LOG_ERROR("Sasl dl SaslSetPath failed. path not realpath");
        AuditFailed(kOperation, "DoDlSaslSetPath");
        return -1;
    }
    auto call = LoadBound(g_dlSaslSetPath);
    if (call == nullptr) {
        RYX_LOG_ERROR("Sasl dl SaslSetPath failed.");
        AuditFailed(kOperation, "DoDlSaslSetPath");
        return -1;
    }
    // Returns the library's own result code.
    return call(pathType, resolved);
}

ZKGLUE_API int DoDlSaslClientInit(const sasl_callback_t *callbacks)
{
    auto call = LoadBound(g_dlSaslClientInit);
    if (call == nullptr) {
        RYX_LOG_ERROR("Sasl dl SaslClientInit failed.");
        AuditFailed(kOperation, "DoDlSaslClientInit");
        return -1;
    }
    return call(callbacks);
}

ZKGLUE_API int SaslDlClose(void)
{
    void *lib = LoadBound(g_handleSasl);
    // Closing when nothing is loaded succeeds and does nothing.
    if (lib == nullptr) {
        return 0;
    }
    // Wrappers must see null before the code they would jump into goes away.
    StoreBound(g_dlSaslClientInit, static_cast<SaslClientInitFn>(nullptr));
    StoreBound(g_dlSaslSetPath, static_cast<SaslSetPathFn>(nullptr));
    StoreBound(g_handleSasl, static_cast<void *>(nullptr));
    // Only the pointer is dropped; gSaslErrorText keeps its last text.
    g_errorSasl = nullptr;
    // On failure the bindings are already cleared, so a later SaslDlInitialize opens the library
    // again.
    if (dlclose(lib) != 0) {
        RYX_LOG_ERROR("Failed to unload sasl dynamic library");
        return -1;
    }
    return 0;
}

}  // extern "C"
