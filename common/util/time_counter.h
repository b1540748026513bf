// The process-wide profiling level: 0 no time is measured, 1 client
// operations measure their main steps ("TimeCount " INFO lines), 2 also the
// finer steps inside each RPC call. Read without a lock at each measuring
// point; a change is seen by later measurements.
#pragma once

#include <atomic>
#include <cstdint>

namespace ryx::common {

class TimeCounter {
public:
    // Takes 0, 1 or 2 (INFO line); keeps the level otherwise (WARN line).
    static void SetTimeCountLevel(uint8_t level);

    static std::atomic<uint8_t> timeCounterLevel;
};

}  // namespace ryx::common
