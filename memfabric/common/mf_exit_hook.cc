#include "memfabric/common/mf_exit_hook.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct ExitHook {
    void (*hook)(void);
    pid_t owner;
};

std::mutex gHookMutex;
// Leaked on purpose: it must outlive every static destructor that atexit
// interleaves with the hooks.
auto *gHooks = new std::vector<ExitHook>();
std::vector<void (*)(void)> *gRegistered = new std::vector<void (*)(void)>();

// atexit runs the trampolines last-registered first, so the entry at the
// back belongs to the trampoline running now.
void RunLastHook()
{
    ExitHook entry{};
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        if (gHooks->empty()) {
            return;
        }
        entry = gHooks->back();
        gHooks->pop_back();
    }
    if (entry.owner == getpid()) {
        entry.hook();
    }
}

}  // namespace

extern "C" int MfRegisterExitHook(void (*hook)(void))
{
    std::lock_guard<std::mutex> lock(gHookMutex);
    if (std::find(gRegistered->begin(), gRegistered->end(), hook) != gRegistered->end()) {
        return 0;
    }
    gHooks->push_back(ExitHook{hook, getpid()});
    if (atexit(RunLastHook) != 0) {
        gHooks->pop_back();
        return -1;
    }
    gRegistered->push_back(hook);
    return 0;
}
