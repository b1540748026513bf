/*
 * Brings a broadcast variable's blocks into this node's big-memory server. BroadcastVarFetchTask
 * asks the metadata leader for the layout. If the leader names this node as the holder, the task
 * stores the entry as complete. Otherwise it allocates one local object per block, stores the
 * entry as fetching and queues a BlockFetchTask for each block. Each block task copies its block
 * from a holder and marks it in the shared BroadcastCacheInfo. Whichever task completes or fails
 * the variable takes the waiting request contexts and answers them. gBroadcastFetchLock orders
 * entry replacement and failure against requests joining the waiting list.
 */
#include "quarn/server/shuffle/broadcast_var_fetcher.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/alloc_fault.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/shuffle_server.h"

namespace ryx::quarn {

using common::Ref;

namespace {

constexpr uint16_t FETCH_OPCODE = common::BROADCAST_BLOCK_BATCH_FETCH;
constexpr uint32_t BROADCAST_ALLOC_FLAGS = 16;
constexpr size_t BLOCK_ID_SIZE = 64;
constexpr uint32_t APP_GONE = 2040065;

// Seconds and nanoseconds are combined into one count: 2 s and 5 ns give 2000000005.
uint64_t MonotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// Every waiting context gets the same reply; with a null info the reply carries no message body.
void ReplyAll(const std::vector<BlobManager::ContextPtr> &waiting, uint32_t result, const Ref<BroadcastBlockInfo> &info)
{
    for (const auto &context : waiting) {
        if (info) {
            (void)common::RpcEngine::SyncRpcReply(FETCH_OPCODE, context, result, Ref<common::BaseMessage>(info), 0);
        } else {
            (void)common::RpcEngine::SyncRpcReply(FETCH_OPCODE, context, result, nullptr, 0, 0);
        }
    }
}

}  // namespace

std::string BroadcastLastErrorText()
{
    const char *text = BmServerGetLastErrorMessage();
    return text == nullptr ? std::string() : std::string(text);
}

// Each id is freed in turn, and no result stops the loop.
void FreeBroadcastBlocks(const std::vector<std::string> &ids, const std::string &ns)
{
    for (const auto &id : ids) {
        (void)BmServerFree(id.c_str(), 0, ns.c_str());  // a failure is logged by the binding
    }
}

// Sizes are allocated in order. If any size fails, every object made so far is freed and ids is
// emptied before returning: with sizes {a, b} and b failing, a's object is freed too. Empty sizes
// return 0 with no ids.
uint32_t AllocBroadcastBlocks(BlobManager &manager, const std::string &ns, const std::vector<uint64_t> &sizes,
                              const std::atomic<uint32_t> &pauseMs, bool wholeBuffer, std::vector<std::string> &ids)
{
    ids.reserve(sizes.size());
    uint32_t result = 0;
    for (uint64_t size : sizes) {
        // Zeroed so that strnlen stops at the end of the id text. An id that fills all 64 bytes
        // keeps all 64 even without wholeBuffer.
        char idBuffer[BLOCK_ID_SIZE] = {};
        uint32_t tries = 0;
        bool allocated = false;
        // HasApplication is checked before each try, so an application removed while this thread
        // waits out a full fabric ends the retries.
        while (result == 0 && manager.HasApplication(ns)) {
            uint32_t code = BmServerAlloc(ns.c_str(), size, BROADCAST_ALLOC_FLAGS, 0, idBuffer);
            if (code == 0) {
                ids.emplace_back(idBuffer, wholeBuffer ? BLOCK_ID_SIZE : strnlen(idBuffer, BLOCK_ID_SIZE));
                allocated = true;
                break;
            }
            if (code != BM_ERR_NO_MEMORY) {
                RYX_LOG_ERROR("Error to create broadcast block as " << BroadcastLastErrorText());
                result = code;
            } else if (++tries >= ShuffleServer::BROADCAST_ALLOC_TRIES) {
                RYX_LOG_ERROR("Error to create broadcast block as out of memory.");
                result = BM_ERR_ALLOC;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs.load()));
            }
        }
        // The loop can leave with result 0 and nothing allocated only when HasApplication turned
        // false.
        if (result == 0 && !allocated) {
            result = APP_GONE;  // the application went during the allocations
        }
        if (result != 0) {
            FreeBroadcastBlocks(ids, ns);
            ids.clear();
            return result;
        }
    }
    return 0;
}

