// The module tables and the fabric's start and stop.
#include "memfabric/platform/adapter/compute/mf_module.h"

#include <atomic>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/common/mf_threadpool.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/gtm/spa/gva/gva_remote.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/platform/communication/trans.h"
#include "memfabric/platform/communication/trans_ipc.h"
#include "memfabric/vexl/rmem/bmobj_module.h"

namespace {

// Flags of the last MF_Init call or MF_SetInitFlags, kept with relaxed ordering and read back by
// MF_GetInitFlags.
std::atomic<uint32_t> gInitFlags{0};
// Set only after every row of the chosen table has started; while set, MF_Init returns 0 without
// reading the configuration or storing new flags.
bool gStarted = false;
// Rows of gActive started and not yet stopped.
MfModule *gActive = nullptr;
// Count of leading rows of gActive whose init succeeded. It is raised after each success, so
// MF_Exit stops exactly those rows.
uint32_t gStartedRows = 0;
std::atomic<uint32_t> gExitDelaySeconds{10};

// Runs the exit of rows count-1 down to 0 and skips null exits. With count 3, rows 2, 1 and 0 are
// stopped in that order.
void StopRows(MfModule *table, uint32_t count)
{
    for (uint32_t i = count; i > 0; --i) {
        if (table[i - 1].exit != nullptr) {
            table[i - 1].exit();
        }
    }
}

}  // namespace

MfModule g_mfCoreModule[MF_CORE_MODULE_NUM] = {
    {"pthreadpool", PthreadPoolInit, PthreadPoolExit},
    {"lva", LvaMemInit, LvaMemExit},
    {"trans_rpc", MF_TransInit, MF_TransExit},
    {"trans_ipc", MF_IpcInit, MF_IpcExit},
    {"gva", GVA_init, GVA_Exit},
    {"cluster", ClusterFormInit, ClusterFormExit},
    {"vexl_bmobj", BmObj_Init, BmObj_Exit},
};

MfModule g_localMode[MF_LOCAL_MODULE_NUM] = {
    {"pthreadpool", PthreadPoolInit, PthreadPoolExit},
    {"lva", LvaMemInit, LvaMemExit},
    {"trans_ipc", MF_IpcInit, MF_IpcExit},
    {"vexl_bmobj", BmObj_Init, BmObj_Exit},
};

extern "C" void MF_SetInitFlags(uint32_t flags)
{
    gInitFlags.store(flags, std::memory_order_relaxed);
}

extern "C" uint32_t MF_GetInitFlags(void)
{
    return gInitFlags.load(std::memory_order_relaxed);
}

extern "C" void DelayMfInitExit(void)
{
    uint32_t seconds = gExitDelaySeconds.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < seconds; ++i) {
        MFSleep(1000);
    }
}

extern "C" void MfSetInitExitDelayForTest(uint32_t seconds)
{
    gExitDelaySeconds.store(seconds, std::memory_order_relaxed);
}

extern "C" int MF_Init(const char *home, uint32_t flags)
{
    if (gStarted) {
        return 0;
    }
    // The flags are stored before the configuration is read, so they stay stored even when the
    // start fails.
    MF_SetInitFlags(flags);
    int ret = MfConfigInit(home);
    if (ret != 0) {
        MF_LOG_ERR("MF init config failed, ret(%d).", ret);
        DelayMfInitExit();
        return -1;
    }
    bool local = (flags & MF_INIT_FLAG_LOCAL_MODE) != 0;
    MfModule *table = local ? g_localMode : g_mfCoreModule;
    uint32_t rows = local ? MF_LOCAL_MODULE_NUM : MF_CORE_MODULE_NUM;
    gActive = table;
    gStartedRows = 0;
    for (uint32_t i = 0; i < rows; ++i) {
        // A row with a null init counts as started.
        if (table[i].init != nullptr && table[i].init() != 0) {
            MF_LOG_ERR("MF modules initialize item(%s) failed.", table[i].name);
            // Only rows 0 to i-1 are stopped, not the failing row i. In the core table, a failure
            // of "trans_ipc" (row 3) stops "trans_rpc", "lva" and "pthreadpool".
            StopRows(table, i);
            gStartedRows = 0;
            MF_LOG_ERR("MF Init modules failed, ret(%d).", -1);
            DelayMfInitExit();
            return -1;
        }
        gStartedRows = i + 1;
    }
    gStarted = true;
    return 0;
}

extern "C" int MF_Exit(void)
{
    // gActive stays set after exit, but with gStartedRows at 0 a second MF_Exit stops nothing.
    // Clearing gStarted makes the next MF_Init read the configuration again.
    if (gActive != nullptr) {
        StopRows(gActive, gStartedRows);
    }
    gStartedRows = 0;
    gStarted = false;
    return 0;
}
