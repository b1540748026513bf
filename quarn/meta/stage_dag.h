// The stage records of one application's metadata manager: which shuffle
// each map stage writes (one StageDag per application text of the stage
// requests) and the completion marks of each stage. Entries and marks are
// only ever added.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "common/util/referable.h"

namespace ryx::quarn {

class StageDag : public common::Referable {
public:
    StageDag() = default;
    ~StageDag() override = default;

    std::shared_mutex mLock;
    std::unordered_map<uint32_t, uint32_t> mStageShuffleIds;  // stage id -> shuffle id; mLock
};

// Set by the request handler on MARK_STAGE_HAS_FAILED_TASK and
// MARK_STAGE_ALL_TASKS_DONE; nothing clears them.
struct StageCompletion {
    uint8_t hasFailedTask = 0;
    uint8_t allTasksDone = 0;
};

}  // namespace ryx::quarn
