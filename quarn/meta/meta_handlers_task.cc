// MARK_WORKER_REMOVED, FIND_WORKER, EXECUTORS_GET, MAP_TASK_STATUS_UPDATE,
// STAGE_SHUFFLEID_SET and the time-count request.
#include <map>
#include <string>
#include <vector>

#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_stage.h"
#include "quarn/message/shuffle/task_attempt_status.h"
#include "quarn/meta/node_executor.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"

namespace ryx::quarn {

namespace {

// The stage request names its application with this many leading characters before the id the
// manager is filed under, and HandleStageShuffleIdSet strips them, so "Spark_a1" is looked up as
// "a1".
constexpr size_t APP_TEXT_PREFIX = 6;  // "Spark_"
// Used only when logging the host map in HandleFindWorker; any other nodeStatus value prints as
// OFFLINE.
constexpr uint32_t NODE_ONLINE = 1;

}  // namespace

// OpenRequest parses the notification and finds the manager by mAppName. The body handed to
// ReplayThenApply discards MarkWorkerRemoved's result and always returns RYX_OK.
void ShuffleMetadataRequestHandler::HandleMarkWorkerRemoved(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::MARK_WORKER_REMOVED;
    Ref<WorkerRemovedNotification> removed;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &WorkerRemovedNotification::mAppName,
                     "Failed to parse mark worker remove request", removed, manager)) {
        return;
    }
    ReplayThenApply(opcode, ctx, removed->mAppName, manager, removed, [&] {
        RYX_LOG_INFO("mark removed worker in app name: " << removed->mAppName << " node id: " << removed->mNodeId);
        (void)manager->MarkWorkerRemoved(removed);
        return common::RYX_OK;
    });
}

// Replies with the host name of status->mNodeId from the cluster host map. With no cluster status
// manager, or with no matching node, the reply carries an empty host name and still RYX_OK.
void ShuffleMetadataRequestHandler::HandleFindWorker(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::FIND_WORKER;
    Ref<MapTaskStatus> status;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &MapTaskStatus::mAppId, "Failed to parse find worker request", status,
                     manager)) {
        return;
    }
    std::map<std::string, cluster::NodeInfo> hosts;
    if (mClusterStatusManager != nullptr) {
        hosts = mClusterStatusManager->GetHostNodeMap();
    }
    std::string hostName;
    // The scan stops at the first matching nodeId in key order, so entries after it are neither
    // logged nor considered.
    for (const auto &host : hosts) {
        RYX_LOG_INFO("Node info in metadata: NodeId: "
                     << host.second.nodeId << " hostname: " << host.second.hostname
                     << " status: " << (host.second.nodeStatus == NODE_ONLINE ? " ONLINE" : "OFFLINE"));
        if (host.second.nodeId == status->mNodeId) {
            hostName = host.second.hostname;
            break;
        }
    }
    RYX_LOG_INFO("Found hostname of nodeId: " << status->mNodeId << " is: " << hostName);
    Ref<NodeInformation> reply = NewMessage<NodeInformation>(opcode, ctx);
    // A failed allocation ends the handler without calling Reply.
    if (reply == nullptr) {
        return;
    }
    reply->mHostName = hostName;
    Reply(opcode, ctx, common::RYX_OK, reply, "failed to send the reply of handle. error code:");
}

// Asks the manager for the node's executor ids and answers with a NodeExecutor; a failed lookup is
// answered with its result code and no body.
void ShuffleMetadataRequestHandler::HandleExecutorsGet(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::EXECUTORS_GET;
    Ref<MapTaskStatus> status;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &MapTaskStatus::mAppId, "Failed to parse get executor request", status,
                     manager)) {
        return;
    }
    // The reply is made first, so an allocation failure returns before the manager is queried.
    Ref<NodeExecutor> reply = NewMessage<NodeExecutor>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    std::vector<int32_t> executors;
    RyxResult result = manager->GetExecutors(status, executors);
    // Results are judged by parity: an odd code such as 2060405 is a failure, and an even one is
    // passed on as the reply's result.
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to get executors. appName: " << status->mAppId << " node id: " << status->mNodeId);
        (void)common::RpcEngine::SyncRpcReply(opcode, ctx, result, nullptr, 0, 0);
        return;
    }
    // Each int32_t id is converted to the uint32_t element type of mExecutors.
    reply->mExecutors.assign(executors.begin(), executors.end());
    // A nonzero return from SyncRpcReply means the send failed; it is only logged.
    if (common::RpcEngine::SyncRpcReply(opcode, ctx, result, reply, 0)) {
        RYX_LOG_ERROR("failed to send the reply of get executors. appName: " << status->mAppId
                                                                             << " node id: " << status->mNodeId);
    }
}

