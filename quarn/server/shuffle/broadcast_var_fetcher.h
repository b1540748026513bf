// Fetching a broadcast variable to this node. The fetch that created the
// variable's cache entry runs one BroadcastVarFetchTask: it asks the leader
// where the blocks are, keeps blocks already here, or allocates one local
// object per block and queues one BlockFetchTask each. A block task copies
// its block from a holder; the task that completes or fails the variable
// answers every request waiting for it. No path leaves a waiting request
// unanswered or a variable that later requests would wait on for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/util/executor_service.h"
#include "common/util/ref.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/server/shuffle/background_services.h"
#include "quarn/server/shuffle/blob_manager.h"

namespace ryx::quarn {

class BroadcastVarFetchTask : public common::Runable {
public:
    static constexpr uint32_t ALLOC_TRIES = 1000;  // capacity retries per block

    BroadcastVarFetchTask() = default;
    ~BroadcastVarFetchTask() override = default;

    void Run() override;

    // Fills info from the leader: 0, or 1 after a logged failure.
    uint32_t GetBroadcastVarInfo(const common::Ref<BroadcastBlockInfo> &info);
    // Allocates the local objects, fills info and stores the entry as
    // fetching; on failure no object it allocated is left.
    uint32_t AllocLocalBlocks(const common::Ref<BroadcastBlockBatch> &batch,
                              const common::Ref<BroadcastBlockInfo> &info);
    // Answers each context: 1 without a record when failed, else 0 and info.
    static void ReplyWaitingRequests(bool failed, const common::Ref<BroadcastBlockInfo> &info,
                                     const std::vector<BlobManager::ContextPtr> &waiting);

    common::Ref<BlobManager> mBlobManager;
    common::Ref<BroadcastVar> mRequest;
    common::Ref<ShuffleMetaRPCEngine> mMetaEngine;
    common::Ref<BlockFetchService> mBlockFetchService;

    struct TestAccess {
        // The pause between two capacity retries.
        static inline std::atomic<uint32_t> gAllocPauseMs{1};
    };

private:
    std::string Key() const;
    // Marks the entry failed and answers its waiting requests with 1.
    void FailVariable(const common::Ref<BroadcastCacheInfo> &info);
    // Stores the entry (type 1 or 2) so that no request can join the
    // placeholder's waiting list after it is replaced; with take, also takes
    // the waiting contexts.
    uint32_t StoreEntry(const common::Ref<BroadcastBlockInfo> &info, int type, bool take,
                        std::vector<BlobManager::ContextPtr> &waiting);
    // Queues one block task per block, in random order.
    void QueueBlockTasks(const common::Ref<BroadcastBlockInfo> &info, const common::Ref<BroadcastCacheInfo> &entry);
};

class BlockFetchTask : public common::Runable {
public:
    BlockFetchTask() = default;
    ~BlockFetchTask() override = default;

    void Run() override;

    // 0, 1 after a logged failure, 2000057 without a request record.
    uint32_t GetBlockInfo(const common::Ref<BlockBmInfo> &holders);
    // Registers the local copy with the leader: 0, 1 or 2000057.
    uint32_t AddBlockInfo();
    void ReplyAllFetched();

    common::Ref<BlobManager> mBlobManager;
    std::string mAppId;
    std::string mBmId;
    uint32_t mBroadcastId = 0;
    uint32_t mBlockIndex = 0;
    uint64_t mBlockSize = 0;
    common::Ref<ShuffleMetaRPCEngine> mMetaRpcEngine;
    common::Ref<BroadcastCacheInfo> mCacheInfo;

private:
    std::string Key() const;
    // Points mMetaRpcEngine at the daemon's metadata engine; false (logged) without one.
    bool RefreshMetaEngine();
    // Marks this block failed and answers the waiting requests with 1.
    void FailBlock();
};

// Allocates one object per size in ns (flags 16) while the application is
// registered, waiting out a full fabric ShuffleServer::BROADCAST_ALLOC_TRIES
// times, pauseMs apart. 0 with one id per size (the whole 64-byte buffer
// with wholeBuffer, else its text); on failure, after freeing what it made,
// 2100029 (full), 2040065 (application gone) or the fabric's code.
uint32_t AllocBroadcastBlocks(BlobManager &manager, const std::string &ns, const std::vector<uint64_t> &sizes,
                              const std::atomic<uint32_t> &pauseMs, bool wholeBuffer, std::vector<std::string> &ids);
// Frees the objects of ids in namespace ns; a failed free is logged and skipped.
void FreeBroadcastBlocks(const std::vector<std::string> &ids, const std::string &ns);
// The calling thread's last big-memory error text, or "".
std::string BroadcastLastErrorText();

}  // namespace ryx::quarn
