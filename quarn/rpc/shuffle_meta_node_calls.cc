// The metadata calls on workers, nodes, stages, broadcast variables and
// capacity: one opcode each.
#include "common/rpc/opcodes.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"

namespace ryx::quarn {

using common::Ref;
using common::RyxResult;

namespace {

bool Failed(RyxResult result)
{
    return (result & 1u) != 0;
}

template <typename T, typename... A>
Ref<T> New(const char *label, A &&...args)
{
    Ref<T> message(new (std::nothrow) T(std::forward<A>(args)...));
    if (!message) {
        RYX_LOG_ERROR("Unexpected nullptr value " << label);
    }
    return message;
}

// The broadcast calls check the application id inside the caller's message.
bool ValidAppId(const std::string &appId, const char *refusal)
{
    // InputRegularMatching answers 0 for an identifier it accepts; any other answer logs the
    // refusal text and returns false, so the calling method returns before building or sending
    // anything.
    if (common::InputRegularMatching(appId.c_str(), false) != 0) {
        RYX_LOG_ERROR(refusal);
        return false;
    }
    return true;
}

}  // namespace

// One-way call: the request carries the application name and node id, and an empty Ref stands in
// the reply slot, as in every call here that takes no reply message.
RyxResult ShuffleMetaRPCEngine::MarkWorkerRemoved(const std::string &appId, uint16_t nodeId)
{
    auto request = New<WorkerRemovedNotification>("request");
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    request->mAppName = appId;
    request->mNodeId = nodeId;
    return Call(common::MARK_WORKER_REMOVED, request, Ref<common::BaseMessage>(),
                "Rpc failed to send mark worker removed as ");
}

// The request type is MapTaskStatus, with only the application and node id set; the leader's reply
// arrives in a NodeInformation whose host name is copied out.
RyxResult ShuffleMetaRPCEngine::FindWorkerByNodeId(const std::string &appId, uint32_t nodeId, std::string &hostName)
{
    auto request = New<MapTaskStatus>("request");
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    auto response = New<NodeInformation>("response");
    if (!response) {
        return common::RYX_ERR_NULLPTR;
    }
    request->mAppId = appId;
    request->mNodeId = nodeId;
    RyxResult result = Call(common::FIND_WORKER, request, response, "Rpc failed to send find worker message as ");
    // On failure this returns before the assignment below, so hostName keeps whatever the caller
    // had put in it.
    if (Failed(result)) {
        return result;
    }
    hostName = response->mHostName;
    RYX_LOG_INFO("Receive hostname of nodeId: " << nodeId << " is: " << hostName);
    return result;
}

// The caller builds and fills status; it is sent as given, with no identifier check and no reply
// message.
RyxResult ShuffleMetaRPCEngine::MapTaskStatusUpdate(const Ref<MapTaskStatus> &status)
{
    return Call(common::MAP_TASK_STATUS_UPDATE, status, Ref<common::BaseMessage>(),
                "Rpc failed to send update map task status as ");
}

RyxResult ShuffleMetaRPCEngine::SetStageShuffleId(const std::string &appId, uint32_t stageId, uint32_t shuffleId)
{
    // The application, stage and shuffle ids go straight into the ShuffleStage constructor instead
    // of being assigned field by field.
    auto request = New<ShuffleStage>("request", appId, stageId, shuffleId);
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    return Call(common::STAGE_SHUFFLEID_SET, request, Ref<common::BaseMessage>(),
                "Rpc failed to send set shuffle stage id as ");
}

// Sent with opcode STAGE_DAG_SET. The caller's shuffleIds sits in the reply slot, so whatever the
// leader answers is read into that list and not into a fresh message.
RyxResult ShuffleMetaRPCEngine::MarkStageUseless(const std::string &appId, std::vector<uint32_t> &stageIds, bool flag,
                                                 const Ref<ShuffleIdList> &shuffleIds, uint32_t cleanCount,
                                                 uint32_t cleanKey)
{
    auto request = New<ShuffleStagesCompletedInfo>("request");
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    request->mAppId = appId;
    request->mChildren = std::move(stageIds);
    // A moved-from vector is only guaranteed to be valid, not empty, so the clear is what makes
    // the caller's list reliably empty afterwards.
    stageIds.clear();
    request->mCleanFlag = flag;
    request->mCleanCount = cleanCount;
    request->mCleanKey = cleanKey;
    return Call(common::STAGE_DAG_SET, request, shuffleIds, "Rpc failed to send set dag as ");
}

// Uses SendAndWaitReply directly instead of Call, so it logs the raw result itself and folds every
// failure into RYX_ERR_META_CALL.
RyxResult ShuffleMetaRPCEngine::GetUnavailableNodeList(const std::string &appId, std::vector<std::string> &hosts)
{
    auto request = New<ShuffleApplication>("request", appId);
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    auto response = New<HostMessage>("response");
    if (!response) {
        return common::RYX_ERR_NULLPTR;
    }
    RYX_LOG_DEBUG("Send get unavailable node list request for " << appId);
    RyxResult result = SendAndWaitReply(common::GET_UNAVAILABLE_NODE_LIST, request, response);
    // The copy happens before the result is checked, so hosts is overwritten even when the call
    // fails, with whatever the response message holds at that point.
    hosts = response->mHosts;
    if (Failed(result)) {
        RYX_LOG_ERROR("Failed to send rpc message GET_UNAVAILABLE_NODE_LIST as " << result);
        return common::RYX_ERR_META_CALL;
    }
    return result;
}

// Results are appended, and capacities is never cleared, so entries already in it are kept; null
// entries in the reply are skipped.
RyxResult ShuffleMetaRPCEngine::GetMfCapacityList(const std::string &appId, std::vector<std::string> &capacities)
{
    auto request = New<ShuffleApplication>("request", appId);
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    auto response = New<ClusterCapacityMessage>("response");
    if (!response) {
        return common::RYX_ERR_NULLPTR;
    }
    RyxResult result = Call(common::GET_MF_CAPACITY_LIST, request, response, "Rpc failed to get mf capacity list as ");
    if (Failed(result)) {
        return result;
    }
    for (const auto &cap : response->mCaps) {
        if (cap) {
            // For host "n1" with 3 used and 8 total, the entry is "n1-3-8".
            capacities.push_back(cap->mHost + "-" + std::to_string(cap->mUsed) + "-" + std::to_string(cap->mTotal));
        }
    }
    return result;
}

// var must be non-null, since its application id is read first. An id the check refuses returns
// RYX_ERR_INVALID_ARGUMENT without sending.
RyxResult ShuffleMetaRPCEngine::BroadcastVarNew(const Ref<BroadcastVar> &var)
{
    if (!ValidAppId(var->mAppId, "Application Id does not compliance with specifications in broadcast var new")) {
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    return Call(common::BROADCAST_VAR_NEW, var, Ref<common::BaseMessage>(),
                "Rpc failed to send create broadcast var as ");
}

// info is the reply message, so the leader's answer lands in the caller's object.
RyxResult ShuffleMetaRPCEngine::BroadcastVarInfoGet(const Ref<BroadcastVar> &var, const Ref<BroadcastBlockInfo> &info)
{
    if (!ValidAppId(var->mAppId, "Broadcast variable appId does not compliance with specifications in get action")) {
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    return Call(common::BROADCAST_VAR_GET, var, info, "Rpc failed to send get broadcast variable info as ");
}

// Same check-then-send pattern as BroadcastVarNew; only the refusal text and the opcode differ.
RyxResult ShuffleMetaRPCEngine::BroadcastVarRemove(const Ref<BroadcastVar> &var)
{
    if (!ValidAppId(var->mAppId, "Broadcast variable appId does not compliance with specifications in remove action")) {
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    return Call(common::BROADCAST_VAR_REMOVE, var, Ref<common::BaseMessage>(),
                "Rpc failed to send remove broadcast var as ");
}

// Checks the id held in the block info itself, since there is no separate var message; request
// must be non-null.
RyxResult ShuffleMetaRPCEngine::BroadcastVarInfoAdd(const Ref<BroadcastBlockInfo> &info)
{
    if (!ValidAppId(info->mAppId, "Application Id does not compliance with specifications in broadcast var info add")) {
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    return Call(common::BROADCAST_VAR_INFO_ADD, info, Ref<common::BaseMessage>(),
                "Rpc failed to send var info add message as ");
}

// Same message type as BroadcastVarInfoAdd, sent under BROADCAST_BLOCK_INFO_ADD instead.
RyxResult ShuffleMetaRPCEngine::BroadcastBlockInfoAdd(const Ref<BroadcastBlockInfo> &info)
{
    if (!ValidAppId(info->mAppId,
                    "Application Id does not compliance with specifications in broadcast block info add")) {
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    return Call(common::BROADCAST_BLOCK_INFO_ADD, info, Ref<common::BaseMessage>(),
                "Rpc failed to send block info add message as ");
}

// The id checked is the one in the request; the leader's answer is read into info.
RyxResult ShuffleMetaRPCEngine::BroadcastBlockInfoFetch(const Ref<BlockInfoRequest> &request,
                                                        const Ref<BlockBmInfo> &info)
{
    if (!ValidAppId(request->mAppId,
                    "Application Id does not compliance with specifications in broadcast block info fetch")) {
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    return Call(common::BROADCAST_BLOCK_INFO_GET, request, info, "Rpc failed to send block info fetch message as ");
}

// The request and the response are both owned by the caller; here too the id is checked before
// sending.
RyxResult ShuffleMetaRPCEngine::BroadcastRemoteNodeInfoGet(const Ref<BroadcastRemoteNodeReq> &request,
                                                           const Ref<BroadcastRemoteNodeRsp> &response)
{
    if (!ValidAppId(request->mAppId,
                    "Application Id does not compliance with specifications in broadcast remote node info get")) {
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    return Call(common::BROADCAST_REMOTE_NODE_GET, request, response,
                "Rpc failed to send remote node info get message as ");
}

// Unlike the broadcast calls, the application id is not checked here; the only precondition is a
// non-empty candidate node list, otherwise the result is RYX_ERR_INVALID_ARGUMENT.
RyxResult ShuffleMetaRPCEngine::IsMfNode(const Ref<BroadcastRemoteNodeReq> &request,
                                         const Ref<NodeIdResponse> &response)
{
    if (request->mCandidateNodes.empty()) {
        RYX_LOG_ERROR("Current node is not allocated with any IP.");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    return Call(common::IS_MF_NODE, request, response, "Rpc failed to send mf node judge message as ");
}

// The StageInfo carries only the application and stage id; the debug log is written before
// sending, so it appears even if the send fails.
RyxResult ShuffleMetaRPCEngine::MarkStageHasFailedTask(const std::string &appId, uint32_t stageId)
{
    auto request = New<StageInfo>("request");
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    request->mAppId = appId;
    request->mStageId = stageId;
    RYX_LOG_DEBUG("send mark stage has failed task request for " << appId << " stageId " << stageId);
    return Call(common::MARK_STAGE_HAS_FAILED_TASK, request, Ref<common::BaseMessage>(),
                "Failed to send rpc message MARK_STAGE_HAS_FAILED_TASK as ");
}

// Identical to MarkStageHasFailedTask except for the opcode MARK_STAGE_ALL_TASKS_DONE and the log
// text.
RyxResult ShuffleMetaRPCEngine::MarkStageAllTaskDone(const std::string &appId, uint32_t stageId)
{
    auto request = New<StageInfo>("request");
    if (!request) {
        return common::RYX_ERR_NULLPTR;
    }
    request->mAppId = appId;
    request->mStageId = stageId;
    RYX_LOG_DEBUG("send mark stage all task done request for " << appId << " stageId " << stageId);
    return Call(common::MARK_STAGE_ALL_TASKS_DONE, request, Ref<common::BaseMessage>(),
                "Failed to send rpc message MARK_STAGE_ALL_TASKS_DONE as ");
}

}  // namespace ryx::quarn
