// The object service's process-wide words.
#include "memfabric/vexl/rmem/bmobj_registry.h"

#include <atomic>

#include "memfabric/common/mf_log.h"

uint64_t g_bm_serial_no = 0;
int32_t g_MfPerfSwitch = 0;

namespace {

// The flags are stored and loaded atomically, so a value set during start is seen whole by any
// thread.
std::atomic<uint32_t> gInitFlags{0};

// There is one row per operator type, and each row's type equals its index. Registration fills in
// only the function, user data and value of a row.
BmHookFuncInfo g_BmHookFuncs[BM_HOOK_FUNC_NUM] = {
    {0, nullptr, nullptr, 0},
    {1, nullptr, nullptr, 0},
    {2, nullptr, nullptr, 0},
};

}  // namespace

extern "C" void BMSetInitFlags(uint32_t flags)
{
    gInitFlags.store(flags);
}

extern "C" uint32_t BMGetInitFlags(void)
{
    return gInitFlags.load();
}

extern "C" void BmObjResetSerialNo(void)
{
    __atomic_store_n(&g_bm_serial_no, 0, __ATOMIC_SEQ_CST);
}

extern "C" uint32_t BmObjNextSerialNo(void)
{
    uint64_t value = __atomic_add_fetch(&g_bm_serial_no, 1, __ATOMIC_SEQ_CST);
    // The serial wraps below 0xffffffff. A counter of 0xfffffffe gives 0xfffffffe, 0xffffffff
    // gives 0, and 0x100000000 gives 1, so the serial 0xffffffff is never returned.
    return static_cast<uint32_t>(value % 0xffffffffULL);
}

extern "C" void BmObj_SetPerfSwitch(int32_t value)
{
    __atomic_store_n(&g_MfPerfSwitch, value, __ATOMIC_RELAXED);
}

extern "C" int BmObj_GetPerfSwitch(void)
{
    // Any nonzero stored value reads back as 1.
    return __atomic_load_n(&g_MfPerfSwitch, __ATOMIC_RELAXED) != 0 ? 1 : 0;
}

extern "C" void BM_RegisterOperatorFunc(uint32_t type, BmHookFunc func, void *userData, uint64_t value)
{
    if (type >= BM_HOOK_FUNC_NUM) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bm register ops func input opcode(%d) error.", static_cast<int>(type));
        return;
    }
    // A later registration of the same type replaces the earlier function, user data and value.
    g_BmHookFuncs[type].func = func;
    g_BmHookFuncs[type].userData = userData;
    g_BmHookFuncs[type].value = value;
}

extern "C" const BmHookFuncInfo *getBmHookFuncInfo(uint32_t type)
{
    if (type >= BM_HOOK_FUNC_NUM) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bm get ops func input opcode(%d) error.", static_cast<int>(type));
        return nullptr;
    }
    // The pointer is to the table's own row, so it reflects any later registration of that type.
    return &g_BmHookFuncs[type];
}
