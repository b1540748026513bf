// BLOB_BATCH_MARK_AND_FETCH, STAGE_DAG_SET and the two stage marks.
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_stage.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"

namespace ryx::quarn {

namespace {

// Handles shuffle stage opcodes: a blob-state compare-and-set that either marks and fetches or
// releases states, two per-stage completion marks, and marking stages useless followed by a queued
// cleanup task. Stage requests carry an application text; CheckAppText checks it, then the first
// APP_TEXT_PREFIX characters are dropped to get the id the manager is keyed by. Every handler
// opens a replay scope and distributes the request before applying it. It answers through
// ReplyAfterDistribute, directly or from ReplayThenApply.
constexpr size_t APP_TEXT_PREFIX = 6;  // "Spark_"
constexpr uint8_t CAS_MARK_AND_FETCH = 0;
constexpr uint8_t CAS_RELEASE = 1;
constexpr RyxResult RYX_ERR_CAS_MODE = common::MakeResult(common::RESULT_FAMILY_RPC_ENGINE, 1);  // 2020003

// False after answering 1 for an application text that is only the prefix.
bool CheckAppText(uint16_t opcode, const ShuffleMetadataRequestHandler::Context &ctx, const std::string &appText)
{
    // The text must be longer than the prefix, so an id remains after substr. A 6-character text
    // is refused, while a 7-character one leaves a 1-character id.
    if (appText.size() > APP_TEXT_PREFIX) {
        return true;
    }
    RYX_LOG_ERROR("Invalid appId as " << appText);
    (void)common::RpcEngine::SyncRpcReply(opcode, ctx, common::RYX_FAIL, nullptr, 0, 0);
    return false;
}

}  // namespace

void ShuffleMetadataRequestHandler::HandleBlobBatchMarkAndFetch(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BLOB_BATCH_MARK_AND_FETCH;
    Ref<ShuffleBlobStateIndexCASList> cas;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &ShuffleBlobStateIndexCASList::mNs, "Failed to parse blob batch cas request",
                     cas, manager)) {
        return;
    }
    Ref<ShuffleBlobStateIndexCASResultList> reply = NewMessage<ShuffleBlobStateIndexCASResultList>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    ReplayScope scope = BeginReplay(cas->mNs);
    (void)Distribute(scope, manager, opcode, cas);
    // Only modes 0 and 1 act on states; any other mode falls through to RYX_ERR_CAS_MODE.
    if (cas->mCasMode == CAS_MARK_AND_FETCH) {
        RyxResult result = manager->MarkAndFetchBlobStates(cas->mBlobIndex, reply->mBlobStates);
        MarkCorruptedIfFatal(manager, result);
        // MarkCorruptedIfFatal sees every result, success included. The reply carries states only
        // when the code is even.
        ReplyAfterDistribute(scope, manager, result, opcode, ctx, result % 2 != 0 ? nullptr : reply);
        return;
    }
    if (cas->mCasMode == CAS_RELEASE) {
        (void)manager->ReleaseBlobStates(cas->mBlobIndex);
        ReplyAfterDistribute(scope, manager, common::RYX_OK, opcode, ctx, reply);
        return;
    }
    // The request has already been distributed, but nothing is applied and RYX_ERR_CAS_MODE is
    // returned.
    ReplyAfterDistribute(scope, manager, RYX_ERR_CAS_MODE, opcode, ctx, nullptr);
}

void ShuffleMetadataRequestHandler::MarkStage(const Context &ctx, const Request &request, uint16_t opcode)
{
    Ref<StageInfo> stage = NewMessage<StageInfo>(opcode, ctx);
    if (stage == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, stage)) {
        RYX_LOG_WARN((opcode == common::MARK_STAGE_HAS_FAILED_TASK
                          ? "Failed to parse request of MARK_STAGE_HAS_FAILED_TASK"
                          : "Failed to parse request of MARK_STAGE_ALL_TASKS_DONE"));
        return;
    }
    if (common::CheckInputWithCharPtr(stage->mAppId, false, false) != 0 || !CheckAppText(opcode, ctx, stage->mAppId)) {
        return;
    }
    // Safe to slice here, since CheckAppText has guaranteed more than APP_TEXT_PREFIX characters.
    std::string appId = stage->mAppId.substr(APP_TEXT_PREFIX);
    Ref<ShuffleMetadataManager> manager;
    if (CheckExpiredRequest(appId, ctx, opcode, manager, false) != common::RYX_OK) {
        return;
    }
    ReplayThenApply(opcode, ctx, appId, manager, stage, [&] {
        // An exclusive lock is needed because operator[] may create the stage's entry on its first
        // mark.
        std::unique_lock<std::shared_mutex> lock(manager->mStageCompletionLock);
        StageCompletion &marks = manager->mStageCompletion[stage->mStageId];
        // Marks are only set to 1 here, so repeating a request leaves the same state.
        if (opcode == common::MARK_STAGE_HAS_FAILED_TASK) {
            marks.hasFailedTask = 1;
        } else {
            marks.allTasksDone = 1;
        }
        return common::RYX_OK;
    });
}

void ShuffleMetadataRequestHandler::HandleMarkStageHasFailedTask(const Context &ctx, const Request &request)
{
    MarkStage(ctx, request, common::MARK_STAGE_HAS_FAILED_TASK);
}

void ShuffleMetadataRequestHandler::HandleMarkStageAllTasksDone(const Context &ctx, const Request &request)
{
    MarkStage(ctx, request, common::MARK_STAGE_ALL_TASKS_DONE);
}

void ShuffleMetadataRequestHandler::HandleStageDagSet(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::STAGE_DAG_SET;
    Ref<ShuffleStagesCompletedInfo> stages = NewMessage<ShuffleStagesCompletedInfo>(opcode, ctx);
    if (stages == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, stages)) {
        RYX_LOG_WARN("Failed to parse set stage finished request");
        return;
    }
    if (common::CheckInputWithCharPtr(stages->mAppId, false, false) != 0 ||
        !CheckAppText(opcode, ctx, stages->mAppId)) {
        return;
    }
    std::string appId = stages->mAppId.substr(APP_TEXT_PREFIX);
    Ref<ShuffleMetadataManager> manager;
    if (CheckExpiredRequest(appId, ctx, opcode, manager, false) != common::RYX_OK) {
        return;
    }
    Ref<ShuffleIdList> reply = NewMessage<ShuffleIdList>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    ReplayScope scope = BeginReplay(appId);
    (void)Distribute(scope, manager, opcode, stages);
    // Filled by MarkStageUseless, then moved into the clean task.
    std::set<std::string> cleanedNames;
    RyxResult result = manager->MarkStageUseless(stages, reply, cleanedNames);
    MarkCorruptedIfFatal(manager, result);
    // The cleanup task is queued even when MarkStageUseless failed. A failed allocation, a missing
    // cleaner or a refused enqueue is only logged.
    Ref<ShuffleMetaReadingCleanTask> task(new (std::nothrow) ShuffleMetaReadingCleanTask(
        manager, std::move(cleanedNames), stages->mCleanCount, stages->mCleanKey));
    if (task == nullptr) {
        RYX_LOG_WARN("New ShuffleMetaReadingCleanTaskPtr failed");
    } else if (mShuffleMetaCleaner == nullptr || !mShuffleMetaCleaner->Enqueue(task)) {
        RYX_LOG_WARN("Failed to queue clean task, probably running out of memory or queue is full.");
    }
    // The marking stands either way, so the caller hears its result.
    ReplyAfterDistribute(scope, manager, result, opcode, ctx, reply);
}

}  // namespace ryx::quarn
