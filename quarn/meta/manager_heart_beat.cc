// The application's entries in the process-wide heart-beat registry; the
// metadata service's check thread cleans an application whose entries fell
// silent.
#include <chrono>

#include "cluster/heart_beat_manager.h"
#include "common/util/log_line.h"
#include "quarn/meta/shuffle_metadata_manager.h"

namespace ryx::quarn {

// Looks up or creates the registry entry for this process type, application and process name. It
// then stores the current time in whole seconds since the epoch, atomically with release order.
void ShuffleMetadataManager::UpdateHeartBeat(uint8_t processType, const std::string &processName)
{
    Ref<cluster::HeartBeatManager> entry =
        cluster::HeartBeatManager::GetOrCreateManager(processType, mAppId, processName);
    if (entry == nullptr) {
        RYX_LOG_ERROR("Get heart beat manager with nullptr.");
        return;
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    entry->mLastHeartBeatTime.store(now.count(), std::memory_order_release);
}

// Drops the registry entry keyed by the same three values that UpdateHeartBeat uses.
void ShuffleMetadataManager::StopHeartBeat(uint8_t processType, const std::string &processName)
{
    RYX_LOG_INFO("Shuffle metadata manager stop heart beat of app: " << mAppId << " serviceType: "
                                                                     << static_cast<uint32_t>(processType)
                                                                     << " processName: " << processName);
    cluster::HeartBeatManager::RemoveManager(processType, mAppId, processName);
}

}  // namespace ryx::quarn
