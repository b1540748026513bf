/*
 * Writes a finished log line through ylog's process logger, and does nothing while that logger or
 * its sink is unset.
 */
#include "common/util/log_line.h"

#include <spdlog/logger.h>

namespace ryx::common {

void LogHandOver(int32_t level, const std::string &text)
{
    auto *record = ryx::utilities::log::YLog::gLogger.load(std::memory_order_acquire);
    if (record == nullptr || record->mLogger == nullptr) {
        return;
    }
    record->mLogger->log(static_cast<spdlog::level::level_enum>(level), "{}", text);
}

}  // namespace ryx::common