// Applies a map task's status through ReplayThenApply, and the body returns the update's result
// whether or not it failed.
void ShuffleMetadataRequestHandler::HandleMapTaskStatusUpdate(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::MAP_TASK_STATUS_UPDATE;
    Ref<MapTaskStatus> status;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &MapTaskStatus::mAppId, "Failed to parse map status update request", status,
                     manager)) {
        return;
    }
    ReplayThenApply(opcode, ctx, status->mAppId, manager, status, [&] {
        RyxResult result = manager->UpdateMapTaskStatus(status);
        if (result % 2 != 0) {
            RYX_LOG_ERROR("Failed to Update map task status. appName: "
                          << status->mAppId << " executor id " << status->mExecutorId << " shuffle id: "
                          << status->mShuffleId << " map id: " << status->mMapId << " task id: " << status->mTaskId
                          << " attempt status: " << static_cast<uint32_t>(status->mAttemptStatus)
                          << " node id: " << status->mNodeId);
            // Only failing results reach MarkCorruptedIfFatal here, whereas
            // HandleStageShuffleIdSet passes it every result.
            MarkCorruptedIfFatal(manager, result);
        }
        return result;
    });
}

// Parses the message itself rather than through OpenRequest, because the manager is found by the
// app id with its prefix removed. The name check, the length check and the expiry check can each
// end the handler before anything is applied.
void ShuffleMetadataRequestHandler::HandleStageShuffleIdSet(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::STAGE_SHUFFLEID_SET;
    Ref<ShuffleStage> stage = NewMessage<ShuffleStage>(opcode, ctx);
    if (stage == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, stage)) {
        RYX_LOG_WARN("Failed to parse set stage shuffle relation request");
        return;
    }
    if (RefusedName(stage->mAppId)) {
        return;
    }
    // An id of six characters or fewer would leave an empty id after the prefix, so it is answered
    // with RYX_FAIL.
    if (stage->mAppId.size() <= APP_TEXT_PREFIX) {
        RYX_LOG_ERROR("Invalid appId as " << stage->mAppId);
        (void)common::RpcEngine::SyncRpcReply(opcode, ctx, common::RYX_FAIL, nullptr, 0, 0);
        return;
    }
    std::string appId = stage->mAppId.substr(APP_TEXT_PREFIX);
    Ref<ShuffleMetadataManager> manager;
    // CheckExpiredRequest fills manager; any result other than RYX_OK ends the handler without a
    // reply from this function.
    if (CheckExpiredRequest(appId, ctx, opcode, manager, false) != common::RYX_OK) {
        return;
    }
    ReplayThenApply(opcode, ctx, appId, manager, stage, [&] {
        RyxResult result = manager->SetStageShuffleId(stage);
        MarkCorruptedIfFatal(manager, result);
        return result;
    });
}

// Answers a parsed request with RYX_OK and a TimeStamp whose mHandleTimeStamp is the fixed text
// "NA"; a parse failure is only logged.
void ShuffleMetadataRequestHandler::HandleUsingTime(const Context &ctx, const Request &request)
{
    const uint16_t opcode = USING_TIME;
    Ref<UsingTimeRequest> usingTime = NewMessage<UsingTimeRequest>(opcode, ctx);
    if (usingTime == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, usingTime)) {
        RYX_LOG_WARN("Failed to parse time count request");
        return;
    }
    Ref<TimeStamp> reply = NewMessage<TimeStamp>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    reply->mHandleTimeStamp = "NA";
    Reply(opcode, ctx, common::RYX_OK, reply, "failed to send the reply of handle using time. error code:");
}

}  // namespace ryx::quarn
