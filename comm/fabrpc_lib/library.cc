// Load and unload of libfabrpc: process-wide objects, clock source, SIGPIPE.
#include <signal.h>

#include <new>

#include "comm/fabrpc_lib/connection.h"
#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/event_manager.h"
#include "comm/fabrpc_lib/netstack/health.h"
#include "comm/fabrpc_lib/netstack/netstack_factory.h"
#include "comm/fabrpc_lib/rpc_clock.h"
#include "common/util/tls_setup.h"

namespace ryx::rpc {

thread_local int32_t GlobalError::mCode = 0;

namespace {
EventManager *gEventManager = nullptr;
NetStackFactory *gNetStackFactory = nullptr;
Health gHealth;

void FabrpcLoad()
{
    // OpenSSL frees its per-thread state when a thread ends, but only until
    // its own clean-up at exit has run. Started here, before gLifetime is
    // complete, that clean-up runs after FabrpcUnload has joined our threads.
    // A failure here shows again, logged, at the first TLS set-up.
    (void)common::InitOpenSsl();
    InitRpcClock();
    gEventManager = new (std::nothrow) EventManager();
    gNetStackFactory = new (std::nothrow) NetStackFactory();
    // Writes to a socket whose peer has gone fail with EPIPE instead of
    // killing the process. A handler the program installed (the daemon's)
    // stays: it keeps the process alive as well.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL) {
        signal(SIGPIPE, SIG_IGN);
    }
}

void FabrpcUnload()
{
    if (gEventManager != nullptr) {
        gEventManager->Stop();
    }
    delete gNetStackFactory;
    gNetStackFactory = nullptr;
    delete gEventManager;
    gEventManager = nullptr;
    gHealth.Stop();
}
// Defined after gHealth, so it is constructed after it and destroyed before it.
struct Lifetime {
    Lifetime() { FabrpcLoad(); }
    ~Lifetime() { FabrpcUnload(); }
} gLifetime;
}  // namespace

EventManager *Global::GetEventManager()
{
    return gEventManager;
}

NetStackFactory *Global::GetNetStackFactory()
{
    gHealth.Start();
    return gNetStackFactory;
}

Health *Global::GetHealth()
{
    return &gHealth;
}

}  // namespace ryx::rpc
