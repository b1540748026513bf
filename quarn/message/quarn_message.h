// Cluster reports of the metadata leader (GET_UNAVAILABLE_NODE_LIST,
// GET_MF_CAPACITY_LIST) and the opcode 101 exchange. HostMessage and
// ClusterCapacityMessage append to what they hold on Deserialize; their ns
// and the capacity hosts are sent cut at the first NUL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/base_message.h"
#include "quarn/message/quarn_message_generated.h"

namespace ryx::quarn {

class HostMessage : public common::Message<THostMessage> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mNs;
    std::vector<std::string> mHosts;
};

// One node's memory: an entry of ClusterCapacityMessage.
class CapacityInfo : public common::Message<TCapacityInfo> {
public:
    CapacityInfo() = default;
    CapacityInfo(std::string host, uint64_t used, uint64_t total) : mHost(std::move(host)), mUsed(used), mTotal(total)
    {}

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mHost;
    uint64_t mUsed = 0;
    uint64_t mTotal = 0;
};

class ClusterCapacityMessage : public common::Message<TClusterCapacityMessage> {
public:
    // 2000057 when an entry is empty; no buffer is finished then.
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mNs;
    std::vector<common::Ref<CapacityInfo>> mCaps;
};

// Request of opcode 101; nobody reads its value.
class UsingTimeRequest : public common::Message<TUsingTimeRequest> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    int32_t mValue = 0;
};

// Reply of opcode 101: the servers put a fixed marker in mHandleTimeStamp.
class TimeStamp : public common::Message<TTimeStampRequest> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mHandleTimeStamp;
    std::string mKvTimeStamp;
    std::string mEngineTimeStamp;
};

}  // namespace ryx::quarn
