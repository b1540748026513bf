/*
 * Sets up and feeds the key tool's two outputs. InitVyqLog opens the audit file and the run log,
 * VyqReport writes each report to both, and VyqLogCallback routes the key-management library's
 * messages into VyqReport.
 */
#include "tools/vyq_tool/vyq_log.h"

#include <spdlog/spdlog.h>

#include <cstdio>

#include "tools/vyq_tool/vyq_env.h"
#include "ylog.h"

namespace ryx {

std::string gUser;

namespace {

constexpr long long AUDIT_FILE_BYTES = 20971520;
constexpr int AUDIT_FILE_COUNT = 10;
constexpr int LOG_TYPE = 0;  // the log library's default output

// Any level other than info or warn is audited as "error log".
const char *AuditKind(int level)
{
    switch (level) {
        case VYQ_LEVEL_INFO:
            return "info log";
        case VYQ_LEVEL_WARN:
            return "warn log";
        default:
            return "error log";
    }
}

}  // namespace

void VyqReport(int level, const char *file, int line, const std::string &text)
{
    const auto *record = ryx::utilities::log::YLog::gLogger.load(std::memory_order_acquire);
    // VyqLogLevel's values 2, 3 and 4 equal spdlog's info, warn and err, so the cast keeps the
    // meaning. A logger at level 3 drops a level-2 report here, but the audit record below is
    // still written.
    if (record != nullptr && record->mLevel.load(std::memory_order_relaxed) <= level) {
        std::string logLine = std::string(file) + ":" + std::to_string(line) + "] " + text;
        record->mLogger->log(static_cast<spdlog::level::level_enum>(level), "{}", logLine);
    }
    YLOG_AuditLogMessageF(gUser.c_str(), "vyq tool", AuditKind(level), text.c_str());
}

int InitVyqLog(const std::shared_ptr<VyqEnv> &env)
{
    std::string auditPath = env->GetHome() + "/tools/logs/audit.log";
    if (YLOG_AuditInit(auditPath.c_str(), AUDIT_FILE_BYTES, AUDIT_FILE_COUNT) != 0) {
        std::printf("Initialize YLOG audit failed.\n");
        std::fflush(stdout);
        return -1;
    }
    if (YLOG_Init(LOG_TYPE, VYQ_LEVEL_WARN, nullptr, 0, 0) != 0) {
        std::printf("Initialize YLOG failed.\n");
        std::fflush(stdout);
        return -1;
    }
    // gUser is set only after both logs open.
    gUser = env->GetUser();
    return 0;
}

void VyqLogCallback(int level, const char *message)
{
    if (message == nullptr) {
        VYQ_LOG_ERROR("vyq log msg is null");
        return;
    }
    // Level 3 becomes info and level 2 becomes warning. Every other level, the library's 1, 4 and
    // 5 included, is reported as an error.
    switch (level) {
        case 3:
            VYQ_LOG_INFO(message);
            break;
        case 2:
            VYQ_LOG_WARN(message);
            break;
        default:
            VYQ_LOG_ERROR(message);
            break;
    }
}

}  // namespace ryx
