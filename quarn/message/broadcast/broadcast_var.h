// Messages of broadcast variables (see broadcast_var.fbs). Lists are
// replaced, not appended to, by Deserialize.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/base_message.h"
#include "quarn/message/broadcast/broadcast_var_generated.h"

namespace ryx::quarn {

// Request of the broadcast-variable calls; BROADCAST_VAR_GET carries the
// asking node's id in mBlockNum.
class BroadcastVar : public common::Message<TBroadcastVar> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppId;
    uint32_t mBroadcastId = 0;
    uint32_t mBlockNum = 0;
    bool mFlag = true;
};

// The metadata service's record of one variable ("<appId>-<broadcastId>").
class BroadcastVarEntry : public common::Message<TBroadcastVarEntry> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mName;
    uint32_t mBlockNum = 0;
    std::vector<uint64_t> mSizes;
    bool mFlag = true;
};

class BroadcastRemoteNodeReq : public common::Message<TBroadcastRemoteNodeReq> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppId;
    std::vector<std::string> mCandidateNodes;
    bool mNeedTwoNodes = false;
};

// One entry per chosen node, in the same order in all three lists.
class BroadcastRemoteNodeRsp : public common::Message<TBroadcastRemoteNodeRsp> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::vector<uint16_t> mNodeIds;
    std::vector<std::string> mSelectedNodes;
    std::vector<std::string> mHostNames;
};

}  // namespace ryx::quarn
