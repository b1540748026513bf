/*
 * Keeps one application's map-task reports in three tables that share mStatusLock: stage entries
 * keyed "<shuffle>_<stage>", attempt lists keyed "<shuffle>_<stage>_<map>", and executor sets per
 * node. UpdateMapTaskStatus writes these tables under the exclusive lock, while GetExecutors and
 * CopyTablesForTest read them under the shared lock. The removed-worker set has its own lock, so
 * marking workers does not wait on status updates.
 */
#include "quarn/meta/shuffle_status_record.h"

#include <mutex>
#include <new>

#include "common/util/log_line.h"
#include "quarn/meta/meta_result.h"

namespace ryx::quarn {

using common::Ref;
using common::RyxResult;

// The stage's map id and the node's executor are recorded before any attempt lookup, so a repeated
// report still adds them.
RyxResult ShuffleStatusRecord::UpdateMapTaskStatus(const Ref<MapTaskStatus> &status)
{
    // For shuffle 3, stage 1 and map 7, the keys are "3_1" and "3_1_7".
    std::string stageKey = std::to_string(status->mShuffleId) + "_" + std::to_string(status->mStageId);
    std::string taskKey = stageKey + "_" + std::to_string(status->mMapId);

    std::unique_lock<std::shared_mutex> guard(mStatusLock);
    Ref<ShuffleStageStatus> stage;
    auto found = mStages.find(stageKey);
    if (found != mStages.end()) {
        stage = found->second;
    } else {
        stage = common::MakeRef<ShuffleStageStatus>();
        if (stage == nullptr) {
            RYX_LOG_ERROR("Failed to create stage status in Shuffle Status Record");
            return common::RYX_FAIL;
        }
        bool inserted = false;
        try {
            // An allocation failure inside emplace is caught and reported as RYX_FAIL, the same
            // way as a failed insert.
            inserted = mStages.emplace(stageKey, stage).second;
        } catch (const std::bad_alloc &) {
            inserted = false;
        }
        if (!inserted) {
            RYX_LOG_ERROR("Failed to insert stage status in Shuffle Status Record");
            return common::RYX_FAIL;
        }
    }
    stage->mMapIds.insert(status->mMapId);
    mNodeExecutors[status->mNodeId].insert(static_cast<int32_t>(status->mExecutorId));

    auto attempts = mAttempts.find(taskKey);
    if (attempts != mAttempts.end()) {
        // A matching task id overwrites that attempt's status in place. No attempt is added and
        // mSingleAttempt is left unchanged.
        for (auto &attempt : attempts->second) {
            if (attempt->mTaskId == status->mTaskId) {
                attempt->mAttemptStatus = status->mAttemptStatus;
                return common::RYX_OK;
            }
        }
    }
    // The log names the attempt as a second one ("tmp") or the first ("status").
    bool again = attempts != mAttempts.end();
    auto attempt = common::MakeRef<TaskAttemptStatus>(*status);
    if (attempt == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value " << (again ? "tmp" : "status"));
        return common::RYX_ERR_NULLPTR;
    }
    if (again) {
        attempts->second.push_back(attempt);
        // For example, task 12 arriving after task 11 for map 7 clears the stage's single-attempt
        // flag.
        stage->mSingleAttempt = false;
    } else {
        // operator[] creates the list the first time a map id is seen.
        mAttempts[taskKey].push_back(attempt);
    }
    return common::RYX_OK;
}

RyxResult ShuffleStatusRecord::GetExecutors(uint32_t nodeId, std::vector<int32_t> &out)
{
    std::shared_lock<std::shared_mutex> guard(mStatusLock);
    auto found = mNodeExecutors.find(nodeId);
    if (found == mNodeExecutors.end()) {
        RYX_LOG_ERROR("Failed to find executor in node: " << nodeId);
        return RYX_ERR_META_NOT_FOUND;
    }
    // Replaces out's contents in the unordered set's iteration order, so the ids come back
    // unsorted.
    out.assign(found->second.begin(), found->second.end());
    return common::RYX_OK;
}

void ShuffleStatusRecord::AddRemovedWorker(uint16_t nodeId)
{
    std::unique_lock<std::shared_mutex> guard(mRemovedWorkerLock);
    mRemovedWorkers.insert(nodeId);
}

void ShuffleStatusRecord::CopyRemovedWorkers(std::set<uint16_t> &out)
{
    std::shared_lock<std::shared_mutex> guard(mRemovedWorkerLock);
    out = mRemovedWorkers;
}

ShuffleStatusRecord::Tables ShuffleStatusRecord::CopyTablesForTest()
{
    Tables tables;
    std::shared_lock<std::shared_mutex> guard(mStatusLock);
    // The copy goes into ordered maps and sets, so tests see a stable order. The shared lock is
    // held for the whole copy.
    for (const auto &[key, stage] : mStages) {
        tables.stages[key] = {stage->mSingleAttempt, std::set<uint32_t>(stage->mMapIds.begin(), stage->mMapIds.end())};
    }
    for (const auto &[key, list] : mAttempts) {
        auto &copies = tables.attempts[key];
        for (const auto &a : list) {
            copies.push_back({a->mExecutorId, a->mStageId, a->mMapId, a->mTaskId, a->mAttemptStatus, a->mNodeId});
        }
    }
    for (const auto &[node, executors] : mNodeExecutors) {
        tables.nodeExecutors[node] = std::set<int32_t>(executors.begin(), executors.end());
    }
    return tables;
}

}  // namespace ryx::quarn
