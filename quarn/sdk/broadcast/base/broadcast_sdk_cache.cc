/*
 * Keeps the broadcast client's variable cache. Lookups take the cache's shared lock and hand back
 * a counted Ref, so a caller can keep using an entry after another thread removes it. Inserts,
 * removals and clearing take the exclusive lock. New entries come from GenerateVarInfo with every
 * block marked unmapped (address 0), and InsertVarInfo then sets their read-only flag.
 */
#include "quarn/sdk/broadcast/base/broadcast_sdk_cache.h"

#include <mutex>
#include <new>

#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::quarn {

common::Ref<BroadcastVarInfo> BroadcastSdkCache::GetVarInfo(const std::string &key)
{
    std::shared_lock<std::shared_mutex> guard(mRwLock);
    auto it = mVarInfoMap.find(key);
    // A miss gives an empty Ref. A hit returns the stored Ref by value, which raises the entry's
    // count.
    return it == mVarInfoMap.end() ? common::Ref<BroadcastVarInfo>() : it->second;
}

bool BroadcastSdkCache::InsertVarInfo(const std::string &key, const std::vector<std::string> &bmIds,
                                      const std::vector<uint64_t> &sizes, bool readOnly)
{
    std::unique_lock<std::shared_mutex> guard(mRwLock);
    // The entry is built under the write lock even when the key already exists. In that case
    // emplace drops the new entry and keeps the old one, with its mapped addresses and read-only
    // flag, and the call still returns true.
    common::Ref<BroadcastVarInfo> entry = GenerateVarInfo(bmIds, sizes);
    if (entry == nullptr) {
        RYX_LOG_ERROR("Failed to generate var info.");
        return false;
    }
    entry->mReadOnly = readOnly;
    mVarInfoMap.emplace(key, entry);
    return true;
}

common::Ref<BroadcastVarInfo> BroadcastSdkCache::GenerateVarInfo(const std::vector<std::string> &bmIds,
                                                                 const std::vector<uint64_t> &sizes)
{
    common::Ref<BroadcastVarInfo> entry = new (std::nothrow) BroadcastVarInfo();
    if (entry == nullptr) {
        RYX_LOG_ERROR("New BroadcastVarInfoPtr failed, return null");
        return entry;
    }
    entry->mBmIds = bmIds;
    entry->mSizes = sizes;
    // There is one zero address per block id, meaning nothing is mapped yet. The length of
    // mRawAddrs follows mBmIds.
    entry->mRawAddrs.assign(bmIds.size(), 0);
    return entry;
}

void BroadcastSdkCache::RemoveVarInfo(const std::string &key)
{
    std::unique_lock<std::shared_mutex> guard(mRwLock);
    mVarInfoMap.erase(key);
}

void BroadcastSdkCache::RemoveAppInfo(const std::string &appId)
{
    std::unique_lock<std::shared_mutex> guard(mRwLock);
    for (auto it = mVarInfoMap.begin(); it != mVarInfoMap.end();) {
        // erase returns the iterator after the removed element. The loop therefore moves forward
        // on both branches and never uses an invalidated iterator.
        it = common::IsBroadcastKeyOf(it->first, appId) ? mVarInfoMap.erase(it) : std::next(it);
    }
}

void BroadcastSdkCache::CleanTable()
{
    std::unique_lock<std::shared_mutex> guard(mRwLock);
    mVarInfoMap.clear();
}

}  // namespace ryx::quarn
