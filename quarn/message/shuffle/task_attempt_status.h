// MAP_TASK_STATUS_UPDATE and FIND_WORKER requests (MapTaskStatus) and the
// metadata leader's record of a task attempt (TaskAttemptStatus, never sent).
#pragma once

#include <cstdint>
#include <string>

#include "common/util/base_message.h"
#include "quarn/message/shuffle/task_attempt_status_generated.h"

namespace ryx::quarn {

class MapTaskStatus : public common::Message<TMapTaskStatus> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppId;
    uint32_t mExecutorId = 0;
    uint32_t mShuffleId = 0;
    uint32_t mStageId = 0;
    uint32_t mMapId = 0;
    uint32_t mTaskId = 0;
    uint8_t mAttemptStatus = 0;
    uint32_t mNodeId = 0;  // the id the node's shuffle server gave at APP_REGISTER
};

class TaskAttemptStatus : public common::Message<TTaskAttemptStatus> {
public:
    TaskAttemptStatus() = default;
    // The leader's record of a received status: the node id's low 16 bits.
    explicit TaskAttemptStatus(const MapTaskStatus &status)
        : mExecutorId(status.mExecutorId),
          mStageId(status.mStageId),
          mMapId(status.mMapId),
          mTaskId(status.mTaskId),
          mAttemptStatus(status.mAttemptStatus),
          mNodeId(static_cast<uint16_t>(status.mNodeId))
    {}

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    uint32_t mExecutorId = 0;
    uint32_t mStageId = 0;
    uint32_t mMapId = 0;
    uint32_t mTaskId = 0;
    uint8_t mAttemptStatus = 0;
    uint16_t mNodeId = 0;
};

}  // namespace ryx::quarn