// ---- Variable fetch -----------------------------------------------------------

std::string BroadcastVarFetchTask::Key() const
{
    return GetBroadcastBlockKey(mRequest->mAppId, mRequest->mBroadcastId);
}

void BroadcastVarFetchTask::ReplyWaitingRequests(bool failed, const Ref<BroadcastBlockInfo> &info,
                                                 const std::vector<BlobManager::ContextPtr> &waiting)
{
    ReplyAll(waiting, failed ? 1 : 0, failed ? Ref<BroadcastBlockInfo>() : info);
}

void BroadcastVarFetchTask::FailVariable(const Ref<BroadcastCacheInfo> &info)
{
    const std::string key = Key();
    std::vector<BlobManager::ContextPtr> waiting;
    {
        // The fetch handler's order: a request either joins the waiting list
        // before the mark or sees the failure.
        std::lock_guard<std::mutex> fetchGuard(ShuffleServer::gBroadcastFetchLock);
        {
            std::unique_lock<std::shared_mutex> guard(info->mLock);
            info->mFetchState = BroadcastCacheInfo::FAILED;
        }
        // The contexts are taken while gBroadcastFetchLock is still held but answered after it is
        // released, so the RPC replies do not run under the lock.
        mBlobManager->TakeBroadcastWaitingContexts(key, info, waiting);
    }
    ReplyWaitingRequests(true, Ref<BroadcastBlockInfo>(), waiting);
}

// The store and, with take, the lookup of the freshly stored entry and the taking of its contexts
// happen under one hold of gBroadcastFetchLock. No request can join the waiting list between the
// store and the take.
uint32_t BroadcastVarFetchTask::StoreEntry(const Ref<BroadcastBlockInfo> &info, int type, bool take,
                                           std::vector<BlobManager::ContextPtr> &waiting)
{
    const std::string key = Key();
    // A request that has just looked up the placeholder must join the
    // waiting list before the entry replaces it.
    std::lock_guard<std::mutex> fetchGuard(ShuffleServer::gBroadcastFetchLock);
    uint32_t result = mBlobManager->AddBroadcastVariable(key, info, type);
    if (result == 0 && take) {
        mBlobManager->TakeBroadcastWaitingContexts(key, mBlobManager->GetBroadcastVariable(key, false), waiting);
    }
    return result;
}

