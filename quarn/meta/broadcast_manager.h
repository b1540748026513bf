// The broadcast records of one application on a meta node, in memory only:
// the registered variables ("<appId>-<broadcastId>"), the block batches of
// each broadcast id (one big-memory object id per block) and every copy of
// each block ("<broadcastId>-<blockIndex>"). Batches and copy lists stay
// when their variable is removed. Object ids are kept as texts; the leader
// never touches the objects.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "common/util/reverse_string_comparator.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"

namespace ryx::quarn {

class BroadcastManager : public common::Referable {
public:
    template <typename V>
    using TextMap = std::unordered_map<std::string, V, std::hash<std::string>, common::ReverseStringComparator>;

    BroadcastManager() = default;
    ~BroadcastManager() override = default;

    static std::string VariableName(const std::string &appId, uint32_t broadcastId);
    static std::string BlockKey(uint32_t broadcastId, uint32_t blockIndex);

    // Registers a batch of the variable (its entry takes the batch's sizes
    // and count) and each object as a copy of its block. 2060413 for empty
    // or unequal lists, 2060411 when the variable is not registered; a
    // refused batch changes nothing.
    common::RyxResult AddBlockBatch(const common::Ref<BroadcastBlockInfo> &info);
    // The node's own batch, else the first registered; false when none.
    bool GetBlockBatch(uint32_t broadcastId, uint32_t nodeId, common::Ref<BroadcastBlockInfo> &out);
    // Replaces out's object ids with the block's copies; 2060411 when none.
    common::RyxResult GetBlockCopies(uint32_t broadcastId, uint32_t blockIndex, BlockBmInfo &out);
    // Appends a copy; nothing checks the variable or the block.
    common::RyxResult AddBlockCopy(uint32_t broadcastId, uint32_t blockIndex, const std::string &bmId);

    // Guards the three maps and the owning manager's mRemovedBroadcastKeys.
    std::shared_mutex mBroadcastLock;
    TextMap<common::Ref<BroadcastVarEntry>> mVarEntries;
    TextMap<std::vector<std::string>> mBlockCopies;
    std::unordered_map<uint32_t, std::vector<common::Ref<BroadcastBlockInfo>>> mBlockBatches;
};

}  // namespace ryx::quarn
