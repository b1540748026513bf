// The heartbeat of a client process (request only; the reply is a result
// word). Strings are sent cut at their first NUL: the receivers check them as
// names.
#pragma once

#include <cstdint>
#include <string>

#include "common/message/heart_beat_message_generated.h"
#include "common/util/base_message.h"

namespace ryx::common {

class HeartBeatMessage : public Message<THeartBeatMessage> {
public:
    HeartBeatMessage() = default;
    HeartBeatMessage(std::string ns, uint8_t processType, std::string processName, std::string content, bool flag)
        : mNs(std::move(ns)),
          mProcessType(processType),
          mProcessName(std::move(processName)),
          mContent(std::move(content)),
          mFlag(flag)
    {}

    RyxResult Serialize() override;
    RyxResult Deserialize() override;

    std::string mNs;
    uint8_t mProcessType = 0;
    std::string mProcessName;
    std::string mContent;
    bool mFlag = false;
};

}  // namespace ryx::common