void BroadcastVarFetchTask::Run()
{
    // A task without a manager or request returns at once and answers nobody.
    if (!mBlobManager || !mRequest) {
        return;
    }
    const std::string key = Key();
    // Held to the end: whatever replaces the entry, its waiting requests
    // can still be answered through this reference.
    Ref<BroadcastCacheInfo> entry = mBlobManager->GetBroadcastVariable(key, false);
    if (!entry) {
        RYX_LOG_ERROR("Broadcast cache info not found when fetching broadcast variable");
        return;
    }
    auto metaInfo = common::MakeNamedRefOrFault<BroadcastBlockInfo>("metaInfo");
    if (!metaInfo) {
        RYX_LOG_ERROR("Unexpected nullptr value for "
                      << "metaInfo");
        FailVariable(entry);
        return;
    }
    // Besides filling metaInfo, this sets mMetaEngine, which QueueBlockTasks hands to every block
    // task.
    if (GetBroadcastVarInfo(metaInfo) != 0) {
        FailVariable(entry);
        return;
    }
    if (metaInfo->mSizes.empty()) {
        // The leader registers no variable without blocks.
        RYX_LOG_ERROR("Get broadcast variable info failed for " << key);
        FailVariable(entry);
        return;
    }
    // The leader names this node as the holder, so metaInfo's own ids are stored as complete and
    // the waiting requests are answered directly, with no allocation or copy.
    if (metaInfo->mNodeId == mBlobManager->NodeId()) {
        RYX_LOG_DEBUG("Broadcast variable " << key << " has been remote writen by driver.");
        std::vector<BlobManager::ContextPtr> waiting;
        if (StoreEntry(metaInfo, BroadcastCacheInfo::COMPLETE, true, waiting) != 0) {
            RYX_LOG_ERROR("Failed to insert blobInfo." << key);
            FailVariable(entry);
            return;
        }
        ReplyWaitingRequests(false, metaInfo, waiting);
        return;
    }
    RYX_LOG_INFO("Fetch from remote node: " << metaInfo->mNodeId << " size: " << metaInfo->mSizes.size());
    auto batch = common::MakeNamedRefOrFault<BroadcastBlockBatch>("blockBatch");
    if (!batch) {
        RYX_LOG_ERROR("Unexpected nullptr value for "
                      << "blockBatch");
        FailVariable(entry);
        return;
    }
    batch->mAppId = mRequest->mAppId;
    batch->mBroadcastId = mRequest->mBroadcastId;
    // The sizes move from metaInfo into the batch and then into blockInfos through
    // AllocLocalBlocks; metaInfo's sizes are not read after this.
    batch->mSizes = std::move(metaInfo->mSizes);
    auto blockInfos = common::MakeNamedRefOrFault<BroadcastBlockInfo>("blockInfos");
    if (!blockInfos) {
        RYX_LOG_ERROR("Unexpected nullptr value for "
                      << "blockInfos");
        FailVariable(entry);
        return;
    }
    if (AllocLocalBlocks(batch, blockInfos) != 0) {
        FailVariable(entry);
        return;
    }
    // AllocLocalBlocks replaced the placeholder, so the block tasks are given the newly stored
    // record rather than entry.
    Ref<BroadcastCacheInfo> fetching = mBlobManager->GetBroadcastVariable(key, false);
    if (!fetching) {
        RYX_LOG_ERROR("Broadcast cache info not found when fetching broadcast variable");
        return;
    }
    {
        std::unique_lock<std::shared_mutex> guard(fetching->mLock);
        // Cleared before any block task is queued, so no task can have written it yet.
        fetching->mFirstFetchTime = 0;
    }
    QueueBlockTasks(blockInfos, fetching);
}

void BroadcastVarFetchTask::QueueBlockTasks(const Ref<BroadcastBlockInfo> &info, const Ref<BroadcastCacheInfo> &entry)
{
    // One entry per block, shuffled by ShuffleIndex; each entry indexes both mBmIds and mSizes.
    std::vector<uint32_t> order(info->mSizes.size());
    common::ShuffleIndex(order);
    for (uint32_t index : order) {
        auto task = common::MakeNamedRefOrFault<BlockFetchTask>("blockTask");
        if (!task) {
            RYX_LOG_ERROR("Unexpected nullptr value for "
                          << "blockTask");
        } else {
            task->mBlobManager = mBlobManager;
            task->mAppId = info->mAppId;
            task->mBmId = info->mBmIds[index];
            task->mBlockSize = info->mSizes[index];
            task->mBroadcastId = info->mBroadcastId;
            task->mBlockIndex = index;
            task->mMetaRpcEngine = mMetaEngine;
            task->mCacheInfo = entry;
            if (mBlockFetchService && mBlockFetchService->Execute(Ref<common::Runable>(task))) {
                continue;
            }
            // This path is reached when a task cannot be created or the service refuses it or is
            // absent. The variable is then failed once and the loop ends, so blocks later in order
            // get no task.
            RYX_LOG_ERROR("Add broadcast block fetch task failed");
        }
        // This block will never arrive: fail the variable now. The tasks
        // already queued still run and find it failed.
        const std::string key = Key();
        (void)mBlobManager->MarkBroadcastBlockFetched(key, entry, index, false);
        std::vector<BlobManager::ContextPtr> waiting;
        mBlobManager->TakeBroadcastWaitingContexts(key, entry, waiting);
        ReplyWaitingRequests(true, Ref<BroadcastBlockInfo>(), waiting);
        return;
    }
}

