/*
 * Routes engine log lines to the host's callback when one is set, or otherwise formats them with a
 * local time stamp and level name onto standard output; the logger itself is a process-wide
 * instance created on first use.
 */
#include "tierswap/src/tierswap_log.h"

#include <cstdio>
#include <ctime>
#include <new>
#include <string>

namespace ryx::tierswap {

TsClockFunc gTsClock = [](struct timeval *tv) { return gettimeofday(tv, nullptr); };

TierswapLog *TierswapLog::gLogger = nullptr;
std::mutex TierswapLog::gMutex;

namespace {
const char *const LOG_LEVEL_STR[] = {"trace", "debug", "info", "warn", "error"};
}

TierswapLog *TierswapLog::Instance()
{
    TierswapLog *logger = __atomic_load_n(&gLogger, __ATOMIC_ACQUIRE);
    if (logger != nullptr) {
        return logger;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    // Re-checked under the mutex so two first callers do not both allocate.
    if (gLogger == nullptr) {
        logger = new (std::nothrow) TierswapLog();
        if (logger == nullptr) {
            std::printf("Failed to new TierswapLog, probably out of memory");
            std::fflush(stdout);
            return nullptr;
        }
        __atomic_store_n(&gLogger, logger, __ATOMIC_RELEASE);
    }
    return gLogger;
}

void TierswapLog::Log(int32_t level, const std::ostringstream &text)
{
    TsLogCallback cb = mCallback.load(std::memory_order_acquire);
    if (cb != nullptr) {
        std::string line = text.str();
        // The callback gets the text without a time stamp or level name.
        cb(level, line.c_str());
        return;
    }
    LogInner(level, text.str());
}

void TierswapLog::LogInner(int32_t level, const std::string &text)
{
    // The range check keeps the level a valid index into LOG_LEVEL_STR.
    if (level < TS_LOG_TRACE || level > TS_LOG_ERROR) {
        std::printf("Failed to set TierswapLog level, level is out of LOG_LEVEL_STR\n");
        std::fflush(stdout);
        return;
    }
    struct timeval tv {};
    // A failing clock, time conversion or stamp format drops the line without any output.
    if (gTsClock(&tv) != 0) {
        return;
    }
    time_t secs = tv.tv_sec;
    struct tm local {};
    if (localtime_r(&secs, &local) == nullptr) {
        return;
    }
    char stamp[24] = {0};
    // The stamp format yields 20 characters plus its terminator, which fits the 24-byte buffer.
    if (std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S.", &local) == 0) {
        return;
    }
    // Six zero-padded digits: 5 microseconds must not read as half a second.
    std::printf("%s%06ld %s %s\n", stamp, static_cast<long>(tv.tv_usec), LOG_LEVEL_STR[level], text.c_str());
    std::fflush(stdout);
}

}  // namespace ryx::tierswap
