// Keeps SIGPIPE from the calling thread while it writes to sockets that the
// peer may have closed (OpenSSL writes without MSG_NOSIGNAL). A SIGPIPE
// raised meanwhile is taken off the thread before the old mask returns.
#pragma once

#include <signal.h>

#include <ctime>

namespace ryx::rpc {

class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        mAlreadyPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &mOld);
    }
    ~SigpipeGuard()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!mAlreadyPending && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            timespec none{0, 0};
            sigtimedwait(&pipeOnly, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &mOld, nullptr);
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t mOld;
    bool mAlreadyPending = false;
};

}  // namespace ryx::rpc
