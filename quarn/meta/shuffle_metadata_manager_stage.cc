// The stage and map-task operations of the metadata manager.
#include <mutex>
#include <new>

#include "common/util/log_line.h"
#include "quarn/meta/meta_result.h"
#include "quarn/meta/shuffle_metadata_manager.h"

namespace ryx::quarn {

// Returns the application's DAG, creating and storing an empty one on first use. The whole
// lookup-or-insert runs under mStageDagsMutex, so concurrent first calls for one appText share a
// single DAG. A failed allocation stores nothing and returns null, so a later call tries again.
Ref<StageDag> ShuffleMetadataManager::GetStageDag(const std::string &appText)
{
    std::lock_guard<std::mutex> guard(mStageDagsMutex);
    auto found = mStageDags.find(appText);
    if (found != mStageDags.end()) {
        return found->second;
    }
    auto dag = common::MakeRef<StageDag>();
    if (dag == nullptr) {
        RYX_LOG_ERROR("New StageDagPtr failed, return null");
        return dag;
    }
    mStageDags.emplace(appText, dag);
    return dag;
}

RyxResult ShuffleMetadataManager::SetStageShuffleId(const Ref<ShuffleStage> &request)
{
    RYX_LOG_DEBUG("Try ShuffleMetadataManager SetStageShuffleId stageId is" << request->mStageId << " ShuffleId is "
                                                                            << request->mShuffleId << " to kv store");
    Ref<StageDag> dag = GetStageDag(request->mAppId);
    if (dag == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "stageInfo");
        return common::RYX_ERR_NULLPTR;
    }
    std::unique_lock<std::shared_mutex> guard(dag->mLock);
    // emplace leaves an existing mapping alone: a second call for the same stage keeps the first
    // shuffle id and still returns RYX_OK.
    dag->mStageShuffleIds.emplace(request->mStageId, request->mShuffleId);
    return common::RYX_OK;
}

// For each child stage with a recorded shuffle id, reports that id and collects the bag names its
// attempts wrote, in the form appId_shuffleId_stageId_attempt. For appId "a", shuffle 3, stage 5
// and attempts 0 and 2, that gives "a_3_5_0" and "a_3_5_2". The names join the manager's cleaned
// set and the caller's cleanedNames; with mCleanFlag the attempts are also dropped from the bag-id
// entry.
RyxResult ShuffleMetadataManager::MarkStageUseless(const Ref<ShuffleStagesCompletedInfo> &request,
                                                   const Ref<ShuffleIdList> &response,
                                                   std::set<std::string> &cleanedNames)
{
    Ref<StageDag> dag = GetStageDag(request->mAppId);
    if (dag == nullptr) {
        return common::RYX_OK;
    }
    std::vector<uint32_t> shuffleIds;
    for (uint32_t stageId : request->mChildren) {
        uint32_t shuffleId = 0;
        {
            // The DAG's shared lock ends with this block, before the bag-id manager's lock is
            // taken, so the two locks are never held together.
            std::shared_lock<std::shared_mutex> guard(dag->mLock);
            auto found = dag->mStageShuffleIds.find(stageId);
            if (found == dag->mStageShuffleIds.end()) {
                // A child whose shuffle id was never set is skipped and left out of the response.
                continue;
            }
            shuffleId = found->second;
        }
        shuffleIds.push_back(shuffleId);
        std::string prefix = request->mAppId + "_" + std::to_string(shuffleId);
        RYX_LOG_DEBUG("MarkStageUseless set stageCompletedInfo to clean " << stageId << " bag prefix " << prefix);

        // The stage's attempts that wrote the shuffle's bags; a bag batch
        // without an entry has none.
        std::vector<std::string> names;
        {
            std::unique_lock<std::shared_mutex> guard(mBagIdManager->mLock);
            auto entry = mBagIdManager->mEntries.find(prefix);
            if (entry != mBagIdManager->mEntries.end()) {
                auto &attempts = entry->second->mStageAttempts;
                // Entries are ordered by stage, then attempt, so one stage's attempts are adjacent
                // and begin at {stageId, 0}. The loop stops at the first entry of another stage.
                auto first = attempts.lower_bound({stageId, 0});
                auto last = first;
                while (last != attempts.end() && last->first == stageId) {
                    names.push_back(prefix + "_" + std::to_string(stageId) + "_" +
                                    std::to_string(static_cast<uint32_t>(last->second)));
                    ++last;
                }
                // Without the clean flag the attempts stay, so a later call reports the same names
                // again.
                if (request->mCleanFlag) {
                    attempts.erase(first, last);
                }
            }
        }
        // The shuffle id is already in the response even when no bag names were found.
        if (names.empty()) {
            continue;
        }
        {
            std::unique_lock<std::shared_mutex> guard(mCleanedBagNamePrefixesLock);
            mCleanedBagNamePrefixes.insert(names.begin(), names.end());
        }
        for (auto &name : names) {
            // Only names new to cleanedNames are logged, so repeats across the caller's calls stay
            // quiet.
            if (cleanedNames.insert(name).second) {
                RYX_LOG_INFO("Mark stage useless,  cleanedBagNamePrefix: " << name);
            }
        }
    }
    // Replaces the response's list rather than extending it; a null DAG returns earlier with the
    // response untouched.
    response->mIds = std::move(shuffleIds);
    return common::RYX_OK;
}

