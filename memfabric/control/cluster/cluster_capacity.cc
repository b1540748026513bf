// The capacity task: every period, the pool's total and used bytes go to
// "/mf/capacity/<local id>". A write that meets an expired session parks the
// task until the restore posts the semaphore.
#include <errno.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/control/cluster/cluster_internal.h"
#include "memfabric/control/cluster/cluster_zk.h"
#include "memfabric/gtm/spa/lva/lva_region.h"

namespace {

constexpr int Z_INVALIDSTATE = -9;

sem_t gRestoreSem;
// Epoch seconds of the process's first reading; the daemon prints it as a
// date, so it is the real-time clock, kept across restarts of the module.
std::atomic<uint64_t> gStartTime{0};

void WaitForRestore()
{
    while (sem_wait(&gRestoreSem) != 0 && errno == EINTR) {
    }
}

void *CapacityTask(void *)
{
    // The period is in milliseconds: a sleep in whole seconds would write in
    // a tight loop for periods under a second.
    uint64_t period = MfConfigCapacityReportPeriod();
    while (ClusterThreadSleepMs(period)) {
        MfCapacityRecord record{};
        int ret = LvaGetTotalCapacity(&record.total, &record.used);
        if (ret != 0) {
            MF_LOG_ERR("Get capacity from lva failed, ret(%d).", ret);
            continue;
        }
        uint64_t expected = 0;
        gStartTime.compare_exchange_strong(expected, static_cast<uint64_t>(time(nullptr)));
        record.startTime = gStartTime.load();
        uint32_t nid = ClusterMetaGetLocalNodeId();
        ret = ClusterZkRecordCapacity(nid, &record, sizeof(record));
        if (ret == 0) {
            continue;
        }
        MF_LOG_ERR("Put local(%u) capacity failed, ret(%d).", nid, ret);
        if (ret == Z_INVALIDSTATE && !ClusterStopping()) {
            WaitForRestore();
        }
    }
    ClusterThreadLeave();
    return nullptr;
}

}  // namespace

int ClusterCapacityStart()
{
    if (sem_init(&gRestoreSem, 0, 0) != 0) {
        MF_LOG_ERR("Mf init sem fail, ret(%d).", errno);
    }
    bool entered = ClusterThreadEnter();
    int ret = entered ? MFSwitchThreadAsync(nullptr, CapacityTask) : -1;
    if (ret != 0) {
        if (entered) {
            ClusterThreadLeave();
        }
        MF_LOG_ERR("Create period task failed, ret(%d).", ret);
        if (sem_destroy(&gRestoreSem) != 0) {
            MF_LOG_ERR("Mf destory lwtSem failed(%d).", errno);
        }
        return -1;
    }
    return 0;
}

void ClusterCapacityWake()
{
    sem_post(&gRestoreSem);
}

void ClusterCapacityPost()
{
    if (sem_post(&gRestoreSem) != 0) {
        MF_LOG_ERR("Mf up lwtSem failed(%d).", errno);
    }
}

void ClusterCapacityDestroy()
{
    if (sem_destroy(&gRestoreSem) != 0) {
        MF_LOG_ERR("Mf destory lwtSem failed(%d).", errno);
    }
}
