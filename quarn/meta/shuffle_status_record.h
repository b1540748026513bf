// What the map tasks of one application reported about themselves, kept in
// memory by the application's metadata manager and never stored: per stage
// of a shuffle the map ids that reported, per map id its task attempts, per
// node the executors that ran map tasks there, and the workers marked
// removed. Entries are only added or updated, never removed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "common/util/reverse_string_comparator.h"
#include "quarn/message/shuffle/task_attempt_status.h"

namespace ryx::quarn {

class ShuffleStageStatus : public common::Referable {
public:
    ShuffleStageStatus() = default;
    ~ShuffleStageStatus() override = default;

    bool mSingleAttempt = true;  // false for good once a map id had a second attempt
    std::unordered_set<uint32_t> mMapIds;
};

class ShuffleStatusRecord : public common::Referable {
public:
    template <typename V>
    using TextMap = std::unordered_map<std::string, V, std::hash<std::string>, common::ReverseStringComparator>;

    // A copy of the tables, for tests only: no request reads the stage and
    // attempt tables.
    struct Attempt {
        uint32_t executorId;
        uint32_t stageId;
        uint32_t mapId;
        uint32_t taskId;
        uint8_t attemptStatus;
        uint16_t nodeId;
    };
    struct Tables {
        std::map<std::string, std::pair<bool, std::set<uint32_t>>> stages;  // single-attempt flag, map ids
        std::map<std::string, std::vector<Attempt>> attempts;               // arrival order
        std::map<uint32_t, std::set<int32_t>> nodeExecutors;
    };

    ShuffleStatusRecord() = default;
    ~ShuffleStatusRecord() override = default;

    // Records a reported status (any attempt status; the manager filters).
    // 0, 1 when the stage cannot be recorded, 2000057 when the attempt cannot
    // be made (the map id and executor stay recorded).
    common::RyxResult UpdateMapTaskStatus(const common::Ref<MapTaskStatus> &status);
    // Replaces out with the node's executor ids; 2060405 (out untouched) for
    // a node that never reported.
    common::RyxResult GetExecutors(uint32_t nodeId, std::vector<int32_t> &out);

    // The removed-worker set, under its own lock.
    void AddRemovedWorker(uint16_t nodeId);
    void CopyRemovedWorkers(std::set<uint16_t> &out);

    Tables CopyTablesForTest();

private:
    std::shared_mutex mStatusLock;
    TextMap<common::Ref<ShuffleStageStatus>> mStages;                // "<shuffle>_<stage>"
    TextMap<std::vector<common::Ref<TaskAttemptStatus>>> mAttempts;  // "<shuffle>_<stage>_<map>"
    std::unordered_map<uint32_t, std::unordered_set<int32_t>> mNodeExecutors;

    std::shared_mutex mRemovedWorkerLock;
    std::set<uint16_t> mRemovedWorkers;
};

}  // namespace ryx::quarn
