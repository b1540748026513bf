/*
 * Chooses once, in InitRpcClock, the function that RyxRpcNowUs calls through a plain pointer. On
 * aarch64 that is the virtual counter scaled by its frequency register, when the register reports
 * at least 1 MHz; otherwise it is CLOCK_MONOTONIC. The file also holds the C entry point of
 * FabrpcVersion.
 */
#include "comm/fabrpc_lib/rpc_clock.h"

#include <time.h>

#include "comm/fabrpc_lib/rpc_status.h"
#include "common/version/version_record.h"

namespace ryx::rpc {

namespace {

constexpr uint64_t US_PER_S = 1000000;

uint64_t MonotonicUs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are truncated, not rounded: 2 s and 999 ns give 2000000 us.
    return static_cast<uint64_t>(ts.tv_sec) * US_PER_S + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

#if defined(__aarch64__)
uint64_t gCounterFreq = 0;

uint64_t CounterUs()
{
    uint64_t count;
    asm volatile("mrs %0, cntvct_el0" : "=r"(count));
    return TicksToUs(count, gCounterFreq);
}
#endif

uint64_t (*gClockSource)() = MonotonicUs;

}  // namespace

uint64_t TicksToUs(uint64_t ticks, uint64_t freqHz)
{
    if (freqHz == 0) {
        return 0;
    }
    // Whole seconds first, then the remainder, so the product cannot overflow.
    uint64_t seconds = ticks / freqHz;
    uint64_t rest = ticks % freqHz;
    // Example at 1.5 MHz: 3000001 ticks give 2 s and a rest of 1, so the result is 2000000 +
    // 1000000/1500000 = 2000000 us.
    return seconds * US_PER_S + static_cast<uint64_t>((static_cast<unsigned __int128>(rest) * US_PER_S) / freqHz);
}

bool CounterUsable(uint64_t freqHz)
{
    return freqHz >= US_PER_S;
}

void InitRpcClock()
{
#if defined(__aarch64__)
    uint64_t freq;
    asm volatile("mrs %0, cntfrq_el0" : "=r"(freq));
    if (CounterUsable(freq)) {
        gCounterFreq = freq;
        gClockSource = CounterUs;
        return;
    }
#endif
    gClockSource = MonotonicUs;
}

}  // namespace ryx::rpc

extern "C" uint64_t RyxRpcNowUs(void)
{
    return ryx::rpc::gClockSource();
}

extern "C" int32_t FabrpcVersion(void)
{
    return ryx::common::PrintVersionRecord("fabrpc", ryx::common::BuildIdForm::FULL);
}
