// The request handling's places in the module start. Node requests of
// module 3 are not served by this build: no module-3 row, so a node request
// finds no handler.
#include <stddef.h>

#include "memfabric/vexl/rmem/bmobj_ipc.h"
#include "memfabric/vexl/rmem/bmobj_module.h"

extern "C" void *BmObjIpcModuleHandler(void)
{
    return reinterpret_cast<void *>(BmobjProcessMsg);
}

extern "C" int BmObjRpcHandlersRegister(void)
{
    return 0;
}

extern "C" void BmObjRpcHandlersUnregister(void) {}
