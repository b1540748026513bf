// The calling thread's last error: a code and a message. Failing functions
// record it and return the code; exported APIs read it back on the same
// thread. Each image that carries the common code has its own records.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "common/util/referable.h"
#include "common/util/result.h"

namespace ryx::common {

// Printed in place of the record's message when a thread has none.
inline constexpr const char *UNKNOWN_EXCEPTION_MSG = "unknown exception msg";

// Owned by its thread's slot, never by a Ref: its count stays 0.
class ErrorInfo : public Referable {
public:
    ErrorInfo(uint32_t code, std::string message, int32_t value)
        : mErrorCode(code), mErrorMessage(std::move(message)), mErrorValue(value)
    {}
    ~ErrorInfo() override = default;

    uint32_t mErrorCode;
    std::string mErrorMessage;
    int32_t mErrorValue;  // auxiliary; recorded, read by nobody
};

// Replaces the thread's record, writes message at ERROR (verbatim) and
// returns code unchanged. Without memory the record is cleared instead.
uint32_t RyxSetErrorInfo(uint32_t code, const std::string &message);
uint32_t RyxSetErrorInfo(uint32_t code, const std::string &message, int32_t value);

// Copies info's code and message into a new record (auxiliary 0); null clears
// the record. Writes no log line.
void RyxSetErrorInfo(const ErrorInfo *info);

// The thread's record or null. Valid until the thread's next RyxSetErrorInfo.
const ErrorInfo *RetrieveErrorInfo();

// As RyxSetErrorInfo(code, message) without the log line, for callers that
// logged at their own line already. Returns code.
uint32_t StoreErrorInfo(uint32_t code, const std::string &message);

// A cause found below the call that fails (a client whose security could not
// be set up): the next failure this thread records ends with "; " and it,
// unless its message holds it already, and the note is gone. Empty drops it.
void NoteFailureCause(const std::string &cause);

// Exception boundary: a thrown int e gives (e << 1) | 1 and leaves the record;
// a standard exception records code 1 with its text and gives 1; anything
// else records 2000001 with "<file>:<line>" and gives 2000001.
uint32_t ResultOfException(std::exception_ptr error, const char *file, int line);

}  // namespace ryx::common

// catch (...) { return RYX_RESULT_OF_CURRENT_EXCEPTION(); }
#define RYX_RESULT_OF_CURRENT_EXCEPTION() \
    ::ryx::common::ResultOfException(std::current_exception(), __FILE_NAME__, __LINE__)
