/*
 * Keeps broadcast metadata under one shared mutex. Variable entries are keyed "appId-broadcastId".
 * Block batches are kept per broadcast id, and per-block lists of bm ids are keyed
 * "broadcastId-blockIndex". AddBlockBatch needs the variable entry to exist already: it overwrites
 * the entry's sizes and block count, stores the batch, and appends one bm id per block.
 * AddBlockCopy appends a single further copy. Readers take the lock in shared mode. The batch and
 * copy maps are keyed by broadcast id alone, without the app id.
 */
#include "quarn/meta/broadcast_manager.h"

#include <mutex>

#include "common/util/log_line.h"
#include "quarn/meta/meta_result.h"

namespace ryx::quarn {

using common::Ref;
using common::RyxResult;

std::string BroadcastManager::VariableName(const std::string &appId, uint32_t broadcastId)
{
    // Example: app "app1" with broadcast 7 gives "app1-7".
    return appId + "-" + std::to_string(broadcastId);
}

std::string BroadcastManager::BlockKey(uint32_t broadcastId, uint32_t blockIndex)
{
    // Example: broadcast 7, block 0 gives "7-0".
    return std::to_string(broadcastId) + "-" + std::to_string(blockIndex);
}

RyxResult BroadcastManager::AddBlockBatch(const Ref<BroadcastBlockInfo> &info)
{
    auto count = static_cast<uint32_t>(info->mBmIds.size());
    // An empty batch is rejected along with mismatched lists, so count is at least 1 below.
    if (count == 0 || info->mSizes.size() != info->mBmIds.size()) {
        RYX_LOG_ERROR("The number of element in bm id vector " << count << " and size vector " << info->mSizes.size()
                                                               << " is not equal.");
        return RYX_ERR_BROADCAST_LISTS;
    }
    std::string name = VariableName(info->mAppId, info->mBroadcastId);
    // Exclusive, because one call changes the entry and both maps together.
    std::unique_lock<std::shared_mutex> guard(mBroadcastLock);
    auto entry = mVarEntries.find(name);
    if (entry == mVarEntries.end()) {
        RYX_LOG_ERROR("Broadcast variable " << name << " is not cached in meta.");
        return RYX_ERR_BROADCAST_NOT_FOUND;
    }
    // Each batch overwrites these, so the entry reflects the most recent batch added.
    entry->second->mSizes = info->mSizes;
    entry->second->mBlockNum = count;
    mBlockBatches[info->mBroadcastId].push_back(info);
    for (uint32_t i = 0; i < count; i++) {
        // Block i gets mBmIds[i] appended, so copies from several batches pile up per block, and
        // the same id can appear twice.
        mBlockCopies[BlockKey(info->mBroadcastId, i)].push_back(info->mBmIds[i]);
    }
    return common::RYX_OK;
}

bool BroadcastManager::GetBlockBatch(uint32_t broadcastId, uint32_t nodeId, Ref<BroadcastBlockInfo> &out)
{
    std::shared_lock<std::shared_mutex> guard(mBroadcastLock);
    auto batches = mBlockBatches.find(broadcastId);
    if (batches == mBlockBatches.end() || batches->second.empty()) {
        RYX_LOG_ERROR("Broadcast variable " << broadcastId << " not founded.");
        return false;
    }
    for (const auto &batch : batches->second) {
        // Prefers the batch reported by the asking node; otherwise it falls back to the first
        // batch added.
        if (batch->mNodeId == nodeId) {
            out = batch;
            return true;
        }
    }
    out = batches->second.front();
    return true;
}

RyxResult BroadcastManager::GetBlockCopies(uint32_t broadcastId, uint32_t blockIndex, BlockBmInfo &out)
{
    std::string key = BlockKey(broadcastId, blockIndex);
    std::shared_lock<std::shared_mutex> guard(mBroadcastLock);
    auto copies = mBlockCopies.find(key);
    if (copies == mBlockCopies.end()) {
        RYX_LOG_ERROR("Block info not found in meta server. broadcastId " << broadcastId << " block " << blockIndex);
        return RYX_ERR_BROADCAST_NOT_FOUND;
    }
    // The list is copied out under the shared lock, so the caller keeps it after the lock is
    // released.
    out.mBmIds = copies->second;
    return common::RYX_OK;
}

RyxResult BroadcastManager::AddBlockCopy(uint32_t broadcastId, uint32_t blockIndex, const std::string &bmId)
{
    std::string key = BlockKey(broadcastId, blockIndex);
    std::unique_lock<std::shared_mutex> guard(mBroadcastLock);
    // The key is created when missing, and no variable entry is checked.
    mBlockCopies[key].push_back(bmId);
    return common::RYX_OK;
}

}  // namespace ryx::quarn
