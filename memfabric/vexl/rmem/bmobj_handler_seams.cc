// The client request handling's place in the module start: the module-0
// handler the IPC start registers.
#include <stddef.h>

#include "memfabric/vexl/rmem/bmobj_ipc.h"
#include "memfabric/vexl/rmem/bmobj_module.h"

extern "C" void *BmObjIpcModuleHandler(void)
{
    return reinterpret_cast<void *>(BmobjProcessMsg);
}
