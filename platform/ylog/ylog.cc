/*
 * Implements the process logger and the audit log over spdlog. YLOG_Init or YLog::InstallSink
 * builds an spdlog logger, and MakeRecord wraps it in a YLogger record published through gLogger.
 * YLOG_LogMessage then filters and writes through that record without a lock. The audit log is a
 * separate rotating logger in gAudit, which YLOG_AuditLogMessage copies under gInitLock before
 * writing. gInitLock also guards the kept loggers and records and the last error text, which
 * YLOG_GetLastErrorMessage copies out per thread.
 */
#include "ylog.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace ryx::utilities::log {

std::atomic<YLogger *> YLog::gLogger{nullptr};

namespace {

constexpr const char *kPattern = "[%Y-%m-%d %H:%M:%S.%e][%l][%P:%t] %v";
constexpr int kMaxLevel = 5;
// Bound on a four-text audit record including its brackets; a record must be shorter than this, so
// 4095 characters is the most ever written.
constexpr size_t kAuditBufLen = 4096;
// Four-text audit records are written at INFO.
constexpr int kAuditRecordLevel = 2;

std::mutex gInitLock;
std::string gLastError;
// Loggers and records are never freed: other threads, and code that runs
// during exit, may still write through them.
struct Kept {
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
    std::vector<YLogger *> records;
};
// Allocated with new and never deleted, so no destructor runs for it at exit and the pointers it
// holds stay valid.
Kept &gKept = *new Kept;
std::shared_ptr<spdlog::logger> gAudit;

// Stores the text for YLOG_GetLastErrorMessage and yields the -1 the public calls return; every
// caller holds gInitLock, which guards gLastError.
int Fail(const std::string &text)
{
    gLastError = text;
    return -1;
}

// Callers hold gInitLock, which is what guards gKept's vectors. spdlog's own level is opened fully
// so that mLevel and mDebug, read lock-free by writers, are the only filter.
YLogger *MakeRecord(std::shared_ptr<spdlog::logger> logger, int32_t level, bool debug)
{
    logger->set_level(spdlog::level::trace);  // filtering is done by the record
    logger->set_pattern(kPattern);
    // Every line the record lets through reaches the file when written: an
    // operator tailing it, a script waiting for a line and a look after a
    // SIGKILL all need the INFO lines too.
    logger->flush_on(spdlog::level::trace);
    auto *record = new YLogger;
    record->mLogger = logger.get();
    record->mLevel.store(level);
    record->mDebug.store(debug ? 1 : 0);
    gKept.loggers.push_back(std::move(logger));
    gKept.records.push_back(record);
    return record;
}

bool ValidLevel(int level)
{
    return level >= 0 && level <= kMaxLevel;
}

// Example: files 3 gives a sink with 2 rotated files, the base plus two older ones, while files 1
// gives none. Callers have already checked that bytes and files are positive.
std::shared_ptr<spdlog::logger> MakeRotating(const std::string &name, const char *path, long long bytes, int files)
{
    // spdlog keeps the base file plus max_files older ones.
    size_t rotated = static_cast<size_t>(files - 1);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, static_cast<size_t>(bytes), rotated);
    return std::make_shared<spdlog::logger>(name, std::move(sink));
}

// message must be non-null, which callers check. Tag "net" and message "up" give "[net] up"; a
// null or empty tag leaves the message as it is.
std::string Tagged(const char *tag, const char *message)
{
    if (tag == nullptr || tag[0] == '\0') {
        return message;
    }
    return std::string("[") + tag + "] " + message;
}

}  // namespace

void YLog::InstallSink(std::shared_ptr<spdlog::sinks::sink> sink, int32_t level, bool debug)
{
    std::lock_guard<std::mutex> guard(gInitLock);
    auto logger = std::make_shared<spdlog::logger>("ylog-test", std::move(sink));
    gLogger.store(MakeRecord(std::move(logger), level, debug));
}

// The dropped record stays in gKept, so a writer that loaded it just before still writes through a
// live logger.
void YLog::Uninstall()
{
    std::lock_guard<std::mutex> guard(gInitLock);
    gLogger.store(nullptr);
}

}  // namespace ryx::utilities::log

using ryx::utilities::log::YLog;

