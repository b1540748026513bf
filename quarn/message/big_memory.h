// Replies about nodes. Both node ids start at -1 while the table's default is
// 0: -1 is always written, 0 never, and a reader without the field gets 0.
#pragma once

#include <cstdint>
#include <string>

#include "common/util/base_message.h"
#include "quarn/message/big_memory_generated.h"

namespace ryx::quarn {

// Reply of APP_REGISTER (the node's id) and of IS_MF_NODE.
class NodeIdResponse : public common::Message<TNodeIdRequest> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    int32_t mNodeId = -1;
    bool mIsMfNode = false;
};

// Reply of FIND_WORKER: the host name of the asked node.
class NodeInformation : public common::Message<TNodeInfo> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mHostName;
    int32_t mNodeId = -1;
};

}  // namespace ryx::quarn
