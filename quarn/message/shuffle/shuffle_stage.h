// STAGE_SHUFFLEID_SET (ShuffleStage) and STAGE_DAG_SET
// (ShuffleStagesCompletedInfo -> ShuffleIdList). Deserialize appends vector
// elements: every caller reads into a fresh message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/base_message.h"
#include "quarn/message/shuffle/shuffle_stage_generated.h"

namespace ryx::quarn {

// Links one stage of an application to its shuffle id.
class ShuffleStage : public common::Message<TShuffleStage> {
public:
    ShuffleStage() = default;
    // The app id is taken by value and moved in, so callers can pass a temporary without a second
    // copy.
    ShuffleStage(std::string appId, uint32_t stageId, uint32_t shuffleId)
        : mAppId(std::move(appId)), mStageId(stageId), mShuffleId(shuffleId)
    {}

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppId;
    uint32_t mStageId = 0;
    uint32_t mShuffleId = 0;
};

// Its wire table is TShuffleStageDAG. The app id, the completed stages and the three clean fields
// travel together.
class ShuffleStagesCompletedInfo : public common::Message<TShuffleStageDAG> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppId;
    std::vector<uint32_t> mChildren;  // completed stage ids
    bool mCleanFlag = false;
    uint32_t mCleanCount = 0;
    uint32_t mCleanKey = 0;
};

// The shuffle ids sent back for a STAGE_DAG_SET; the vector is all it holds.
class ShuffleIdList : public common::Message<TShuffleIdList> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::vector<uint32_t> mIds;
};

}  // namespace ryx::quarn
