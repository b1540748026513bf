/*
 * Lets Java hold a map-task record as a plain long. The long is the record's address, and it maps
 * to a counted reference on that record. Add, Find and Remove share one table guarded by one
 * mutex, and only Remove ends a handle.
 */
#include "quarn/sdk/shuffle/java/jni/map_task_handles.h"

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace ryx::quarn::jni {
namespace {

// Guards every read and write of the table returned by Live.
std::mutex gLock;
// Never destroyed: JVM threads may still call natives while the process exits.
std::unordered_map<int64_t, common::Ref<ShuffleMapTaskInfo>> &Live()
{
    static auto *live = new std::unordered_map<int64_t, common::Ref<ShuffleMapTaskInfo>>();
    return *live;
}

}  // namespace

int64_t AddMapTaskHandle(const common::Ref<ShuffleMapTaskInfo> &record)
{
    if (!record) {
        return 0;
    }
    // The same record always yields the same handle, and emplace keeps an existing entry, so one
    // Remove ends it.
    auto handle = static_cast<int64_t>(reinterpret_cast<uintptr_t>(record.Get()));
    try {
        std::lock_guard<std::mutex> guard(gLock);
        Live().emplace(handle, record);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return handle;
}

common::Ref<ShuffleMapTaskInfo> FindMapTaskHandle(int64_t handle)
{
    std::lock_guard<std::mutex> guard(gLock);
    auto found = Live().find(handle);
    return found == Live().end() ? common::Ref<ShuffleMapTaskInfo>() : found->second;
}

common::Ref<ShuffleMapTaskInfo> RemoveMapTaskHandle(int64_t handle)
{
    std::lock_guard<std::mutex> guard(gLock);
    auto found = Live().find(handle);
    if (found == Live().end()) {
        return common::Ref<ShuffleMapTaskInfo>();
    }
    // Moving out before erase hands the table's reference to the caller instead of dropping it
    // under the lock.
    common::Ref<ShuffleMapTaskInfo> record = std::move(found->second);
    Live().erase(found);
    return record;
}

}  // namespace ryx::quarn::jni
