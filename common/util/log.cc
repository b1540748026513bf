/*
 * Converts level names to numbers and back, and opens the daemon's run and audit logs through
 * ylog. The run log is opened first, so a failure of the audit log can be reported on it.
 */
#include "common/util/log.h"

#include <array>
#include <iostream>

#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "ylog.h"

namespace ryx::common {
namespace {

const std::array<std::string, 6> &LevelNames()
{
    // Positions match LogLevel, from TRACE at 0 to CRITICAL at 5.
    static const std::array<std::string, 6> names = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL"};
    return names;
}

}  // namespace

std::mutex Log::gLock;

uint32_t Log::StringToLogLevel(const std::string &name)
{
    const auto &names = LevelNames();
    for (uint32_t level = 0; level < names.size(); ++level) {
        if (names[level] == name) {
            return level;
        }
    }
    std::cout << "The log level is incorrect." << std::endl;
    return LOG_LEVEL_INFO;
}

std::string Log::LogLevelToString(uint32_t level)
{
    const auto &names = LevelNames();
    return level < names.size() ? names[level] : "Invalid";
}

uint32_t Log::Initialize(int32_t type, uint32_t level, const std::string &logDir, int32_t fileSize, int32_t fileCount,
                         bool flag)
{
    std::lock_guard<std::mutex> guard(gLock);
    // With logDir "/var/log" and host "n1" the run log is "/var/log/ryxd.n1.log". A failed uname
    // gives "/var/log/ryxd..log".
    const std::string host = RyxGetHostname();
    const std::string path = logDir + "/ryxd." + host + ".log";
    if (YLOG_Init(type, static_cast<int>(level), path.c_str(), fileSize, fileCount) != 0) {
        return 1;
    }
    const std::string auditPath = logDir + "/ryxd.audit." + host + ".log";
    int audit = YLOG_AuditInit(auditPath.c_str(), fileSize, fileCount);
    if (audit != 0) {
        // This line goes to the run log opened above, which stays open although 1 is returned.
        RYX_LOG_WARN("Failed to create audit log with ret " << audit);
        return 1;
    }
    RYX_LOG_INFO("Audit log created successfully.");
    return 0;
}

}  // namespace ryx::common
