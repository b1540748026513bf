#include "common/util/uid_generator.h"

#include <ctime>
#include <new>

#include "common/util/log_line.h"

namespace ryx::common {
namespace {

constexpr uint32_t SEQUENCE_WRAP = 0x1FFFF;
constexpr uint64_t TIME_MASK = 0x1FFFFFFF;
constexpr uint64_t NODE_MASK = 0xFFFF;

// One spin flag for the sequences of all generators and the shared instance.
std::atomic<uint8_t> gSpin{0};
Ref<UidGenerator> gInstance;
// Published only after the instance is complete; read without the flag.
std::atomic<UidGenerator *> gPublished{nullptr};

void Lock()
{
    while (gSpin.exchange(1, std::memory_order_acquire) != 0) {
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
    Lock();
    uint32_t s = mSequence;
    mSequence = (s + 1 == SEQUENCE_WRAP) ? mSequenceStart : s + 1;
    Unlock();
    uint64_t elapsed = static_cast<uint64_t>(NowSeconds() - mStartTime) & TIME_MASK;
    uint64_t high = (static_cast<uint64_t>(s & SEQUENCE_WRAP) << 29) | elapsed;
    return (high << 16) | (mNodeId & NODE_MASK);
}

}  // namespace ryx::common
