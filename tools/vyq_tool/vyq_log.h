// Reporting of the key tool: every report is a run-log line
// "<file>:<line>] <text>" through the process logger (when it admits the
// level) and an audit record (user, "vyq tool", kind, text), always.
#pragma once

#include <memory>
#include <string>

namespace ryx {

class VyqEnv;

enum VyqLogLevel : int {
    VYQ_LEVEL_INFO = 2,
    VYQ_LEVEL_WARN = 3,
    VYQ_LEVEL_ERROR = 4,
};

// First text of every audit record; empty until InitVyqLog succeeds.
extern std::string gUser;

// Opens HOME/tools/logs/audit.log and the run log (standard error, WARN).
// 0, or -1 after printing why.
int InitVyqLog(const std::shared_ptr<VyqEnv> &env);

// The key-management layer's messages (1 error, 2 warning, 3 information,
// 4 debug, 5 trace) reported as the tool's own.
void VyqLogCallback(int level, const char *message);

void VyqReport(int level, const char *file, int line, const std::string &text);

}  // namespace ryx

#define VYQ_LOG_INFO(text) ::ryx::VyqReport(::ryx::VYQ_LEVEL_INFO, __FILE_NAME__, __LINE__, (text))
#define VYQ_LOG_WARN(text) ::ryx::VyqReport(::ryx::VYQ_LEVEL_WARN, __FILE_NAME__, __LINE__, (text))
#define VYQ_LOG_ERROR(text) ::ryx::VyqReport(::ryx::VYQ_LEVEL_ERROR, __FILE_NAME__, __LINE__, (text))
