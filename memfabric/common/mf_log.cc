// The fabric's log line and audit record over ylog; bounded formatting by chkmem.
#include "memfabric/common/mf_log.h"

#include <stdarg.h>

#include <atomic>

#include "chkmem.h"
#include "memfabric/common/mf_thread.h"
#include "ylog.h"

namespace {

// Formats fabric log lines and audit records into 512-byte stack buffers with the bounded chkmem
// calls, then hands them to ylog. MF_Glog maps the fabric level to a ylog level through a table.
// MF_AuditGlog turns event and kind numbers into names by indexing two string tables. The rate
// limiter reads its clock through an atomic function pointer that tests may replace.
constexpr size_t LOG_BUF_SIZE = 512;
// This ylog level is used for the fallback line when the message cannot be formatted, and for
// every audit record.
constexpr int YLOG_LEVEL_INFO = 2;

// ylog levels of the fabric's levels 0 info, 1 warning, 2 error, 3 debug.
constexpr int YLOG_LEVEL_OF[] = {2, 3, 4, 1};

// Entries are indexed by the header's MF_AUDIT_ event numbers 0..5, in the same order. A new event
// needs an entry here and a raised bound in MF_AuditGlog's check.
const char *const AUDIT_EVENTS[] = {"START_MF_SERVICE",     "STOP_MF_SERVICE", "CONNECT_ZOOKEEPER",
                                    "DISCONNECT_ZOOKEEPER", "RW_ZOOKEEPER",    "CLOSE_ZOOKEEPER"};
const char *const AUDIT_KINDS[] = {"BIG_MEM", "META_ZK"};

// Null selects MfGetSecondsTime. The test setter's release store pairs with the acquire load in
// MfLogLimitNow.
std::atomic<MfLogClock> gLimitClock{nullptr};

}  // namespace

extern "C" void MF_Glog(int level, const char *func, int line, const char *file, const char *format, ...)
{
    char prefix[LOG_BUF_SIZE];
    // The prefix opens a bracket before the function name and never closes it. If this format
    // fails, the line is dropped with no output at all.
    if (sprintf_s(prefix, sizeof(prefix), "[MF] %s %d [%s", file, line, func) < 0) {
        return;
    }
    char message[LOG_BUF_SIZE];
    va_list args;
    va_start(args, format);
    // The count of size - 1 leaves room for the NUL.
    int written = vsnprintf_s(message, sizeof(message), sizeof(message) - 1, format, args);
    va_end(args);
    if (written < 0) {
        (void)YLOG_LogMessage(YLOG_LEVEL_INFO, prefix, "vsnprintf_s failed. ");
        return;
    }
    // The level is checked only after formatting, so level -1 or 4 formats its message and then
    // writes nothing.
    if (level < 0 || level > MF_LOG_DEBUG) {
        return;
    }
    (void)YLOG_LogMessage(YLOG_LEVEL_OF[level], prefix, message);
}

extern "C" void MF_GlogOther(int ylogLevel, const char *text)
{
    (void)YLOG_LogMessage(ylogLevel, "", text);
}

extern "C" void MF_AuditGlog(uint32_t event, uint32_t kind, int errorFlag)
{
    // Both values are unsigned, so only upper bounds are needed: event 6 or kind 2 returns here.
    if (event > MF_AUDIT_CLOSE_ZOOKEEPER || kind > MF_AUDIT_META_ZK) {
        return;
    }
    char record[LOG_BUF_SIZE];
    int len = sprintf_s(record, sizeof(record), "[%s][%s][%s][%s]", "MF", AUDIT_EVENTS[event], AUDIT_KINDS[kind],
                        errorFlag == 0 ? "OK" : "ERR");
    if (len > 0) {
        (void)YLOG_AuditLogMessage(YLOG_LEVEL_INFO, "", record);
    }
}

extern "C" uint64_t MfLogLimitNow(void)
{
    MfLogClock clock = gLimitClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : MfGetSecondsTime();
}

extern "C" void MfLogSetLimitClockForTest(MfLogClock clock)
{
    gLimitClock.store(clock, std::memory_order_release);
}
