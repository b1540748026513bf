/*
 * Keeps one shared ShuffleMetadataManager per application id in a map guarded by a single mutex,
 * so every lookup, creation, removal and batch check sees one consistent table. GetOrCreateManager
 * returns the recorded manager or builds, initialises and records a new one. GetManager and
 * CollectAppsWithoutManager only read the table, and EraseManager drops the table's reference. The
 * manager handed out is reference-counted, so a caller can keep using it after it is erased.
 */
#include "quarn/meta/shuffle_meta_manager_factory.h"

#include <new>

#include "common/util/log_line.h"

namespace ryx::quarn {

RyxResult ShuffleMetaManagerFactory::GetOrCreateManager(const std::string &appId, const std::string &kvBase,
                                                        const std::string &localAddress,
                                                        const std::vector<std::string> &slaves,
                                                        Ref<ShuffleMetadataManager> &manager)
{
    // The lock spans both the lookup and the insert, so two callers with the same appId cannot
    // both build a manager; the second one waits and then receives the first one's manager.
    std::lock_guard<std::mutex> guard(mMutex);
    auto found = mManagers.find(appId);
    if (found != mManagers.end()) {
        manager = found->second;
        return common::RYX_OK;
    }
    RYX_LOG_INFO("Start to create shuffle metadataManager of appId: " << appId);
    manager = Ref<ShuffleMetadataManager>(new (std::nothrow) ShuffleMetadataManager());
    if (manager == nullptr) {
        RYX_LOG_ERROR("Failed to new shuffle meta manager for app " << appId << ", probably out of memory.");
        return common::RYX_FAIL;
    }
    // An odd result counts as failure. The new manager is then released and the table is left
    // unchanged.
    RyxResult result = manager->Initialize(kvBase + "/" + appId, localAddress, slaves);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to initialize shuffle meta manager for app " << appId << ", probably out of memory.");
        manager = nullptr;
        return result;
    }
    manager->mAppId = appId;
    if (!mManagers.emplace(appId, manager).second) {
        RYX_LOG_ERROR("Failed to record the new shuffle meta manager for app " << appId << ", probably out of memory.");
        manager = nullptr;
        return common::RYX_FAIL;
    }
    RYX_LOG_INFO("Success to create shuffle metadataManager of appId: " << appId);
    return common::RYX_OK;
}

void ShuffleMetaManagerFactory::GetManager(const std::string &appId, Ref<ShuffleMetadataManager> &manager)
{
    std::lock_guard<std::mutex> guard(mMutex);
    auto found = mManagers.find(appId);
    // A default Ref is the empty answer for an id that has no entry.
    manager = found != mManagers.end() ? found->second : Ref<ShuffleMetadataManager>();
}

bool ShuffleMetaManagerFactory::EraseManager(const std::string &appId)
{
    Ref<ShuffleMetadataManager> gone;  // destroyed after the mutex is released
    std::lock_guard<std::mutex> guard(mMutex);
    auto found = mManagers.find(appId);
    if (found == mManagers.end()) {
        return false;
    }
    // Moving the reference out keeps the manager alive in gone. If this was its last reference,
    // its destructor, which stops the slave-sync executor and closes the store, runs only once the
    // guard has unlocked.
    gone = std::move(found->second);
    mManagers.erase(found);
    return true;
}

void ShuffleMetaManagerFactory::CollectAppsWithoutManager(const std::vector<std::string> &appIds,
                                                          std::vector<std::string> &absent)
{
    std::lock_guard<std::mutex> guard(mMutex);
    for (const auto &appId : appIds) {
        // An id repeated in appIds is appended once for each occurrence, and absent is not cleared
        // first.
        if (mManagers.find(appId) == mManagers.end()) {
            absent.push_back(appId);
        }
    }
}

}  // namespace ryx::quarn
