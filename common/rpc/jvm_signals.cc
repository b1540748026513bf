// The JVM's fault signals back from UCX, in a unit of its own so the Java
// bridges can carry it without the configuration code.
#include <dlfcn.h>
#include <ucs/debug/debug.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/rpc/rpc_setter.h"
#include "common/util/log_line.h"

namespace ryx::common {

namespace {

// True only when signum's current handler is a real function that lives in a shared object whose
// file name starts with "libucs." or "libucs-". A failed sigaction, SIG_DFL, SIG_IGN, or an
// address dladdr cannot place all give false.
bool HandlerInUcs(int signum)
{
    struct sigaction current {};
    if (sigaction(signum, nullptr, &current) != 0) {
        return false;
    }
    // With SA_SIGINFO set, the handler is held in sa_sigaction, otherwise in sa_handler. Either
    // one is then compared as a plain address.
    void *handler = (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void *>(current.sa_sigaction)
                                                         : reinterpret_cast<void *>(current.sa_handler);
    if (handler == reinterpret_cast<void *>(SIG_DFL) || handler == reinterpret_cast<void *>(SIG_IGN)) {
        return false;
    }
    Dl_info info{};
    if (dladdr(handler, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    // Only the base name is matched, so the library may be loaded from any directory.
    const char *base = std::strrchr(info.dli_fname, '/');
    base = base == nullptr ? info.dli_fname : base + 1;
    return std::strncmp(base, "libucs.", 7) == 0 || std::strncmp(base, "libucs-", 7) == 0;
}

}  // namespace

// Returns how many of the four fault signals UCX gave up. It returns 0 when no JVM entry point is
// loaded in the process, or when UCX_ERROR_SIGNALS is set, so an explicit setting is left to UCX.
int RpcSetter::ReleaseJvmSignals()
{
    if (dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs") == nullptr || std::getenv("UCX_ERROR_SIGNALS") != nullptr) {
        return 0;
    }
    int released = 0;
    for (int signum : {SIGILL, SIGSEGV, SIGBUS, SIGFPE}) {
        if (HandlerInUcs(signum)) {
            ucs_debug_disable_signal(signum);
            ++released;
            RYX_LOG_INFO("Signal " << signum << " handed back from UCX to the JVM's handler");
        }
    }
    return released;
}

}  // namespace ryx::common
