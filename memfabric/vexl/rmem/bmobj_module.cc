// The module table of the object service and its start and stop.
#include "memfabric/vexl/rmem/bmobj_module.h"

#include <atomic>

#include "memfabric/common/mf_log.h"
#include "memfabric/platform/communication/trans_ipc.h"
#include "memfabric/vexl/rmem/bmobj_map.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"

namespace {

// Index of the module item whose init is forced to fail; -1 matches no item, so every init runs
// normally.
std::atomic<int32_t> gFailItem{-1};

int FailedForTest(int32_t item)
{
    return gFailItem.load(std::memory_order_relaxed) == item ? -1 : 0;
}

int RpcItemInit()
{
    return FailedForTest(0) != 0 ? -1 : BmObjRegRpcMsgHandle();
}

int IpcItemInit()
{
    return FailedForTest(1) != 0 ? -1 : BmObjInitIpc();
}

int NsItemInit()
{
    return FailedForTest(2) != 0 ? -1 : NsMetaInit();
}

}  // namespace

// Items start in table order and stop in reverse. BmObj_Init and BmObj_Exit both skip a null exit.
BmModuleItem g_BmModule[BM_MODULE_ITEM_NUM] = {
    {RpcItemInit, BmObjUnregRpcMsgHandle},
    {IpcItemInit, BmObjExitIpc},
    {NsItemInit, NsMetaExit},
};

extern "C" void BmObjFailItemForTest(int32_t item)
{
    gFailItem.store(item, std::memory_order_relaxed);
}

extern "C" int BmObjRegRpcMsgHandle(void)
{
    // In local mode no module-3 rows are registered, and the item still reports success.
    if ((BMGetInitFlags() & BM_INIT_FLAG_LOCAL_MODE) != 0) {
        return 0;
    }
    return BmObjRpcHandlersRegister();
}

extern "C" void BmObjUnregRpcMsgHandle(void)
{
    BmObjRpcHandlersUnregister();
}

extern "C" int BmObjInitIpc(void)
{
    auto handler = reinterpret_cast<MfIpcHandleFunc>(BmObjIpcModuleHandler());
    // A null handler skips registration, and the descriptor table is still set up. A failed
    // registration returns before the table is touched.
    if (handler != nullptr && MF_RegModuleIpcHandle(0, handler) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm register ipc handle failed.");
        return -1;
    }
    int ret = BmObj_FdTableInit();
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm init fd table failed(%d).", ret);
        // Undoes this item's own half-done work, because BmObj_Init unwinds only the items before
        // a failing one.
        BmObjExitIpc();
    }
    return ret;
}

extern "C" void BmObjExitIpc(void)
{
    (void)MF_RegModuleIpcHandle(0, nullptr);
    // The socket stays: it starts once per process and serves the table the
    // next start fills again.
    BmObj_FdTableExit();
}

extern "C" int BmObj_Init(void)
{
    // Resets the serial counter before any item starts.
    BmObjResetSerialNo();
    for (uint32_t i = 0; i < BM_MODULE_ITEM_NUM; ++i) {
        if (g_BmModule[i].init() == 0) {
            continue;
        }
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj initialize item(%d) failed.", static_cast<int>(i));
        // Exits run for items i-1 down to 0, never for the item that failed.
        for (uint32_t j = i; j > 0; --j) {
            if (g_BmModule[j - 1].exit != nullptr) {
                g_BmModule[j - 1].exit();
            }
        }
        return -1;
    }
    return 0;
}

extern "C" void BmObj_Exit(void)
{
    for (uint32_t i = BM_MODULE_ITEM_NUM; i > 0; --i) {
        if (g_BmModule[i - 1].exit != nullptr) {
            g_BmModule[i - 1].exit();
        }
    }
}
