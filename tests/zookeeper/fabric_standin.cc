// Stands in for the memory fabric: a shared object that links libzkglue (and
// nothing of the client), takes the process's session handle and writes
// through the same wrappers. Loaded by the tests with dlopen.
#include "zookeeper/zkglue.h"

#define FABRIC_API __attribute__((visibility("default")))

extern "C" {

FABRIC_API zhandle_t *FabricTakeHandle(void)
{
    return RyxGetZkHandle();
}

// Creates an ephemeral node on the shared session; the client's result.
FABRIC_API int FabricCreateEphemeral(const char *path, const char *value, int valueLen)
{
    zhandle_t *zh = RyxGetZkHandle();
    if (zh == nullptr) {
        return -1;
    }
    return DoDlZooCreate(zh, path, value, valueLen, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
}

}  // extern "C"
