/* The fabric's log line, its rate-limited form and its audit record.
 *
 * MF_Glog adds the prefix "[MF] <file> <line> [<function>" and hands the line
 * to ylog; fabric levels 0 info, 1 warning, 2 error, 3 debug, any other level
 * is dropped. It keeps no state and may be called from any thread. */
#ifndef MF_LOG_H
#define MF_LOG_H

#include <stdint.h>
#include <string.h>

#include "memfabric/common/mf_export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { MF_LOG_INFO = 0, MF_LOG_WARN = 1, MF_LOG_ERROR = 2, MF_LOG_DEBUG = 3 };

MF_API void MF_Glog(int level, const char *func, int line, const char *file, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

/* Passes text unchanged to ylog at its own level, without a prefix (the swap
 * engine's log function). */
void MF_GlogOther(int ylogLevel, const char *text);

/* Events 0..5 and kinds 0..1 of the audit record; anything else records
 * nothing. errorFlag 0 is "OK", any other value "ERR". */
enum {
    MF_AUDIT_START_MF_SERVICE = 0,
    MF_AUDIT_STOP_MF_SERVICE = 1,
    MF_AUDIT_CONNECT_ZOOKEEPER = 2,
    MF_AUDIT_DISCONNECT_ZOOKEEPER = 3,
    MF_AUDIT_RW_ZOOKEEPER = 4,
    MF_AUDIT_CLOSE_ZOOKEEPER = 5,
};
enum { MF_AUDIT_BIG_MEM = 0, MF_AUDIT_META_ZK = 1 };
void MF_AuditGlog(uint32_t event, uint32_t kind, int errorFlag);

/* Clock of the rate limiter: MfGetSecondsTime unless a test put another one. */
typedef uint64_t (*MfLogClock)(void);
uint64_t MfLogLimitNow(void);
void MfLogSetLimitClockForTest(MfLogClock clock);

#ifdef __cplusplus
}
#endif

#define MF_FILE_BASENAME (strrchr(__FILE__, '/') != NULL ? strrchr(__FILE__, '/') + 1 : __FILE__)

#define MF_LOG(level, ...) MF_Glog((level), __func__, __LINE__, MF_FILE_BASENAME, __VA_ARGS__)
#define MF_LOG_ERR(...) MF_LOG(MF_LOG_ERROR, __VA_ARGS__)
#define MF_LOG_WARNING(...) MF_LOG(MF_LOG_WARN, __VA_ARGS__)
#define MF_LOG_INF(...) MF_LOG(MF_LOG_INFO, __VA_ARGS__)
#define MF_LOG_DBG(...) MF_LOG(MF_LOG_DEBUG, __VA_ARGS__)

/* A guarded call site: a burst of 3 lines, then one per 5 seconds (15 tokens,
 * one back per second, 5 per line); the count of dropped lines is reported at
 * most every 15 seconds, in front of a line that passes. The state is per
 * site; concurrent callers share it without a lock, so counts are only
 * approximate, but every access is atomic. */
#define MF_LOG_LIMIT(level, ...)                                                                           \
    do {                                                                                                   \
        static int64_t mfLimTokens_ = 15;                                                                  \
        static uint64_t mfLimLast_ = 0;                                                                    \
        static uint32_t mfLimDropped_ = 0;                                                                 \
        static uint64_t mfLimSummary_ = 0;                                                                 \
        uint64_t mfLimNow_ = MfLogLimitNow();                                                              \
        int64_t mfLimAvail_ = __atomic_load_n(&mfLimTokens_, __ATOMIC_RELAXED) +                           \
                              (int64_t)(mfLimNow_ - __atomic_load_n(&mfLimLast_, __ATOMIC_RELAXED));       \
        if (mfLimAvail_ > 15) {                                                                            \
            mfLimAvail_ = 15;                                                                              \
        }                                                                                                  \
        if (mfLimAvail_ < 5) {                                                                             \
            __atomic_store_n(&mfLimTokens_, mfLimAvail_, __ATOMIC_RELAXED);                                \
            __atomic_store_n(&mfLimLast_, mfLimNow_, __ATOMIC_RELAXED);                                    \
            __atomic_fetch_add(&mfLimDropped_, 1, __ATOMIC_RELAXED);                                       \
        } else {                                                                                           \
            __atomic_store_n(&mfLimTokens_, mfLimAvail_ - 5, __ATOMIC_RELAXED);                            \
            uint32_t mfLimCount_ = __atomic_load_n(&mfLimDropped_, __ATOMIC_RELAXED);                      \
            if (mfLimCount_ != 0 && mfLimNow_ - __atomic_load_n(&mfLimSummary_, __ATOMIC_RELAXED) >= 15) { \
                MF_LOG((level), "print: %u messages suppressed.", mfLimCount_);                            \
                __atomic_store_n(&mfLimDropped_, 0, __ATOMIC_RELAXED);                                     \
                __atomic_store_n(&mfLimSummary_, mfLimNow_, __ATOMIC_RELAXED);                             \
            }                                                                                              \
            __atomic_store_n(&mfLimLast_, mfLimNow_, __ATOMIC_RELAXED);                                    \
            MF_LOG((level), __VA_ARGS__);                                                                  \
        }                                                                                                  \
    } while (0)

#endif
