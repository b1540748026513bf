// The swap engine's own logger: lines go to the host's callback, or to
// standard output with a time stamp and the level name when none is set.
// The engine carries no log library of its own.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>

namespace ryx::tierswap {

enum TsLogLevel : int32_t { TS_LOG_TRACE = 0, TS_LOG_DEBUG = 1, TS_LOG_INFO = 2, TS_LOG_WARN = 3, TS_LOG_ERROR = 4 };

using TsLogCallback = void (*)(int32_t level, const char *text);

// Clock behind the standard-output time stamp; tests replace it.
using TsClockFunc = int (*)(struct timeval *tv);
extern TsClockFunc gTsClock;

class TierswapLog {
public:
    // The process-wide instance, made on first use; null only when it cannot
    // be allocated (the message is printed and the next call tries again).
    static TierswapLog *Instance();

    // Hands the text to the callback, level unchanged, or writes it on
    // standard output. Any thread; no lock.
    void Log(int32_t level, const std::ostringstream &text);
    // The standard-output writer: "<date time>.<usec> <level> <text>".
    void LogInner(int32_t level, const std::string &text);

    void SetCallback(TsLogCallback cb) { mCallback.store(cb, std::memory_order_release); }

    static TierswapLog *gLogger;
    static std::mutex gMutex;

private:
    std::atomic<TsLogCallback> mCallback{nullptr};
};

// File name without its directories, for the line prefix.
constexpr const char *TsBaseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

}  // namespace ryx::tierswap

// One log line: "<file>:<line>] " and the streamed pieces.
#define TS_LOG(level, pieces)                                                                        \
    do {                                                                                             \
        ::ryx::tierswap::TierswapLog *tsLogger_ = ::ryx::tierswap::TierswapLog::Instance();          \
        if (tsLogger_ != nullptr) {                                                                  \
            std::ostringstream tsStream_;                                                            \
            tsStream_ << ::ryx::tierswap::TsBaseName(__FILE__) << ":" << __LINE__ << "] " << pieces; \
            tsLogger_->Log((level), tsStream_);                                                      \
        }                                                                                            \
    } while (0)

#define TS_LOG_D(pieces) TS_LOG(::ryx::tierswap::TS_LOG_DEBUG, pieces)
#define TS_LOG_I(pieces) TS_LOG(::ryx::tierswap::TS_LOG_INFO, pieces)
#define TS_LOG_W(pieces) TS_LOG(::ryx::tierswap::TS_LOG_WARN, pieces)
#define TS_LOG_E(pieces) TS_LOG(::ryx::tierswap::TS_LOG_ERROR, pieces)
