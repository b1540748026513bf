// Messages of the tuning protocol: registration of query history, inference
// requests and the service's two map replies. Requests build in the thread's
// 256-byte builder, replies in its 512-byte builder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/util/base_message.h"
#include "tuning/message/tuning_message_generated.h"
#include "tuning/rpc/tuning_info.h"

namespace ryx::tuning {

using StringMap = std::map<std::string, std::string>;
using StringListOffset = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>;
using StringList = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;

// The map as two parallel lists in ascending key order (keys, then values).
std::pair<StringListOffset, StringListOffset> CreateMapLists(flatbuffers::FlatBufferBuilder &builder,
                                                             const StringMap &map);

// Adds pair i of the two lists for every i, keeping the first value of a
// repeated key. False, with the map untouched, when the lengths differ.
bool InsertMapLists(const StringList &keys, const StringList &values, StringMap &map);

class TuningSqlMessage : public common::Message<TTuningSqlMessage> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    TuningCommonInfo mCommonInfo;
    uint8_t mHistoryTreatment = 0;  // 0 save, 1 reset and save, 2 read only, 3 isolate
    bool mIsSuccess = false;
};

class InferIdentification : public common::Message<TInferIdentification> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    TuningInferInfo mInferInfo;
};

class RegisterResult : public common::Message<TRegisterResult> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    StringMap mResult;  // "existHistory": "true" or "false"
};

class InferResult : public common::Message<TInferResult> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    StringMap mResult;  // inferred setting name to value
};

}  // namespace ryx::tuning
