/* Clocks, sleeps, one-off threads and the two exported switches. */
#ifndef MF_THREAD_H
#define MF_THREAD_H

#include <stdint.h>

#include "memfabric/common/mf_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*MfThreadFunc)(void *arg);

/* Real-time clock in nanoseconds. */
uint64_t MfGetNanoTime(void);
/* Monotonic clock in whole seconds. */
uint64_t MfGetSecondsTime(void);
/* Sleeps milliseconds / 1000 whole seconds: below 1000 it returns at once. */
void MFSleep(uint32_t milliseconds);
void MFUsleep(uint32_t microseconds);

/* Runs func(arg) on a new detached thread; the thread-creation error code,
 * 0 when the thread runs. */
int MFSwitchThreadAsync(void *arg, MfThreadFunc func);
/* The same, but waits for the thread to end. */
int MFSwitchThreadSync(void *arg, MfThreadFunc func);

/* Exported switches, 1 at start; nothing in the fabric reads them but the
 * getters. */
MF_API void MfSetTqvsSwitch(int32_t value);
MF_API int32_t MfGetTqvsSwitch(void);
MF_API void MFSwitchThreadSetPoolType(int32_t value);
MF_API int32_t MFSwitchThreadGetPoolType(void);

#ifdef __cplusplus
}
#endif

#endif
