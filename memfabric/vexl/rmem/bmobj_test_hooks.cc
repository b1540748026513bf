// Test hooks of the object service.
#include "memfabric/vexl/rmem/bmobj_test_hooks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// Seconds a delayed namespace destroy waits before it starts; only the setter below changes it.
std::atomic<uint32_t> gNsDestroyDelay{60};
std::atomic<bool> gNsDestroyHeld{false};
std::atomic<bool> gNsDestroyFreesHeld{false};
std::atomic<uint64_t> gNsDestroyFreed{0};
std::mutex gGateLock;
std::condition_variable gGateOpened;
std::atomic<uint64_t> gNsDestroysDone{0};
std::atomic<uint64_t> gChunks{0};
std::atomic<uint64_t> gRemoteMetaReads{0};

}  // namespace

extern "C" void BmObjSetNsDestroyDelayForTest(uint32_t seconds)
{
    gNsDestroyDelay.store(seconds);
}

extern "C" uint32_t BmObjNsDestroyDelay(void)
{
    return gNsDestroyDelay.load();
}

// The flag is stored under gGateLock before notify_all. A waiter that has just checked its
// predicate cannot miss the release. Both holds share one lock and condition variable, so each
// release wakes every waiter, and each waiter rechecks its own flag.
extern "C" void BmObjHoldNsDestroysForTest(int hold)
{
    {
        std::lock_guard<std::mutex> guard(gGateLock);
        gNsDestroyHeld.store(hold != 0);
    }
    gGateOpened.notify_all();
}

extern "C" void BmObjNsDestroyGate(void)
{
    // Fast path: while not held, the gate returns without taking the lock.
    if (!gNsDestroyHeld.load()) {
        return;
    }
    std::unique_lock<std::mutex> guard(gGateLock);
    gGateOpened.wait(guard, [] { return !gNsDestroyHeld.load(); });
}

extern "C" void BmObjHoldNsDestroyFreesForTest(int hold)
{
    {
        std::lock_guard<std::mutex> guard(gGateLock);
        gNsDestroyFreesHeld.store(hold != 0);
    }
    gGateOpened.notify_all();
}

extern "C" void BmObjNsDestroyFreedOne(void)
{
    // Counted before any wait, so a test sees the object as freed while that destroy is still held
    // after it.
    gNsDestroyFreed.fetch_add(1);
    if (!gNsDestroyFreesHeld.load()) {
        return;
    }
    std::unique_lock<std::mutex> guard(gGateLock);
    gGateOpened.wait(guard, [] { return !gNsDestroyFreesHeld.load(); });
}

extern "C" uint64_t BmObjNsDestroyFreedForTest(void)
{
    return gNsDestroyFreed.load();
}

extern "C" void BmObjCountNsDestroyDone(void)
{
    gNsDestroysDone.fetch_add(1);
}

extern "C" uint64_t BmObjNsDestroysDoneForTest(void)
{
    return gNsDestroysDone.load();
}

extern "C" void BmObjCountChunk(void)
{
    gChunks.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void BmObjCountRemoteMetaRead(void)
{
    gRemoteMetaReads.fetch_add(1, std::memory_order_relaxed);
}

extern "C" uint64_t BmObjChunkCountForTest(void)
{
    return gChunks.load();
}

extern "C" uint64_t BmObjRemoteMetaReadCountForTest(void)
{
    return gRemoteMetaReads.load();
}

// Only the chunk and remote-read counters go back to 0; the namespace-destroy counts keep running.
extern "C" void BmObjResetCountersForTest(void)
{
    gChunks.store(0);
    gRemoteMetaReads.store(0);
}
