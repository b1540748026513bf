// The background threads of the "cluster" module and their stop.
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "memfabric/control/cluster/cluster_internal.h"

namespace {

std::mutex gThreadMutex;
std::condition_variable gThreadCond;
uint32_t gLiveThreads = 0;
bool gStopping = false;

}  // namespace

// Each true return must be paired with one ClusterThreadLeave, since ClusterThreadsStop waits for
// the live count to reach zero; once a stop has begun it returns false and counts nothing.
bool ClusterThreadEnter()
{
    std::lock_guard<std::mutex> guard(gThreadMutex);
    if (gStopping) {
        return false;
    }
    ++gLiveThreads;
    return true;
}

void ClusterThreadLeave()
{
    std::lock_guard<std::mutex> guard(gThreadMutex);
    --gLiveThreads;
    gThreadCond.notify_all();
}

bool ClusterStopping()
{
    std::lock_guard<std::mutex> guard(gThreadMutex);
    return gStopping;
}

// True when the full time passed; false as soon as a stop is under way, including when one already
// was at the call.
bool ClusterThreadSleepMs(uint64_t milliseconds)
{
    std::unique_lock<std::mutex> lock(gThreadMutex);
    return !gThreadCond.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return gStopping; });
}

void ClusterThreadsStop(void (*wake)(void))
{
    {
        std::lock_guard<std::mutex> guard(gThreadMutex);
        gStopping = true;
        gThreadCond.notify_all();
    }
    // The wake hook runs with the mutex released, so it and the threads it rouses can take the
    // mutex; the hook is called again every 100 ms until every thread has left.
    std::unique_lock<std::mutex> lock(gThreadMutex);
    while (gLiveThreads != 0) {
        lock.unlock();
        if (wake != nullptr) {
            wake();
        }
        lock.lock();
        gThreadCond.wait_for(lock, std::chrono::milliseconds(100), [] { return gLiveThreads == 0; });
    }
}

// Only after this can ClusterThreadEnter succeed again.
void ClusterThreadsAllow()
{
    std::lock_guard<std::mutex> guard(gThreadMutex);
    gStopping = false;
}
