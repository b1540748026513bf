/*
 * Hands out one shared UidGenerator, made lazily under a spin flag, and builds each id from an
 * atomic counter, the seconds since creation and the node id.
 */
#include "common/util/uid_generator.h"

#include <ctime>
#include <new>
#include <thread>

#include "common/util/log_line.h"

namespace ryx::common {
namespace {

// Sequence numbers run 1..SEQUENCE_LAST, then start at 1 again.
constexpr uint64_t SEQUENCE_LAST = 0x1FFFE;
constexpr uint64_t TIME_MASK = 0x1FFFFFFF;
constexpr uint64_t NODE_MASK = 0xFFFF;

// Guards the making of the shared instance.
std::atomic<uint8_t> gSpin{0};
// Holds the count that keeps the published instance alive, so a Ref rebuilt from gPublished points
// at a live object.
Ref<UidGenerator> gInstance;
// Published only after the instance is complete; read without the flag.
std::atomic<UidGenerator *> gPublished{nullptr};

void Lock()
{
    while (gSpin.exchange(1, std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
}

void Unlock()
{
    gSpin.store(0, std::memory_order_release);
}

int64_t NowSeconds()
{
    return static_cast<int64_t>(time(nullptr));
}

}  // namespace

Ref<UidGenerator> UidGenerator::GetInstance()
{
    UidGenerator *published = gPublished.load(std::memory_order_acquire);
    if (published != nullptr) {
        return Ref<UidGenerator>(published);
    }
    Lock();
    // Checked again under the flag because another thread may have made the instance between the
    // fast-path load and Lock; a failed allocation leaves it empty, so the next call tries again.
    if (gInstance == nullptr) {
        Ref<UidGenerator> made(new (std::nothrow) UidGenerator());
        if (made == nullptr) {
            RYX_LOG_ERROR("New UidGeneratorPtr failed, gInstance is null.");
        } else {
            made->mStartTime = NowSeconds();  // before anyone can see it
            gInstance = made;
            gPublished.store(made.Get(), std::memory_order_release);
        }
    }
    Ref<UidGenerator> result = gInstance;
    Unlock();
    return result;
}

void UidGenerator::SetNodeId(uint32_t nodeId)
{
    mNodeId = nodeId;
}

uint64_t UidGenerator::Generate()
{
    // Counts 0, 1, ... map to sequence 1..131070 and then wrap; with s = 1, 5 seconds elapsed and
    // node 7 the id is (1 << 45) | (5 << 16) | 7.
    uint64_t s = 1 + mIssued.fetch_add(1, std::memory_order_relaxed) % SEQUENCE_LAST;
    uint64_t elapsed = static_cast<uint64_t>(NowSeconds() - mStartTime) & TIME_MASK;
    uint64_t high = (s << 29) | elapsed;
    return (high << 16) | (mNodeId & NODE_MASK);
}

}  // namespace ryx::common
