// The node list of the node query and its JSON form. The text is produced
// and read through the FlatBuffers schema tools, never written by hand:
// strict JSON, every member present, two blanks of indentation per level.
//
// Threads: ToJson may run on many threads at once (each builds in its own
// builder; the shared generator is only read). FromJson uses a parser of its
// own. A list must not change while either works on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/base_message.h"
#include "common/util/ref.h"
#include "common/util/result.h"
#include "quarn/http/node_list_generated.h"

namespace ryx::quarn {

// One node. Travels only as JSON, so Serialize and Deserialize do nothing.
class ShuffleHttpNodeInfo : public common::Message<THttpNodeInfo> {
public:
    ShuffleHttpNodeInfo() = default;
    ShuffleHttpNodeInfo(uint64_t nodeId, std::string ip, std::string hostName, std::string nodeStatus,
                        uint64_t memTotalSize, uint64_t memUsedSize, std::string startTime);
    ~ShuffleHttpNodeInfo() override = default;

    common::RyxResult Serialize() override { return 0; }
    common::RyxResult Deserialize() override { return 0; }

    uint64_t mNodeId = 0;
    std::string mIp;
    std::string mHostName;
    std::string mNodeStatus;  // "Online" or "Offline"
    uint64_t mMemTotalSize = 0;
    uint64_t mMemUsedSize = 0;
    std::string mStartTime;
};

class ShuffleHttpNodeInfoList : public common::Message<THttpNodeInfoList> {
public:
    ~ShuffleHttpNodeInfoList() override = default;

    common::RyxResult Serialize() override { return 0; }
    common::RyxResult Deserialize() override { return 0; }

    // Carried as given; never compared with the vector.
    uint64_t mNodeNum = 0;
    std::vector<common::Ref<ShuffleHttpNodeInfo>> mNodeInfoList;

private:
    friend class ShuffleHttpJsonProto;
};

class ShuffleHttpJsonProto {
public:
    // Appends the JSON text of list to out. 0, or 2020015 (out unchanged).
    static common::RyxResult ToJson(ShuffleHttpNodeInfoList &list, std::string &out);
    // Sets the node count and appends the nodes read from text. 0, or
    // 2020015; nodes appended before a failure stay in the list.
    static common::RyxResult FromJson(ShuffleHttpNodeInfoList &list, const std::string &text);
};

}  // namespace ryx::quarn
