// Inside of the key-management extension: contexts, logging, the platform
// callback tables and the helpers the operations share. Not exported.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "keymgmt/ke_api.h"
#include "vyq.h"

namespace ryx::keymgmt {

constexpr uint32_t kKindGlobal = 1;
constexpr uint32_t kKindHeld = 2;

constexpr int kLevelError = 1;
constexpr int kLevelWarn = 2;
constexpr int kLevelInfo = 3;

struct KeExtRecord {
    uint32_t kind;
    uint32_t semPerm;  // kind 2 only
    uint32_t semKey;   // kind 2 only
    KeCbParam *cb;     // the context's own copy (zero-filled for kind 1)
};

}  // namespace ryx::keymgmt

struct KeContext {
    uint32_t kind;
    uint32_t qndAlgId;
    uint32_t hmacAlgId;
    uint64_t instance;
    ryx::keymgmt::KeExtRecord *ext;
    uint32_t state;  // 1 once initialisation completed
};

namespace ryx::keymgmt {

// Where the messages of one context go.
struct LogTarget {
    uint32_t kind;
    void *logParam;
};
LogTarget TargetOf(const KeContext *ctx);
inline LogTarget GlobalTarget()
{
    return {kKindGlobal, nullptr};
}

void KeLog(const LogTarget &target, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void KeVLog(const LogTarget &target, int level, const char *fmt, va_list ap);
// Handle-callback messages: standard error at error level, whatever the level.
void KeStderr(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int ProcessId();

// Process-wide state.
extern std::atomic<KeLoggerCallback> gLogCb;
extern std::atomic<KeLoggerCallbackEx> gLogCbEx;
extern std::atomic<KeUpdateKsfCallback> gUpdateCb;
extern std::atomic<KeUpdateKsfCallbackEx> gUpdateCbEx;
extern std::atomic<KeMkHasChangedCallback> gMkCb;
extern std::atomic<KeMkHasChangedCallbackEx> gMkCbEx;
extern std::atomic<uint32_t> gSemPerm;
extern std::atomic<uint32_t> gSemKey;
extern std::atomic<uint32_t> gRandomCalls;
extern std::atomic<uint32_t> gRandomDeviceReads;  // test seam: reads of the random device
extern KeContext *gContext;
pthread_rwlock_t *GlobalLock();
std::mutex &SetterMutex();  // Ex setters and the hardware table

uint32_t ConvertToKeErrorCode(const LogTarget &target, uint64_t code);
// 0, or 1001 / 1007 / 1008 for a context that cannot serve.
uint32_t CheckContext(const KeContext *ctx);
uint32_t ReleaseContext(KeContext *ctx);

// Base64 without line breaks; the text is NUL-terminated.
uint32_t EncodeBase64(const LogTarget &target, const uint8_t *data, uint32_t len, char **text, uint32_t *textLen);
uint32_t DecodeBase64(const LogTarget &target, const char *text, uint32_t len, uint8_t **data, uint32_t *dataLen);
// 0 when len bytes came from "/dev/random", else 15.
uint32_t ReadRandomDevice(uint8_t *buf, uint32_t len);
// Frees after wiping.
void WipeFree(void *p, size_t len);

// Platform callback tables: kind 1 or 2, version 0 files or 1 memory,
// hardware slots filled for enableHw 1.
void FillCallbackTable(uint32_t kind, uint16_t version, bool enableHw, YeltCallbacks *table);

// The key table of one key (information level).
void LogKeyTableHeader(const LogTarget &target);
void LogKeyRow(const LogTarget &target, const KeMkInfo *info);
int FormatDate(const LogTarget &target, const KeDateTime *date, char *buf, size_t len);

// Hardware table installed by KeSetHwCallBackEx (null entries until then).
const KeHwCallBack *InstalledHw();

}  // namespace ryx::keymgmt

namespace ryx::keymgmt {

// Read side of the process-wide lock for one call.
class ReadLock {
public:
    ReadLock() { pthread_rwlock_rdlock(GlobalLock()); }
    ~ReadLock() { pthread_rwlock_unlock(GlobalLock()); }
    ReadLock(const ReadLock &) = delete;
    ReadLock &operator=(const ReadLock &) = delete;
};

}  // namespace ryx::keymgmt

// The process-wide half of an operation pair: the read lock, the context
// check, then the shared operation on the process-wide context.
#define KE_GLOBAL_CALL(op, ...)                                                                \
    do {                                                                                       \
        ::ryx::keymgmt::ReadLock keLock;                                                       \
        if (::ryx::keymgmt::gContext == nullptr) {                                             \
            ::ryx::keymgmt::KeLog(::ryx::keymgmt::GlobalTarget(), ::ryx::keymgmt::kLevelError, \
                                  "No initialize the VYQ component");                          \
            return KE_RET_NOT_INIT;                                                            \
        }                                                                                      \
        return op(::ryx::keymgmt::gContext, ##__VA_ARGS__);                                    \
    } while (0)

// Returns the context check's code when the context cannot serve.
#define KE_CHECK_CONTEXT(ctx)                                 \
    do {                                                      \
        uint32_t keCheck = ::ryx::keymgmt::CheckContext(ctx); \
        if (keCheck != KE_RET_SUCCESS) {                      \
            return keCheck;                                   \
        }                                                     \
    } while (0)
