// The "cluster" row of the module table: the link layer, then membership;
// and the row's exit, which leaves the cluster again.
#include <atomic>

#include "memfabric/common/mf_exit_hook.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/control/cluster/cluster_meta.h"

namespace {

std::atomic<bool> gClusterStarted{false};

// The host's server exit leaves the fabric running until the process ends,
// and the host closes its ZooKeeper session at exit. Registered after that
// session was opened, this runs first: the capacity task and the monitors
// are joined and the handle is dropped while the session is still open.
void LeaveAtProcessExit()
{
    ClusterFormExit();
}

}  // namespace

extern "C" int ClusterFormInit(void)
{
    int ret = ClusterUcxLinkInit();
    if (ret != 0) {
        MF_LOG_ERR("Cluster link init failed, ret(%d).", ret);
        return ret;
    }
    ret = ClusterMetaInit();
    if (ret != 0) {
        MF_LOG_ERR("Cluster meta init failed, ret(%d).", ret);
        return ret;
    }
    gClusterStarted.store(true);
    if (MfRegisterExitHook(LeaveAtProcessExit) != 0) {
        MF_LOG_WARNING("Cluster exit hook not registered.");
    }
    return 0;
}

extern "C" void ClusterFormExit(void)
{
    if (!gClusterStarted.exchange(false)) {
        return;
    }
    ClusterMetaStop();
}