uint32_t BroadcastVarFetchTask::GetBroadcastVarInfo(const Ref<BroadcastBlockInfo> &info)
{
    // The global is read again on every lookup, so the value set here is the one the block tasks
    // receive.
    mMetaEngine = ShuffleMetaRPCEngine::gShuffleMetaRPCEngine;
    if (!mMetaEngine) {
        RYX_LOG_ERROR("Failed to get meta rpc");
        return 1;
    }
    mRequest->mBlockNum = mBlobManager->NodeId();  // names the asking node
    if (mMetaEngine->BroadcastVarInfoGet(mRequest, info) != 0) {
        RYX_LOG_ERROR("Get broadcast variable info failed for " << Key());
        return 1;
    }
    return 0;
}

uint32_t BroadcastVarFetchTask::AllocLocalBlocks(const Ref<BroadcastBlockBatch> &batch,
                                                 const Ref<BroadcastBlockInfo> &info)
{
    const std::string &ns = batch->mAppId;
    std::vector<std::string> ids;
    // With wholeBuffer false, each id holds only the text before its first zero byte.
    uint32_t result = AllocBroadcastBlocks(*mBlobManager, ns, batch->mSizes, TestAccess::gAllocPauseMs, false, ids);
    if (result != 0) {
        return result;
    }
    info->mAppId = batch->mAppId;
    info->mBroadcastId = batch->mBroadcastId;
    info->mBmIds = ids;
    info->mSizes = std::move(batch->mSizes);
    info->mNodeId = mBlobManager->NodeId();
    std::vector<BlobManager::ContextPtr> none;
    result = StoreEntry(info, BroadcastCacheInfo::FETCHING, false, none);
    if (result != 0) {
        RYX_LOG_ERROR("Failed to insert blobInfo." << Key());
        // If the store fails, the objects just allocated are freed, the placeholder still stands,
        // and Run fails it.
        FreeBroadcastBlocks(ids, ns);
        return result;
    }
    return 0;
}

// ---- Block fetch ----------------------------------------------------------------

std::string BlockFetchTask::Key() const
{
    return GetBroadcastBlockKey(mAppId, mBroadcastId);
}

void BlockFetchTask::FailBlock()
{
    const std::string key = Key();
    (void)mBlobManager->MarkBroadcastBlockFetched(key, mCacheInfo, mBlockIndex, false);
    std::vector<BlobManager::ContextPtr> waiting;
    mBlobManager->TakeBroadcastWaitingContexts(key, mCacheInfo, waiting);
    ReplyAll(waiting, 1, Ref<BroadcastBlockInfo>());
}

// Holders are tried in random order, and the task stops at the first successful copy. Only when
// every holder fails, or there is none, is the block failed. With zero holders the loop is skipped
// and FailBlock runs.
void BlockFetchTask::Run()
{
    if (!mBlobManager || !mCacheInfo) {
        return;
    }
    const std::string key = Key();
    auto holders = common::MakeNamedRefOrFault<BlockBmInfo>("bmInfos");
    if (!holders) {
        // Unmarked, the block would keep the variable fetching for good.
        RYX_LOG_ERROR("Unexpected nullptr value for "
                      << "bmInfos");
        FailBlock();
        return;
    }
    if (GetBlockInfo(holders) != 0) {
        FailBlock();
        return;
    }
    RYX_LOG_DEBUG("Start to fetch broadcast " << mBroadcastId << " block " << mBlockIndex);
    std::vector<uint32_t> order(holders->mBmIds.size());
    common::ShuffleIndex(order);
    for (uint32_t position : order) {
        const std::string &source = holders->mBmIds[position];
        RYX_LOG_DEBUG("BmCopy for broadcast " << key << " block " << mBlockIndex << " bmId " << mBmId);
        if (BmServerCopy(source.c_str(), 0, mBmId.c_str(), 0, mBlockSize, mAppId.c_str()) != 0) {
            RYX_LOG_ERROR("BmCopy failed for broadcast " << key << " block " << mBlockIndex << " bmId " << mBmId);
            continue;
        }
        (void)mBlobManager->MarkBroadcastBlockFetched(key, mCacheInfo, mBlockIndex, true);
        RYX_LOG_DEBUG("Success BmCopy block " << mBlockIndex << " src " << source << " dst " << mBmId << " size "
                                              << mBlockSize);
        // mRegisterCopy from the leader decides whether this copy is registered as a further
        // holder; a failed registration is logged and does not change the outcome.
        if (holders->mRegisterCopy) {
            (void)AddBlockInfo();
        }
        // Tasks whose mark leaves the variable fetching answer nobody; the task that sees COMPLETE
        // does.
        if (mBlobManager->GetBroadcastFetchState(mCacheInfo) == BroadcastCacheInfo::COMPLETE) {
            ReplyAllFetched();
        }
        return;
    }
    RYX_LOG_ERROR("Block fetch task failed for broadcast " << key << " block " << mBlockIndex);
    FailBlock();
}

