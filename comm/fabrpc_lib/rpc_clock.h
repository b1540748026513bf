// Choice of the clock source behind RyxRpcNowUs, made once at load.
#pragma once

#include <cstdint>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

// Scales counter ticks to microseconds at full precision (no rounding of the
// frequency to whole megahertz, so a 1.5 MHz counter keeps real time).
FABRPC_API uint64_t TicksToUs(uint64_t ticks, uint64_t freqHz);
// The generic counter serves only at 1 MHz and above; below, the monotonic clock.
FABRPC_API bool CounterUsable(uint64_t freqHz);
// Fixes the source; run by library load.
void InitRpcClock();

}  // namespace ryx::rpc
