// Log and audit library used by every class-based part of the system.
//
// One logger object per process (`YLog::gLogger`): null until YLOG_Init
// succeeds, then a record with the spdlog logger, the current level and the
// debug switch. Writers read the record without a lock; it is never freed
// while the process runs.
//
// Levels: 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 CRITICAL (spdlog's
// numbering). Lines are handed over as log(level, "{}", text).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#define YLOG_API __attribute__((visibility("default")))

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace ryx::utilities::log {

struct YLogger {
    spdlog::logger *mLogger = nullptr;  // writes every line
    std::atomic<int32_t> mLevel{2};     // lines below it are not built
    std::atomic<uint8_t> mDebug{0};     // DEBUG lines only when non-zero
};

class YLOG_API YLog {
public:
    static std::atomic<YLogger *> gLogger;

    // Replaces the process logger by one over `sink` (tests capture lines
    // this way). Not for production use: earlier records stay allocated.
    static void InstallSink(std::shared_ptr<spdlog::sinks::sink> sink, int32_t level, bool debug);
    // Drops the process logger (gLogger null again).
    static void Uninstall();
};

}  // namespace ryx::utilities::log

extern "C" {

enum {
    // The default output: standard error, as YLOG_TYPE_STDERR.
    YLOG_TYPE_DEFAULT = 0,
    YLOG_TYPE_FILE = 1,    // rotating log file at the given path
    YLOG_TYPE_STDERR = 2,  // no file: standard error
};

// Creates the process logger. 0 on success, -1 on bad arguments or an
// unusable file (see YLOG_GetLastErrorMessage). A second call while a logger
// exists keeps the first one and returns 0. Level 1 (DEBUG) also turns the
// debug switch on. Thread-safe.
YLOG_API int YLOG_Init(int type, int level, const char *path, long long bytesPerFile, int fileCount);

// Opens the audit log, a rotating file of its own. 0 on success; a second
// call keeps the first audit log and returns 0.
YLOG_API int YLOG_AuditInit(const char *path, long long bytesPerFile, int fileCount);

// Writes `message` verbatim at `level` through the process logger; the tag,
// when not empty, is put in front as "[tag] ". 0 written, -1 no logger or bad
// level, 1 filtered out by the level.
YLOG_API int YLOG_LogMessage(int level, const char *tag, const char *message);

// Writes one audit record verbatim. 0 written, -1 no audit log.
YLOG_API int YLOG_AuditLogMessage(int level, const char *tag, const char *message);

// One audit record of four texts, written at INFO as
// "[subject][operation][object][outcome]" (at most 4095 characters; longer
// records are refused, never cut). 0 written, -1 for a null text or no audit
// log.
YLOG_API int YLOG_AuditLogMessageF(const char *subject, const char *operation, const char *object, const char *outcome);

// Text of the last failure of YLOG_Init or YLOG_AuditInit in this process;
// "" when none. The text belongs to the calling thread and stays valid until
// its next call.
YLOG_API const char *YLOG_GetLastErrorMessage(void);

}  // extern "C"
