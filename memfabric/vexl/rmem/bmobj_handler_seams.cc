// The request handling's places in the module start. Client requests of
// module 0 and node requests of module 3 are not served by this build: no
// IPC handler is registered and no module-3 row, so a client's request is
// dropped by the IPC server and a node request finds no handler.
#include <stddef.h>

#include "memfabric/vexl/rmem/bmobj_module.h"

extern "C" void *BmObjIpcModuleHandler(void)
{
    return NULL;
}

extern "C" int BmObjRpcHandlersRegister(void)
{
    return 0;
}

extern "C" void BmObjRpcHandlersUnregister(void) {}
