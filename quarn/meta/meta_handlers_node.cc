// Handlers of the application, heart-beat and node opcodes: which
// applications the node does not know, client heart beats, and the worker
// and memory-fabric nodes. Only HEART_BEAT changes metadata and is replayed.
#include <new>
#include <vector>

#include "common/message/heart_beat_message.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"

namespace ryx::quarn {

namespace {

// Serves application, heart-beat and node queries: which requested application ids the manager map
// reports through CollectAppsWithoutManager, client heart beats, the unavailable-node list, the
// memory-fabric node lookup and per-node memory capacity. Each handler allocates and parses its
// request message, then rejects bad identifiers through IsIdentifier before doing any work. It
// answers through Reply or SyncRpcReply. The heart-beat handler is the only one that resolves a
// metadata manager and opens a replay scope.
constexpr bool SEPARATORS_REFUSED = false;

// Wraps CheckInputWithCharPtr with separators refused. allowEmpty lets an empty text pass, which
// the MF node and MF capacity handlers allow for the app id.
bool IsIdentifier(const std::string &text, bool allowEmpty)
{
    return common::CheckInputWithCharPtr(text, allowEmpty, SEPARATORS_REFUSED) == 0;
}

}  // namespace

void ShuffleMetadataRequestHandler::HandleCheckValidApp(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::CHECK_VALID_APP;
    auto ids = NewMessage<ShuffleApplicationIdList>(opcode, ctx);
    if (ids == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, ids)) {
        RYX_LOG_WARN("Failed to parse validate app cas request");
        return;
    }
    // One bad id rejects the whole list, and this handler sends no reply.
    for (const auto &appId : ids->mAppIds) {
        if (!IsIdentifier(appId, false)) {
            return;
        }
    }
    auto reply = NewMessage<ShuffleApplicationIdList>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    // Fills reply->mAppIds from the requested ids, working only on the manager map; no manager is
    // created or resolved.
    mMetadataManagerMap->CollectAppsWithoutManager(ids->mAppIds, reply->mAppIds);
    Reply(opcode, ctx, common::RYX_OK, reply, "Failed to send reply of invalid applications");
}

void ShuffleMetadataRequestHandler::HandleHeartBeat(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::HEART_BEAT;
    auto beat = NewMessage<common::HeartBeatMessage>(opcode, ctx);
    if (beat == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, beat)) {
        RYX_LOG_WARN("Failed to parse request of HEART_BEAT");
        return;
    }
    // The process name, namespace and content must all be non-empty identifiers before any manager
    // is touched.
    if (!IsIdentifier(beat->mProcessName, false) || !IsIdentifier(beat->mNs, false) ||
        !IsIdentifier(beat->mContent, false)) {
        return;
    }
    Ref<ShuffleMetadataManager> manager;
    if (CheckExpiredRequest(beat->mNs, ctx, opcode, manager, true) != common::RYX_OK) {
        return;
    }
    // The local step comes first here; the followers then apply the same.
    ReplayScope scope = BeginReplay(beat->mNs);
    // mFlag chooses between refreshing and stopping the heart beat of this process type and name.
    if (beat->mFlag) {
        manager->UpdateHeartBeat(beat->mProcessType, beat->mProcessName);
    } else {
        manager->StopHeartBeat(beat->mProcessType, beat->mProcessName);
    }
    (void)Distribute(scope, manager, opcode, beat);
    ReplyAfterDistribute(scope, manager, common::RYX_OK, opcode, ctx, nullptr);
}

void ShuffleMetadataRequestHandler::HandleGetUnavailableNodeList(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::GET_UNAVAILABLE_NODE_LIST;
    auto application = NewMessage<ShuffleApplication>(opcode, ctx);
    if (application == nullptr) {
        return;
    }
    if (!ParseRequest(opcode, ctx, request, application)) {
        RYX_LOG_WARN("Failed to parse request of GET_UNAVAILABLE_NODE_LIST");
        return;
    }
    if (!IsIdentifier(application->mAppId, false)) {
        return;
    }
    auto reply = NewMessage<HostMessage>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    // Without a cluster status manager the host list is sent empty, still with RYX_OK.
    if (mClusterStatusManager != nullptr) {
        reply->mHosts = mClusterStatusManager->GetUnavailableNodeList();
    }
    // A failed send is not logged for this opcode.
    (void)common::RpcEngine::SyncRpcReply(opcode, ctx, common::RYX_OK, reply, 0);
}

void ShuffleMetadataRequestHandler::HandleIsMfNode(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::IS_MF_NODE;
    auto query = NewMessage<BroadcastRemoteNodeReq>(opcode, ctx);
    if (query == nullptr || !ParseRequest(opcode, ctx, request, query)) {
        return;
    }
    if (!IsIdentifier(query->mAppId, true)) {
        return;
    }
    auto reply = NewMessage<NodeIdResponse>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    // FindMfNodeId fills reply from the query; the result is always sent as RYX_OK.
    FindMfNodeId(query, reply);
    Reply(opcode, ctx, common::RYX_OK, reply, "Failed to reply of handle MF node judge, error code:");
}

void ShuffleMetadataRequestHandler::HandleGetMfCapacityList(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::GET_MF_CAPACITY_LIST;
    auto application = NewMessage<ShuffleApplication>(opcode, ctx);
    if (application == nullptr || !ParseRequest(opcode, ctx, request, application)) {
        return;
    }
    if (!IsIdentifier(application->mAppId, true)) {
        return;
    }
    std::map<uint32_t, cluster::NodeInfo> nodes;
    // Uses the singleton instance rather than the handler's mClusterStatusManager, and works on a
    // copy of its node map.
    Ref<cluster::ClusterStatusManager> status = cluster::ClusterStatusManager::GetInstance();
    if (status != nullptr) {
        nodes = status->CopyNodeIdMap();
    }
    std::vector<Ref<CapacityInfo>> caps;
    for (const auto &node : nodes) {
        // Nodes whose nodeStatus is not 1 are left out of the capacity list.
        if (node.second.nodeStatus != 1) {
            continue;
        }
        Ref<CapacityInfo> cap =
            new (std::nothrow) CapacityInfo(node.second.hostname, node.second.memUsedSize, node.second.memTotalSize);
        // A single failed allocation drops the whole list and answers with ReplyNullptr.
        if (cap == nullptr) {
            ReplyNullptr(opcode, ctx);
            return;
        }
        caps.push_back(std::move(cap));
    }
    auto reply = NewMessage<ClusterCapacityMessage>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    reply->mNs = application->mAppId;
    reply->mCaps = std::move(caps);
    Reply(opcode, ctx, common::RYX_OK, reply, "Failed to reply of handle get Mf capacity, error code:");
}

}  // namespace ryx::quarn
