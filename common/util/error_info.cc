/*
 * Keeps each thread's last error record and a pending cause note. Every setter goes through
 * Replace, which frees the old record before allocating the new one. WithCause attaches the note
 * only to codes whose low bit is set, then drops it.
 */
#include "common/util/error_info.h"

#include <memory>
#include <new>

#include "common/util/log_line.h"

namespace ryx::common {
namespace {

// The slot frees its record when the thread ends (JVM threads come and go).
thread_local std::unique_ptr<ErrorInfo> gLastErrorInfo;

// Set by NoteFailureCause; it stays until a failure code consumes it.
thread_local std::string gFailureCause;

// A failure's message with the noted cause, which it takes.
std::string WithCause(uint32_t code, std::string message)
{
    // An even code leaves the note waiting. With cause "tls off", a failure "connect failed"
    // becomes "connect failed; tls off".
    if ((code & 1U) == 0 || gFailureCause.empty()) {
        return message;
    }
    if (message.find(gFailureCause) == std::string::npos) {
        message += "; " + gFailureCause;
    }
    gFailureCause.clear();
    return message;
}

void Replace(uint32_t code, std::string message, int32_t value)
{
    // Freed first: when the new allocation fails the thread has no record rather than a stale one.
    gLastErrorInfo.reset();
    gLastErrorInfo.reset(new (std::nothrow) ErrorInfo(code, std::move(message), value));
}

}  // namespace

uint32_t RyxSetErrorInfo(uint32_t code, const std::string &message, int32_t value)
{
    std::string copy = WithCause(code, message);  // message may be the current record's own text
    Replace(code, copy, value);
    RYX_LOG_ERROR(copy);
    return code;
}

uint32_t RyxSetErrorInfo(uint32_t code, const std::string &message)
{
    return RyxSetErrorInfo(code, message, 0);
}

// Copies the fields before Replace frees the current record, which info may point to; the pending
// cause is not attached here.
void RyxSetErrorInfo(const ErrorInfo *info)
{
    if (info == nullptr) {
        gLastErrorInfo.reset();
        return;
    }
    uint32_t code = info->mErrorCode;
    std::string message = info->mErrorMessage;
    Replace(code, std::move(message), 0);
}

const ErrorInfo *RetrieveErrorInfo()
{
    return gLastErrorInfo.get();
}

uint32_t StoreErrorInfo(uint32_t code, const std::string &message)
{
    Replace(code, WithCause(code, message), 0);
    return code;
}

void NoteFailureCause(const std::string &cause)
{
    gFailureCause = cause;
}

uint32_t ResultOfException(std::exception_ptr error, const char *file, int line)
{
    try {
        std::rethrow_exception(error);
    } catch (int e) {
        return ResultOfThrownInt(e);
    } catch (const std::exception &e) {
        return StoreErrorInfo(RYX_FAIL, e.what());
    } catch (...) {
        return StoreErrorInfo(RYX_ERR_UNKNOWN_EXCEPTION, std::string(file) + ":" + std::to_string(line));
    }
}

}  // namespace ryx::common
