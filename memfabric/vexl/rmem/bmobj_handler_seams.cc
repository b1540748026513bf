// The client request handling's place in the module start. Client requests
// of module 0 are not served by this build: no IPC handler is registered, so
// a client's request is dropped by the IPC server.
#include <stddef.h>

#include "memfabric/vexl/rmem/bmobj_module.h"

extern "C" void *BmObjIpcModuleHandler(void)
{
    return NULL;
}
