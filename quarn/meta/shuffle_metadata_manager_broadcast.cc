// The broadcast operations of the metadata manager, and the making of the
// records they and the map-task operations use.
#include <mutex>

#include "common/util/log_line.h"
#include "quarn/meta/meta_result.h"
#include "quarn/meta/shuffle_metadata_manager.h"

namespace ryx::quarn {

// The broadcast manager is made before the status record, so when the status record cannot be made
// the broadcast manager stays set.
RyxResult ShuffleMetadataManager::MakeStatusAndBroadcastRecords()
{
    mBroadcastManager = common::MakeRef<BroadcastManager>();
    if (mBroadcastManager == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mBroadcastManager");
        return common::RYX_ERR_NULLPTR;
    }
    mStatusRecord = common::MakeRef<ShuffleStatusRecord>();
    if (mStatusRecord == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mStatusRecord");
        return common::RYX_ERR_NULLPTR;
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetadataManager::AddBroadcastVar(const Ref<BroadcastVar> &request, const Ref<BroadcastVarEntry> &entry)
{
    RYX_LOG_DEBUG("AppId: " << request->mAppId << " broadcastId:" << request->mBroadcastId);
    // The record's name is built from the application id and broadcast id, and its sizes start
    // empty.
    entry->mName = BroadcastManager::VariableName(request->mAppId, request->mBroadcastId);
    entry->mBlockNum = request->mBlockNum;
    entry->mFlag = request->mFlag;
    entry->mSizes.clear();
    std::unique_lock<std::shared_mutex> guard(mBroadcastManager->mBroadcastLock);
    // Assignment replaces any record already stored under this name.
    mBroadcastManager->mVarEntries[entry->mName] = entry;
    return common::RYX_OK;
}

RyxResult ShuffleMetadataManager::RemoveBroadcastVar(const std::string &appId, uint32_t broadcastId)
{
    std::string name = BroadcastManager::VariableName(appId, broadcastId);
    size_t erased = 0;
    {
        std::unique_lock<std::shared_mutex> guard(mBroadcastManager->mBroadcastLock);
        erased = mBroadcastManager->mVarEntries.erase(name);
    }
    // An unknown variable only logs a warning, so a second removal of the same variable also
    // returns RYX_OK.
    if (erased == 0) {
        RYX_LOG_WARN("Failed to remove broadcast variable entry for " << name);
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetadataManager::GetBroadcastVarInfo(const Ref<BroadcastVar> &request, Ref<BroadcastBlockInfo> &out)
{
    RYX_LOG_DEBUG("AppId: " << request->mAppId << " broadcastId:" << request->mBroadcastId);
    // A fetching node sends its own id in the block-number field.
    return mBroadcastManager->GetBlockBatch(request->mBroadcastId, request->mBlockNum, out)
               ? common::RYX_OK
               : RYX_ERR_BROADCAST_NOT_FOUND;
}

RyxResult ShuffleMetadataManager::AddBroadcastVarInfo(const Ref<BroadcastBlockInfo> &info)
{
    return mBroadcastManager->AddBlockBatch(info);
}

RyxResult ShuffleMetadataManager::AddBroadcastBlockInfo(const Ref<BroadcastBlockInfo> &info)
{
    // One id with three sizes is accepted and uses sizes[0] as the block index. Two ids with two
    // sizes, or any empty list, are refused.
    size_t ids = info->mBmIds.size();
    size_t sizes = info->mSizes.size();
    if (ids != 0 && sizes != 0 && (ids == 1 || sizes == 1)) {
        // The single size names the block.
        return mBroadcastManager->AddBlockCopy(info->mBroadcastId, static_cast<uint32_t>(info->mSizes[0]),
                                               info->mBmIds[0]);
    }
    RYX_LOG_ERROR("More than one block infos are provided.");
    return common::RYX_FAIL;
}

RyxResult ShuffleMetadataManager::GetBroadcastBlockInfo(uint32_t broadcastId, uint32_t blockIndex,
                                                        const Ref<BlockBmInfo> &out)
{
    // A failed lookup, such as a block with no copy, is returned before out is changed further.
    RyxResult result = mBroadcastManager->GetBlockCopies(broadcastId, blockIndex, *out);
    if (result != common::RYX_OK) {
        return result;
    }
    // With a target of 3 and two copies recorded, mRegisterCopy is true and asks for another copy;
    // with three or more copies it is false.
    auto target = static_cast<uint32_t>(mBroadcastHolderCount.load(std::memory_order_acquire));
    out->mRegisterCopy = out->mBmIds.size() < target;
    // Only requests for block 0 carry the removed variables, read under the shared broadcast lock
    // that guards mRemovedBroadcastKeys.
    if (blockIndex == 0) {
        std::shared_lock<std::shared_mutex> guard(mBroadcastManager->mBroadcastLock);
        out->mVarToClean.assign(mRemovedBroadcastKeys.begin(), mRemovedBroadcastKeys.end());
    }
    return common::RYX_OK;
}

void ShuffleMetadataManager::AddRemovedBroadcastKey(const std::string &name)
{
    std::unique_lock<std::shared_mutex> guard(mBroadcastManager->mBroadcastLock);
    // A set, so inserting a name that is already present changes nothing.
    mRemovedBroadcastKeys.insert(name);
}

}  // namespace ryx::quarn
