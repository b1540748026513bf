// Messages of broadcast blocks (see broadcast_block.fbs). Lists are
// replaced, not appended to, by Deserialize.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/base_message.h"
#include "quarn/message/broadcast/broadcast_block_generated.h"

namespace ryx::quarn {

constexpr uint32_t BROADCAST_NO_NODE = 0xFFFFFFFF;

// Where a variable's blocks are: one big-memory id and size per block.
class BroadcastBlockInfo : public common::Message<TBroadcastBlockInfo> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppId;
    uint32_t mBroadcastId = 0;
    std::vector<std::string> mBmIds;
    std::vector<uint64_t> mSizes;
    uint32_t mNodeId = BROADCAST_NO_NODE;
};

class BlockInfoRequest : public common::Message<TBlockInfoRequest> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppId;
    uint32_t mBroadcastId = 0;
    uint32_t mBlockId = 0;
};

// The block sizes a shuffle server is asked to allocate.
class BroadcastBlockBatch : public common::Message<TBroadcastBlockBatch> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppId;
    uint32_t mBroadcastId = 0;
    std::vector<uint64_t> mSizes;
};

// The registered copies of one block.
class BlockBmInfo : public common::Message<TBlockBmInfo> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::vector<std::string> mBmIds;
    std::vector<std::string> mVarToClean;
    bool mRegisterCopy = true;
};

}  // namespace ryx::quarn
