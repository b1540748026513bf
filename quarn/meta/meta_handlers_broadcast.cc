// The broadcast opcodes: variables, block batches, block copies and the
// choice of nodes that hold them.
#include <string>
#include <vector>

#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"

namespace ryx::quarn {

namespace {

// Handles broadcast-variable metadata: creating and removing variables, recording and reading
// where variables and blocks live, and choosing the cluster nodes that should hold a copy. The
// writes (new, remove, var info add, block info add) run inside a replay scope, so the change is
// distributed before it is answered. The reads (var get, block info get, remote node get) reply
// directly through SyncRpcReply. The two info adds share AddBroadcastInfo, which picks the manager
// call from the opcode. Choosing nodes also stores a holder-count target on the manager, a
// configured percentage of the candidate count with MIN_COPY_TARGET as its floor.
constexpr int32_t MIN_COPY_TARGET = 3;
constexpr double PERCENT = 100.0;

// Appends one node to the reply's three parallel lists: "ip:port", the id narrowed to 16 bits, and
// the host name. The same index in each list describes the same node, and callers count chosen
// nodes by mNodeIds.size().
void ChooseNode(uint32_t nodeId, const cluster::NodeInfo &node, const Ref<BroadcastRemoteNodeRsp> &reply)
{
    reply->mSelectedNodes.push_back(node.ip + ":" + std::to_string(node.port));
    reply->mNodeIds.push_back(static_cast<uint16_t>(nodeId));
    reply->mHostNames.push_back(node.hostname);
}

}  // namespace

void ShuffleMetadataRequestHandler::HandleBroadcastVarNew(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BROADCAST_VAR_NEW;
    Ref<BroadcastVar> var = NewMessage<BroadcastVar>(opcode, ctx);
    // Any of these failures ends the call without a reply from this handler.
    if (var == nullptr || !ParseRequest(opcode, ctx, request, var) || RefusedName(var->mAppId)) {
        return;
    }
    // Allocated with nothrow, so a failed allocation becomes a RYX_ERR_NULLPTR reply instead of an
    // exception.
    Ref<BroadcastVarEntry> entry(new (std::nothrow) BroadcastVarEntry());
    if (entry == nullptr) {
        RYX_LOG_ERROR("Failed assert as "
                      << "broadcastVarEntry.Get() != nullptr");
        (void)common::RpcEngine::SyncRpcReply(opcode, ctx, common::RYX_ERR_NULLPTR, nullptr, 0, 0);
        return;
    }
    Ref<ShuffleMetadataManager> manager;
    // Creates the manager when the application has none, unlike the handlers that go through
    // OpenRequest. An odd code is sent back as the reply.
    RyxResult result = GetOrCreateManager(var->mAppId, manager);
    if (result % 2 != 0) {
        (void)common::RpcEngine::SyncRpcReply(opcode, ctx, result, nullptr, 0, 0);
        return;
    }
    // The record is made first; the replay carries the same request.
    ReplayScope scope = BeginReplay(var->mAppId);
    (void)manager->AddBroadcastVar(var, entry);
    (void)Distribute(scope, manager, opcode, var);
    ReplyAfterDistribute(scope, manager, common::RYX_OK, opcode, ctx, nullptr);
}

void ShuffleMetadataRequestHandler::HandleBroadcastVarRemove(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BROADCAST_VAR_REMOVE;
    Ref<BroadcastVar> var;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &BroadcastVar::mAppId, nullptr, var, manager)) {
        return;
    }
    // The removed key is the app id, a '-', then the broadcast id; app "x" with id 7 gives "x-7".
    // The removal's own result is dropped, so the reply is RYX_OK in every case.
    ReplayThenApply(opcode, ctx, var->mAppId, manager, var, [&] {
        (void)manager->RemoveBroadcastVar(var->mAppId, var->mBroadcastId);
        manager->AddRemovedBroadcastKey(var->mAppId + "-" + std::to_string(var->mBroadcastId));
        return common::RYX_OK;
    });
}

void ShuffleMetadataRequestHandler::HandleBroadcastVarGet(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BROADCAST_VAR_GET;
    Ref<BroadcastVar> var;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &BroadcastVar::mAppId, nullptr, var, manager)) {
        return;
    }
    Ref<BroadcastBlockInfo> info = NewMessage<BroadcastBlockInfo>(opcode, ctx);
    if (info == nullptr) {
        return;
    }
    // Only reads the variable's info, so no replay scope is opened.
    RyxResult result = manager->GetBroadcastVarInfo(var, info);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to handle get info for broadcastId " << var->mBroadcastId << " appId " << var->mAppId
                                                                   << ", error code:" << result);
        (void)common::RpcEngine::SyncRpcReply(opcode, ctx, result, nullptr, 0, 0);
        return;
    }
    // A nonzero return from SyncRpcReply means the send failed; only that case is logged.
    if (common::RpcEngine::SyncRpcReply(opcode, ctx, common::RYX_OK, info, 0)) {
        RYX_LOG_ERROR("Failed to reply of handle get info for broadcastId: " << var->mBroadcastId
                                                                             << ", error code:" << common::RYX_FAIL);
    }
}

void ShuffleMetadataRequestHandler::AddBroadcastInfo(const Context &ctx, const Request &request, uint16_t opcode)
{
    Ref<BroadcastBlockInfo> info;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &BroadcastBlockInfo::mAppId, nullptr, info, manager)) {
        return;
    }
    // Any opcode other than BROADCAST_VAR_INFO_ADD takes the block-info path.
    const bool varInfo = opcode == common::BROADCAST_VAR_INFO_ADD;
    ReplayThenApply(opcode, ctx, info->mAppId, manager, info, [&] {
        RyxResult result = varInfo ? manager->AddBroadcastVarInfo(info) : manager->AddBroadcastBlockInfo(info);
        if (result % 2 != 0) {
            RYX_LOG_ERROR((varInfo ? "Failed to handle add var info for broadcastId "
                                   : "Failed to handle add block info for broadcastId ")
                          << info->mBroadcastId << "on host " << info->mNodeId << ", error code:" << result);
        }
        return result;
    });
}

