// Level names and the node daemon's run and audit logs. The client
// libraries start the log library themselves (output type 2, no files).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace ryx::common {

class Log {
public:
    // Exact, case-sensitive "TRACE".."CRITICAL"; any other text prints "The
    // log level is incorrect." on standard output and gives 2 (INFO). Level 1
    // ("DEBUG") also turns on DEBUG lines once the log library is started
    // with it.
    static uint32_t StringToLogLevel(const std::string &name);
    // The name of 0..5, "Invalid" above.
    static std::string LogLevelToString(uint32_t level);

    // Opens logDir + "/ryxd.<host>.log" and logDir + "/ryxd.audit.<host>.log"
    // (fileSize bytes per file, fileCount files). 0 when both are open; 1
    // when the run log fails (nothing opened; YLOG_GetLastErrorMessage says
    // why) or the audit log fails (WARN line; the run log stays open).
    // flag is accepted and not used. Serialised by gLock.
    static uint32_t Initialize(int32_t type, uint32_t level, const std::string &logDir, int32_t fileSize,
                               int32_t fileCount, bool flag);

    static std::mutex gLock;
};

}  // namespace ryx::common
