/*
 * Holds the profiling level in one atomic byte; SetTimeCountLevel stores a new level only when it
 * is at most 2.
 */
#include "common/util/time_counter.h"

#include "common/util/log_line.h"

namespace ryx::common {

std::atomic<uint8_t> TimeCounter::timeCounterLevel{0};

void TimeCounter::SetTimeCountLevel(uint8_t level)
{
    constexpr uint8_t maxLevel = 2;
    if (level <= maxLevel) {
        // A relaxed store is enough because the level is a lone flag and publishes no other data
        // to its readers.
        timeCounterLevel.store(level, std::memory_order_relaxed);
        RYX_LOG_INFO("Set profile level to <" << static_cast<uint32_t>(level) << ">.");
        return;
    }
    RYX_LOG_WARN("Failed to set profile level to <" << static_cast<uint32_t>(level) << ">, keep the original level <"
                                                    << static_cast<uint32_t>(timeCounterLevel.load()) << ">.");
}

}  // namespace ryx::common
