// Request and reply of META_LEADER_INFO: one text, sent full length.
#pragma once

#include <string>

#include "common/util/base_message.h"
#include "quarn/message/shuffle/meta_leader_info_generated.h"

namespace ryx::quarn {

class MetaLeaderInformation : public common::Message<TMetaLeaderInfo> {
public:
    MetaLeaderInformation() = default;
    explicit MetaLeaderInformation(std::string info) : mMetaLeaderInfo(std::move(info)) {}

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mMetaLeaderInfo;
};

}  // namespace ryx::quarn