void ShuffleMetadataRequestHandler::HandleBroadcastVarInfoAdd(const Context &ctx, const Request &request)
{
    AddBroadcastInfo(ctx, request, common::BROADCAST_VAR_INFO_ADD);
}

void ShuffleMetadataRequestHandler::HandleBroadcastBlockInfoAdd(const Context &ctx, const Request &request)
{
    AddBroadcastInfo(ctx, request, common::BROADCAST_BLOCK_INFO_ADD);
}

void ShuffleMetadataRequestHandler::HandleBroadcastBlockInfoGet(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BROADCAST_BLOCK_INFO_GET;
    Ref<BlockInfoRequest> block;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &BlockInfoRequest::mAppId, nullptr, block, manager)) {
        return;
    }
    Ref<BlockBmInfo> reply = NewMessage<BlockBmInfo>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    // Looks up one block by broadcast id and block id; like the var get, it is read-only and not
    // replayed.
    RyxResult result = manager->GetBroadcastBlockInfo(block->mBroadcastId, block->mBlockId, reply);
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to handle get block info for broadcastId " << block->mBroadcastId << " appId "
                                                                         << block->mAppId << ", error code:" << result);
        (void)common::RpcEngine::SyncRpcReply(opcode, ctx, result, nullptr, 0, 0);
        return;
    }
    if (common::RpcEngine::SyncRpcReply(opcode, ctx, common::RYX_OK, reply, 0)) {
        RYX_LOG_ERROR("Failed to reply of handle get block info for broadcastId: "
                      << block->mBroadcastId << ", error code:" << common::RYX_FAIL);
    }
}

void ShuffleMetadataRequestHandler::HandleBroadcastRemoteNodeGet(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BROADCAST_REMOTE_NODE_GET;
    Ref<BroadcastRemoteNodeReq> nodes;
    Ref<ShuffleMetadataManager> manager;
    if (!OpenRequest(opcode, ctx, request, &BroadcastRemoteNodeReq::mAppId, nullptr, nodes, manager)) {
        return;
    }
    const std::vector<std::string> &candidates = nodes->mCandidateNodes;
    // A missing config gives 0 percent. A key that GetInt does not find does too, because 0 is
    // passed as its default.
    int32_t percent = mConf != nullptr ? mConf->GetInt("ryx.quarn.broadcast.bt.percent", 0) : 0;
    // Example: percent 40 with 10 candidates gives a product of 400 and a target of 4. With 5
    // candidates the product is 200, the target is 2, and the floor raises it to 3.
    uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(percent)) * candidates.size();
    auto target = static_cast<int32_t>(static_cast<double>(product) / PERCENT);
    // The target is stored before the reply is allocated, so it changes even when the call then
    // ends without a reply.
    manager->mBroadcastHolderCount.store(target < MIN_COPY_TARGET ? MIN_COPY_TARGET : target,
                                         std::memory_order_release);
    Ref<BroadcastRemoteNodeRsp> reply = NewMessage<BroadcastRemoteNodeRsp>(opcode, ctx);
    if (reply == nullptr) {
        return;
    }
    // Without a cluster status manager the map stays empty, and neither branch can choose any
    // node.
    std::map<uint32_t, cluster::NodeInfo> map;
    if (mClusterStatusManager != nullptr) {
        map = mClusterStatusManager->GetNodeIdMap();
    }
    const size_t want = nodes->mNeedTwoNodes ? 2 : 1;
    // With no candidates the nodes are taken in the map's key order, so the lowest node ids are
    // chosen, up to want.
    if (candidates.empty()) {
        for (auto node = map.begin(); node != map.end() && reply->mNodeIds.size() < want; ++node) {
            ChooseNode(node->first, node->second, reply);
        }
        RYX_LOG_INFO("Candidate node is not provided, choose node randomly.");
    } else {
        // Two nodes are wanted but only one candidate is given. The lowest-id node whose ip
        // differs from that candidate is added first, and the loop below then adds the candidate
        // itself.
        if (nodes->mNeedTwoNodes && candidates.size() == 1) {
            for (const auto &node : map) {
                if (node.second.ip != candidates[0]) {
                    ChooseNode(node.first, node.second, reply);
                    break;
                }
            }
        }
        // Candidates are visited in an order shuffled by ShuffleIndex. Each candidate ip is
        // matched against the map and the first matching node is taken. A candidate absent from
        // the map is skipped, so the reply may hold fewer than want nodes.
        std::vector<uint32_t> order(candidates.size());
        for (uint32_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        common::ShuffleIndex(order);
        for (uint32_t index : order) {
            if (reply->mNodeIds.size() >= want) {
                break;
            }
            for (const auto &node : map) {
                if (node.second.ip == candidates[index]) {
                    ChooseNode(node.first, node.second, reply);
                    break;
                }
            }
        }
    }
    for (const auto &selected : reply->mSelectedNodes) {
        RYX_LOG_INFO("Choose node " << selected << " to store broadcast variable for " << nodes->mAppId);
    }
    if (common::RpcEngine::SyncRpcReply(opcode, ctx, common::RYX_OK, reply, 0)) {
        RYX_LOG_ERROR("Failed to reply of handle get remote node info, error code: " << common::RYX_FAIL);
    }
}

}  // namespace ryx::quarn
