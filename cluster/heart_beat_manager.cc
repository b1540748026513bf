/*
 * Keeps one process-wide map from a key built of instance name, type and process name to a shared
 * HeartBeatManager, guarded by one shared mutex. GetOrCreateManager and both removals take the
 * mutex exclusively. GetTimeoutManagers takes it shared and compares each entry's last beat time
 * with the current wall-clock second. The beat time is an atomic that starts at the entry's
 * creation and is read without any per-entry lock.
 */
#include "cluster/heart_beat_manager.h"

#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "common/util/log_line.h"

namespace ryx::cluster {

namespace {

// A gap above 299 whole seconds means 300 or more: a last beat at 1000 is silent from 1300 on, not
// at 1299.
constexpr int64_t kSilentSecs = 299;

// An ordered map, so GetTimeoutManagers returns entries in key order.
struct Registry {
    std::map<std::string, Ref<HeartBeatManager>> managers;
    std::shared_mutex lock;
};

// Never freed: detached check threads call the registry until the process
// ends.
Registry &TheRegistry()
{
    // Function-local static initialization runs once even when first calls race.
    static auto *registry = new Registry();
    return *registry;
}

// Wall-clock seconds, so a step of the system clock shifts every entry's silence.
int64_t NowSecs()
{
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

// The last beat starts at creation, so a new entry is not silent at once.
HeartBeatManager::HeartBeatManager(uint8_t type, std::string instanceName, std::string processName)
    : mType(type),
      mInstanceName(std::move(instanceName)),
      mProcessName(std::move(processName)),
      mLastHeartBeatTime(NowSecs())
{}

// Empty names are only logged; the key is still built from them. For example ("app1", 2, "proc")
// with "-" gives "app1-2-proc".
std::string HeartBeatManager::GenerateKey(uint8_t type, const std::string &instanceName, const std::string &processName,
                                          const std::string &separator)
{
    if (instanceName.empty() || processName.empty()) {
        RYX_LOG_WARN("Failed to verify instance and process name, instanceName is: "
                     << instanceName << " processName is: " << processName);
    }
    return instanceName + separator + std::to_string(static_cast<uint32_t>(type)) + separator + processName;
}

// Lookup and insert happen under one exclusive hold, so concurrent callers with the same key all
// get the same entry.
Ref<HeartBeatManager> HeartBeatManager::GetOrCreateManager(uint8_t type, const std::string &instanceName,
                                                           const std::string &processName)
{
    Registry &registry = TheRegistry();
    std::unique_lock<std::shared_mutex> guard(registry.lock);
    std::string key = GenerateKey(type, instanceName, processName, "-");
    auto found = registry.managers.find(key);
    if (found != registry.managers.end()) {
        return found->second;
    }
    Ref<HeartBeatManager> manager(new (std::nothrow) HeartBeatManager(type, instanceName, processName));
    if (manager == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value for "
                      << "manager");
        return {};
    }
    RYX_LOG_INFO("Create heartBeat manager of " << key << " with processName: " << processName);
    registry.managers.emplace(key, manager);
    return manager;
}

void HeartBeatManager::RemoveManager(uint8_t type, const std::string &instanceName, const std::string &processName)
{
    Registry &registry = TheRegistry();
    std::unique_lock<std::shared_mutex> guard(registry.lock);
    std::string key = GenerateKey(type, instanceName, processName, "-");
    auto found = registry.managers.find(key);
    if (found == registry.managers.end()) {
        return;
    }
    RYX_LOG_INFO("Remove heartBeat manager of " << key << " with processName: " << processName);
    registry.managers.erase(found);
}

// Matched on the stored instance name, not on the key's text before its
// first "-": application ids may hold "-" themselves.
void HeartBeatManager::RemoveManagersByPrefix(const std::string &prefix)
{
    Registry &registry = TheRegistry();
    std::unique_lock<std::shared_mutex> guard(registry.lock);
    for (auto it = registry.managers.begin(); it != registry.managers.end();) {
        if (it->second->mInstanceName == prefix) {
            RYX_LOG_INFO("Remove heartBeat manager of " << it->first << " by name prefix " << prefix);
            it = registry.managers.erase(it);
        } else {
            ++it;
        }
    }
}

// Entries of other types are skipped; the current time is taken again for each entry checked.
std::vector<Ref<HeartBeatManager>> HeartBeatManager::GetTimeoutManagers(uint8_t type)
{
    std::vector<Ref<HeartBeatManager>> silent;
    Registry &registry = TheRegistry();
    std::shared_lock<std::shared_mutex> guard(registry.lock);
    for (const auto &entry : registry.managers) {
        if (entry.second->mType != type) {
            continue;
        }
        if (NowSecs() - entry.second->mLastHeartBeatTime.load() > kSilentSecs) {
            silent.push_back(entry.second);
        }
    }
    return silent;
}

}  // namespace ryx::cluster