extern "C" {

// The existing-logger test comes first, so arguments are ignored once a logger exists. spdlog
// throws on a file it cannot open, and the text becomes the error. The record is published only
// once fully built, and only level 1 turns the debug switch on.
int YLOG_Init(int type, int level, const char *path, long long bytesPerFile, int fileCount)
{
    std::lock_guard<std::mutex> guard(ryx::utilities::log::gInitLock);
    if (YLog::gLogger.load() != nullptr) {
        return 0;
    }
    if (!ryx::utilities::log::ValidLevel(level)) {
        return ryx::utilities::log::Fail("invalid log level " + std::to_string(level));
    }
    std::shared_ptr<spdlog::logger> logger;
    try {
        if (type == YLOG_TYPE_FILE) {
            if (path == nullptr || path[0] == '\0') {
                return ryx::utilities::log::Fail("log file path is empty");
            }
            if (bytesPerFile <= 0 || fileCount <= 0) {
                return ryx::utilities::log::Fail("log file size and count must be positive");
            }
            logger = ryx::utilities::log::MakeRotating("ylog", path, bytesPerFile, fileCount);
        } else if (type == YLOG_TYPE_STDERR || type == YLOG_TYPE_DEFAULT) {
            logger = std::make_shared<spdlog::logger>("ylog", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        } else {
            return ryx::utilities::log::Fail("invalid log output type " + std::to_string(type));
        }
    } catch (const std::exception &e) {
        return ryx::utilities::log::Fail(e.what());
    }
    YLog::gLogger.store(ryx::utilities::log::MakeRecord(std::move(logger), level, level == 1));
    return 0;
}

int YLOG_AuditInit(const char *path, long long bytesPerFile, int fileCount)
{
    std::lock_guard<std::mutex> guard(ryx::utilities::log::gInitLock);
    if (ryx::utilities::log::gAudit) {
        return 0;
    }
    if (path == nullptr || path[0] == '\0' || bytesPerFile <= 0 || fileCount <= 0) {
        return ryx::utilities::log::Fail("invalid audit log arguments");
    }
    try {
        auto logger = ryx::utilities::log::MakeRotating("ylog-audit", path, bytesPerFile, fileCount);
        logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e]%v");
        logger->flush_on(spdlog::level::trace);
        ryx::utilities::log::gAudit = std::move(logger);
    } catch (const std::exception &e) {
        return ryx::utilities::log::Fail(e.what());
    }
    return 0;
}

int YLOG_LogMessage(int level, const char *tag, const char *message)
{
    auto *record = YLog::gLogger.load(std::memory_order_acquire);
    if (record == nullptr || message == nullptr || !ryx::utilities::log::ValidLevel(level)) {
        return -1;
    }
    // DEBUG lines depend only on the debug switch, while other levels pass when at or above
    // mLevel. Example: mLevel 2 with debug on writes DEBUG and INFO lines but returns 1 for TRACE.
    if (level == 1 ? record->mDebug.load() == 0 : level < record->mLevel.load()) {
        return 1;
    }
    record->mLogger->log(static_cast<spdlog::level::level_enum>(level), "{}",
                         ryx::utilities::log::Tagged(tag, message));
    return 0;
}

int YLOG_AuditLogMessage(int level, const char *tag, const char *message)
{
    // The shared_ptr is copied under the lock so the read cannot race YLOG_AuditInit, and the
    // logger stays alive through the write.
    std::shared_ptr<spdlog::logger> audit;
    {
        std::lock_guard<std::mutex> guard(ryx::utilities::log::gInitLock);
        audit = ryx::utilities::log::gAudit;
    }
    if (!audit || message == nullptr || !ryx::utilities::log::ValidLevel(level)) {
        return -1;
    }
    audit->log(static_cast<spdlog::level::level_enum>(level), "{}", ryx::utilities::log::Tagged(tag, message));
    return 0;
}

int YLOG_AuditLogMessageF(const char *subject, const char *operation, const char *object, const char *outcome)
{
    if (subject == nullptr || operation == nullptr || object == nullptr || outcome == nullptr) {
        return -1;
    }
    std::string record;
    record.reserve(ryx::utilities::log::kAuditBufLen);
    for (const char *text : {subject, operation, object, outcome}) {
        record.append("[").append(text).append("]");
    }
    // Refused, never cut: a cut record could name the wrong object.
    if (record.size() >= ryx::utilities::log::kAuditBufLen) {
        return -1;
    }
    // An empty tag makes Tagged pass the record through unchanged. Example: texts "a", "b", "c",
    // "d" give "[a][b][c][d]", 12 characters.
    return YLOG_AuditLogMessage(ryx::utilities::log::kAuditRecordLevel, "", record.c_str());
}

const char *YLOG_GetLastErrorMessage(void)
{
    // Copied under the lock into per-thread storage, so a later failure on another thread cannot
    // change the text a caller is still reading.
    static thread_local std::string copy;
    std::lock_guard<std::mutex> guard(ryx::utilities::log::gInitLock);
    copy = ryx::utilities::log::gLastError;
    return copy.c_str();
}

}  // extern "C"
