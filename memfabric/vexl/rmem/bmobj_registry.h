/* Process-wide words of the object service: the init flags of the server
 * start, the serial counter of new objects, the performance switch and the
 * operator table the daemon plugs its slice-gather work into. The host sets
 * them during its start; the object operations only read them. */
#ifndef BMOBJ_REGISTRY_H
#define BMOBJ_REGISTRY_H

#include <stdint.h>

#include "memfabric/common/mf_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BM_HOOK_FUNC_NUM 3U
#define BM_HOOK_SLICE_GATHER 1U

/* The bit of the init flags that means local mode. */
#define BM_INIT_FLAG_LOCAL_MODE 2U

/* The slice-gather operator's form: (request, user data, buffer, buffer size,
 * produced length out); 0 after writing the produced length. */
typedef int (*BmHookFunc)(const void *request, void *userData, void *buffer, uint64_t bufferSize, uint64_t *produced);

typedef struct {
    uint32_t type;
    BmHookFunc func;
    void *userData;
    uint64_t value;
} BmHookFuncInfo;

void BMSetInitFlags(uint32_t flags);
uint32_t BMGetInitFlags(void);

/* The serial counter; the module start resets it. */
extern uint64_t g_bm_serial_no;
void BmObjResetSerialNo(void);
/* The next serial: (counter after an atomic add of 1) mod 0xffffffff. */
uint32_t BmObjNextSerialNo(void);

extern MF_API int32_t g_MfPerfSwitch;
void BmObj_SetPerfSwitch(int32_t value);
int BmObj_GetPerfSwitch(void);

/* A type above 2 logs and changes nothing. */
MF_API void BM_RegisterOperatorFunc(uint32_t type, BmHookFunc func, void *userData, uint64_t value);
/* The row of a type (a copy), or null after a log for a type above 2. */
const BmHookFuncInfo *getBmHookFuncInfo(uint32_t type);

#ifdef __cplusplus
}
#endif

#endif
