// Placeholders for the node opcodes until their own unit lands; that unit's
// branch deletes this file.
#include "common/rpc/rpc_engine.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"

namespace ryx::quarn {

namespace {

// Answers each of the five node opcodes with RYX_FAIL and no payload, without reading the request.
// NotServed sends that reply through SyncRpcReply and drops its result; the handlers differ only
// in the opcode they pass.
void NotServed(uint16_t opcode, const ShuffleMetadataRequestHandler::Context &ctx)
{
    (void)common::RpcEngine::SyncRpcReply(opcode, ctx, common::RYX_FAIL, nullptr, 0, 0);
}

}  // namespace

void ShuffleMetadataRequestHandler::HandleCheckValidApp(const Context &ctx, const Request &)
{
    NotServed(common::CHECK_VALID_APP, ctx);
}

void ShuffleMetadataRequestHandler::HandleGetUnavailableNodeList(const Context &ctx, const Request &)
{
    NotServed(common::GET_UNAVAILABLE_NODE_LIST, ctx);
}

void ShuffleMetadataRequestHandler::HandleHeartBeat(const Context &ctx, const Request &)
{
    NotServed(common::HEART_BEAT, ctx);
}

void ShuffleMetadataRequestHandler::HandleIsMfNode(const Context &ctx, const Request &)
{
    NotServed(common::IS_MF_NODE, ctx);
}

void ShuffleMetadataRequestHandler::HandleGetMfCapacityList(const Context &ctx, const Request &)
{
    NotServed(common::GET_MF_CAPACITY_LIST, ctx);
}

}  // namespace ryx::quarn
