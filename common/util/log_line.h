// Log lines: "<file>:<line>] <pieces>" handed to the process logger object of
// ylog as log(level, "{}", text). A line whose level is not admitted costs two
// tests and builds no text. Pieces are streamed, so cast 8-bit integers to
// print them as numbers.
//
//   RYX_LOG_INFO("Opened " << path << " with " << count << " files");
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "common/util/result.h"
#include "ylog.h"

namespace ryx::common {

enum LogLevel : int32_t {
    LOG_LEVEL_TRACE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_WARN = 3,
    LOG_LEVEL_ERROR = 4,
    LOG_LEVEL_CRITICAL = 5,
};

// DEBUG follows the debug switch only; every other level the current level.
inline bool LogAdmits(int32_t level)
{
    const auto *record = ryx::utilities::log::YLog::gLogger.load(std::memory_order_acquire);
    if (record == nullptr) {
        return false;
    }
    if (level == LOG_LEVEL_DEBUG) {
        return record->mDebug.load(std::memory_order_relaxed) != 0;
    }
    return record->mLevel.load(std::memory_order_relaxed) <= level;
}

// Writes an already built line; the text is never used as a pattern.
void LogHandOver(int32_t level, const std::string &text);

}  // namespace ryx::common

#define RYX_LOG_AT(level, pieces)                                                \
    do {                                                                         \
        if (::ryx::common::LogAdmits(level)) {                                   \
            std::ostringstream ryxLogStream_;                                    \
            ryxLogStream_ << __FILE_NAME__ << ":" << __LINE__ << "] " << pieces; \
            ::ryx::common::LogHandOver(level, ryxLogStream_.str());              \
        }                                                                        \
    } while (0)

#define RYX_LOG_DEBUG(pieces) RYX_LOG_AT(::ryx::common::LOG_LEVEL_DEBUG, pieces)
#define RYX_LOG_INFO(pieces) RYX_LOG_AT(::ryx::common::LOG_LEVEL_INFO, pieces)
#define RYX_LOG_WARN(pieces) RYX_LOG_AT(::ryx::common::LOG_LEVEL_WARN, pieces)
#define RYX_LOG_ERROR(pieces) RYX_LOG_AT(::ryx::common::LOG_LEVEL_ERROR, pieces)

// Failed checks. Each logs its fixed text at ERROR and returns from the caller.

// expr yields a result word; a non-zero one is returned as it is.
#define RYX_CHECK_RET(expr)                            \
    do {                                               \
        auto ryxCheckRet_ = (expr);                    \
        if (ryxCheckRet_ != 0) {                       \
            RYX_LOG_ERROR("Failed to execute " #expr); \
            return ryxCheckRet_;                       \
        }                                              \
    } while (0)

// A null pointer returns RYX_ERR_NULLPTR and records it as the thread's error.
#define RYX_CHECK_NOT_NULL_RET(ptr)                                                      \
    do {                                                                                 \
        if ((ptr) == nullptr) {                                                          \
            RYX_LOG_ERROR(                                                               \
                "Unexpected nullptr value "                                              \
                "(" #ptr ")");                                                           \
            return ::ryx::common::StoreErrorInfo(::ryx::common::RYX_ERR_NULLPTR,         \
                                                 "Unexpected nullptr value (" #ptr ")"); \
        }                                                                                \
    } while (0)

#define RYX_ASSERT_RET(cond, ret)                     \
    do {                                              \
        if (!(cond)) {                                \
            RYX_LOG_ERROR("Failed assert as " #cond); \
            return (ret);                             \
        }                                             \
    } while (0)

namespace ryx::common {
// Declared here for RYX_CHECK_NOT_NULL_RET; see error_info.h.
RyxResult StoreErrorInfo(RyxResult code, const std::string &message);
}  // namespace ryx::common
