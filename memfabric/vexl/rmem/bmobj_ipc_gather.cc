// The gather requests of the client IPC handler. The gather operations are
// not part of this build: every gather request fails its check.
#include "memfabric/vexl/rmem/bmobj_ipc_gather.h"

#include "memfabric/common/mf_log.h"

extern "C" int BmIpcGatherCheckInfo(uint32_t, uint8_t *, uint32_t)
{
    return -1;
}

extern "C" int BmIpcGatherRun(const BmIpcGatherArgs *, uint64_t *)
{
    return -1;
}