bool BlockFetchTask::RefreshMetaEngine()
{
    mMetaRpcEngine = ShuffleMetaRPCEngine::gShuffleMetaRPCEngine;
    if (!mMetaRpcEngine) {
        RYX_LOG_ERROR("Failed to get meta rpc when get block info.");
        return false;
    }
    return true;
}

uint32_t BlockFetchTask::GetBlockInfo(const Ref<BlockBmInfo> &holders)
{
    if (!RefreshMetaEngine()) {
        return 1;
    }
    auto request = common::MakeNamedRefOrFault<BlockInfoRequest>("request");
    if (!request) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "request");
        return common::RYX_ERR_NULLPTR;
    }
    request->mAppId = mAppId;
    request->mBroadcastId = mBroadcastId;
    // The block is named to the leader by its index.
    request->mBlockId = mBlockIndex;
    if (mMetaRpcEngine->BroadcastBlockInfoFetch(request, holders) != 0) {
        RYX_LOG_ERROR("Get broadcast block info failed for broadcast " << Key() << " block " << mBlockIndex);
        return 1;
    }
    return 0;
}

uint32_t BlockFetchTask::AddBlockInfo()
{
    if (!RefreshMetaEngine()) {
        return 1;
    }
    auto record = common::MakeNamedRefOrFault<BroadcastBlockInfo>("request");
    if (!record) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "request");
        return common::RYX_ERR_NULLPTR;
    }
    record->mAppId = mAppId;
    record->mBroadcastId = mBroadcastId;
    // The record names only this block's local object and this node.
    record->mBmIds = {mBmId};
    record->mSizes = {mBlockIndex};
    record->mNodeId = mBlobManager->NodeId();
    if (mMetaRpcEngine->BroadcastBlockInfoAdd(record) != 0) {
        RYX_LOG_WARN("Add broadcast block info failed for broadcast " << Key() << " block " << mBlockIndex);
        return 1;
    }
    return 0;
}

// The record is rebuilt from mCacheInfo's ids and sizes, which are written before the entry is
// stored and so are read here without the lock.
void BlockFetchTask::ReplyAllFetched()
{
    const std::string key = Key();
    RYX_LOG_INFO("Fetch from remote server finish, varName: " << key << " block num: " << mCacheInfo->mBmIds.size());
    auto record = common::MakeNamedRefOrFault<BroadcastBlockInfo>("blockInfos");
    if (!record) {
        RYX_LOG_ERROR("Unexpected nullptr value for "
                      << "blockInfos");
        return;
    }
    record->mAppId = mAppId;
    record->mBroadcastId = mBroadcastId;
    record->mNodeId = mBlobManager->NodeId();
    record->mBmIds = mCacheInfo->mBmIds;
    record->mSizes = mCacheInfo->mSizes;
    {
        // Two tasks may both get here. Stamped before the answers, which speak of a complete variable.
        std::unique_lock<std::shared_mutex> guard(mCacheInfo->mLock);
        mCacheInfo->mCompletionTime = MonotonicNanos();
    }
    std::vector<BlobManager::ContextPtr> waiting;
    mBlobManager->TakeBroadcastWaitingContexts(key, mCacheInfo, waiting);
    ReplyAll(waiting, 0, record);
}

}  // namespace ryx::quarn