RyxResult ShuffleMetadataManager::UpdateMapTaskStatus(const Ref<MapTaskStatus> &request)
{
    // Only attempt statuses 0 and 1 reach the status record; any higher value is refused with
    // RYX_ERR_META_NOT_FOUND.
    if (request->mAttemptStatus > 1) {
        RYX_LOG_ERROR("status is not started or finished");
        return RYX_ERR_META_NOT_FOUND;
    }
    RYX_LOG_DEBUG("update map task status, executor id: "
                  << request->mExecutorId << " shuffle id : " << request->mShuffleId << " map id : " << request->mMapId
                  << " task id: " << request->mTaskId
                  << " attemptStatus: " << static_cast<uint32_t>(request->mAttemptStatus)
                  << " node id: " << request->mNodeId << " stage id: " << request->mStageId);
    return mStatusRecord->UpdateMapTaskStatus(request);
}

RyxResult ShuffleMetadataManager::MarkWorkerRemoved(const Ref<WorkerRemovedNotification> &request)
{
    mStatusRecord->AddRemovedWorker(request->mNodeId);
    return common::RYX_OK;
}

RyxResult ShuffleMetadataManager::GetExecutors(const Ref<MapTaskStatus> &request, std::vector<int32_t> &executorIds)
{
    std::vector<int32_t> found;
    RyxResult result = mStatusRecord->GetExecutors(request->mNodeId, found);
    if (result == common::RYX_OK) {
        // executorIds is replaced only on success; on failure the caller's vector keeps its
        // contents.
        executorIds.swap(found);
    }
    return result;
}

// True only when the stage's allTasksDone mark is set and hasFailedTask is clear. A done stage
// with a failed task gives false without a warning. An unknown stage, or one not yet marked done,
// logs a warning and gives false; the warning's last field prints 0 for a known stage and 1 for an
// unknown one.
bool ShuffleMetadataManager::IsStageCompleted(uint32_t stageId)
{
    bool known = false;
    {
        std::shared_lock<std::shared_mutex> guard(mStageCompletionLock);
        auto found = mStageCompletion.find(stageId);
        if (found != mStageCompletion.end()) {
            if (found->second.allTasksDone != 0) {
                return found->second.hasFailedTask == 0;
            }
            known = true;
        }
    }
    RYX_LOG_WARN("Request to list blobs is arrived before the event of stage completion. "
                 << mAppId << ", stage id " << stageId << " stage completed " << (known ? 0 : 1));
    return false;
}

// Appends under the shared lock; whatever names already holds is kept.
void ShuffleMetadataManager::AppendCleanedBagNamePrefixes(std::vector<std::string> &names)
{
    std::shared_lock<std::shared_mutex> guard(mCleanedBagNamePrefixesLock);
    names.insert(names.end(), mCleanedBagNamePrefixes.begin(), mCleanedBagNamePrefixes.end());
}

}  // namespace ryx::quarn
