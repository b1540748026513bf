// Clocks, sleeps and one-off threads of the fabric.
#include "memfabric/common/mf_thread.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// Thin wrappers over POSIX clocks, sleeps and pthread_create, plus two atomic switches touched
// only by their own setter and getter. MFSwitchThreadAsync and MFSwitchThreadSync share
// StartThread and differ only in detaching or joining the new thread. Either returns the
// pthread_create code and drops func's return value.
constexpr uint64_t NANOS_PER_SECOND = 1000000000ULL;

// These are relaxed atomics: each value is read and written whole, with no ordering against other
// memory.
std::atomic<int32_t> gTqvsSwitch{1};
std::atomic<int32_t> gPoolType{1};

int StartThread(void *arg, MfThreadFunc func, pthread_t *thread)
{
    return pthread_create(thread, nullptr, func, arg);
}

}  // namespace

extern "C" uint64_t MfGetNanoTime(void)
{
    struct timespec now {};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    // The real-time clock can jump when the system time is set. For example, 3 s and 250 ns give
    // 3000000250.
    return static_cast<uint64_t>(now.tv_sec) * NANOS_PER_SECOND + static_cast<uint64_t>(now.tv_nsec);
}

extern "C" uint64_t MfGetSecondsTime(void)
{
    struct timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    // Truncated to seconds, so two readings 0.9 s apart may differ by 0 or by 1.
    return static_cast<uint64_t>(now.tv_sec);
}

extern "C" void MFSleep(uint32_t milliseconds)
{
    (void)sleep(milliseconds / 1000);
}

extern "C" void MFUsleep(uint32_t microseconds)
{
    (void)usleep(microseconds);
}

extern "C" int MFSwitchThreadAsync(void *arg, MfThreadFunc func)
{
    pthread_t thread;
    int ret = StartThread(arg, func, &thread);
    if (ret == 0) {
        (void)pthread_detach(thread);
    }
    return ret;
}

extern "C" int MFSwitchThreadSync(void *arg, MfThreadFunc func)
{
    pthread_t thread;
    int ret = StartThread(arg, func, &thread);
    if (ret == 0) {
        (void)pthread_join(thread, nullptr);
    }
    return ret;
}

extern "C" void MfSetTqvsSwitch(int32_t value)
{
    gTqvsSwitch.store(value, std::memory_order_relaxed);
}

extern "C" int32_t MfGetTqvsSwitch(void)
{
    return gTqvsSwitch.load(std::memory_order_relaxed);
}

extern "C" void MFSwitchThreadSetPoolType(int32_t value)
{
    gPoolType.store(value, std::memory_order_relaxed);
}

extern "C" int32_t MFSwitchThreadGetPoolType(void)
{
    return gPoolType.load(std::memory_order_relaxed);
}
