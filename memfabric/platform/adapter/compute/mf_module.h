/* Start-up of the memory fabric: the configuration, then the modules of one
 * table in order; a failure stops the started ones again, last to first.
 *
 * MF_Init and MF_Exit take no lock: the host calls them from its start-up and
 * shut-down thread only. */
#ifndef MF_MODULE_H
#define MF_MODULE_H

#include <stdint.h>

#include "memfabric/common/mf_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Init flag bits: also serve client IPC on the host address; local mode
 * (only "pthreadpool", "lva", "trans_ipc", "vexl_bmobj"). */
#define MF_INIT_FLAG_OUTER_IPC 1U
#define MF_INIT_FLAG_LOCAL_MODE 2U

typedef struct {
    const char *name;
    int (*init)(void);  /* 0 = started */
    void (*exit)(void); /* stops what init started; may be null */
} MfModule;

#define MF_CORE_MODULE_NUM 7
#define MF_LOCAL_MODULE_NUM 4

MF_API extern MfModule g_mfCoreModule[MF_CORE_MODULE_NUM];
MF_API extern MfModule g_localMode[MF_LOCAL_MODULE_NUM];

/* Reads <home>/conf/mf.conf and starts the modules; 0, also when already
 * started (nothing is read again), or -1 after the 10-second delay. */
MF_API int MF_Init(const char *home, uint32_t flags);
/* Stops the started modules, last to first; 0. */
MF_API int MF_Exit(void);
void MF_SetInitFlags(uint32_t flags);
uint32_t MF_GetInitFlags(void);
/* Sleeps before a failed start reports, as ten 1-second sleeps. */
void DelayMfInitExit(void);

/* Test hook: seconds DelayMfInitExit sleeps (10 by default). */
void MfSetInitExitDelayForTest(uint32_t seconds);

#ifdef __cplusplus
}
#endif

#endif
