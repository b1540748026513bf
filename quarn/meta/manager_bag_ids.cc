// The manager's bag-id operations.
#include <mutex>
#include <shared_mutex>

#include "common/util/log_line.h"
#include "quarn/meta/bag_name.h"
#include "quarn/meta/meta_result.h"
#include "quarn/meta/shuffle_metadata_manager.h"

namespace ryx::quarn {

// Fills the entry from the request, taking its start id from TakeBagIds with the partition count.
// Only then does it store the entry under the exclusive lock, so a reader holding the lock never
// sees a half-filled entry. A second batch with the same prefix replaces the first.
RyxResult ShuffleMetadataManager::NewBagBatch(const Ref<ShuffleBagBatch> &request, const Ref<ShuffleBagIdEntry> &entry)
{
    entry->mNs = request->mNs;
    entry->mBagPrefix = request->mPartName;
    entry->mStartBagId = mBagIdManager->TakeBagIds(request->mPartitionNum);
    entry->mBagCount = request->mPartitionNum;
    std::unique_lock<std::shared_mutex> lock(mBagIdManager->mLock);
    mBagIdManager->mEntries[entry->mBagPrefix] = entry;
    return common::RYX_OK;
}

// Follower side of a batch: the start id comes from the leader. RaiseNextBagId gets the end of
// that range, start plus count (start 100 with 8 bags passes 108), before the entry is stored the
// same way as on the leader.
RyxResult ShuffleMetadataManager::DistributeBagBatch(const Ref<ShuffleBagIdEntry> &entry)
{
    mBagIdManager->RaiseNextBagId(entry->mStartBagId + entry->mBagCount);
    std::unique_lock<std::shared_mutex> lock(mBagIdManager->mLock);
    mBagIdManager->mEntries[entry->mBagPrefix] = entry;
    return common::RYX_OK;
}

// Always answers RYX_OK; a missing prefix is only logged.
RyxResult ShuffleMetadataManager::RemoveBagIdEntry(const std::string &bagNamePrefix)
{
    Ref<ShuffleBagIdEntry> gone;  // released outside the lock
    {
        std::unique_lock<std::shared_mutex> lock(mBagIdManager->mLock);
        auto found = mBagIdManager->mEntries.find(bagNamePrefix);
        if (found != mBagIdManager->mEntries.end()) {
            gone = std::move(found->second);
            mBagIdManager->mEntries.erase(found);
        }
    }
    if (gone == nullptr) {
        RYX_LOG_WARN("Failed to remove bag id entry for " << bagNamePrefix);
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetadataManager::GetBagId(const std::string &bagName, uint32_t &bagId)
{
    std::string prefix = BagNamePrefix(bagName);
    if (prefix.empty()) {
        RYX_LOG_ERROR("Invalid bag name as " << bagName);
        return common::RYX_FAIL;
    }
    int64_t partition = 0;
    // The partition text is what follows the prefix and the one separator character after it.
    if (!ParsePartitionId(bagName.substr(prefix.size() + 1), partition)) {
        return common::RYX_FAIL;
    }
    uint32_t base = 0;
    uint32_t count = 0;
    {
        std::shared_lock<std::shared_mutex> lock(mBagIdManager->mLock);
        auto found = mBagIdManager->mEntries.find(prefix);
        if (found == mBagIdManager->mEntries.end()) {
            lock.unlock();
            RYX_LOG_WARN("No such bagName prefix " << prefix << " in the meta server");
            return common::RYX_FAIL;
        }
        base = found->second->mStartBagId;
        count = found->second->mBagCount;
    }
    // Outside the batch the id would name another shuffle's bag.
    if (partition < 0 || partition >= static_cast<int64_t>(count)) {
        return common::RYX_FAIL;
    }
    // With base 100 and count 8, partition 3 yields 103, while partition 8 was refused above.
    bagId = base + static_cast<uint32_t>(partition);
    return common::RYX_OK;
}

bool ShuffleMetadataManager::GetBagIdEntry(const std::string &bagNamePrefix, BagIdEntryView &view)
{
    // Reset first so a miss hands back a default view with no stage attempts.
    view = BagIdEntryView();
    {
        std::shared_lock<std::shared_mutex> lock(mBagIdManager->mLock);
        auto found = mBagIdManager->mEntries.find(bagNamePrefix);
        if (found != mBagIdManager->mEntries.end()) {
            const auto &entry = found->second;
            view.entry = entry;
            // Stage attempts are copied under the shared lock so callers can walk them after it is
            // released.
            view.stageInfos.assign(entry->mStageAttempts.begin(), entry->mStageAttempts.end());
            view.baseBagId = entry->mStartBagId;
            view.bagCount = entry->mBagCount;
            view.writerStageId = entry->mStageId;
            return true;
        }
    }
    RYX_LOG_INFO("bagIdEntry is empty, bagNamePrefix " << bagNamePrefix);
    return false;
}

RyxResult ShuffleMetadataManager::GetBagList(const Ref<ShuffleBagInfoGetRequest> &request,
                                             const Ref<ShuffleBagIdList> &response,
                                             std::vector<std::string> &cleanedNames)
{
    {
        // Exclusive rather than shared, because the request's stage id and stage attempt are
        // written into the entry.
        std::unique_lock<std::shared_mutex> lock(mBagIdManager->mLock);
        auto found = mBagIdManager->mEntries.find(request->mName);
        if (found == mBagIdManager->mEntries.end()) {
            lock.unlock();
            RYX_LOG_ERROR("Failed to get bagId list from cache, un-reachable path");
            return RYX_ERR_META_NOT_FOUND;
        }
        auto &entry = found->second;
        entry->mStageId = request->mStageId;
        entry->mStageAttempts.emplace(request->mStageId, request->mStageAttempt);
        response->mStartBagId = entry->mStartBagId;
        response->mBagCount = entry->mBagCount;
        response->mBagNamePrefix = entry->mBagPrefix;
    }
    // Called after the lock is released; the cleaned prefixes go back to the caller beside the bag
    // range.
    AppendCleanedBagNamePrefixes(cleanedNames);
    return common::RYX_OK;
}

}  // namespace ryx::quarn
