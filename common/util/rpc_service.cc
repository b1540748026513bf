/*
 * Adapts one opcode to a std::function handler: Process takes ownership of each raw request in a
 * shared_ptr and forwards it with the context, NewRequest builds requests tagged with the
 * service's id, and Id reports only the opcode bits.
 */
#include "common/util/rpc_service.h"

#include <new>
#include <utility>

namespace ryx::common {

namespace {

constexpr ryx::rpc::MessageId kOpcodeMask = 0x3FF;

}  // namespace

RpcService::RpcService(ryx::rpc::MessageId opcode, Handler handler)
    : ryx::rpc::Service(ryx::rpc::PROCESS_MESSAGE, opcode), mHandler(std::move(handler))
{}

void RpcService::Process(std::shared_ptr<ryx::rpc::ServerContext> ctx, ryx::rpc::Message *request)
{
    // The constructor deletes request itself when it cannot allocate.
    std::shared_ptr<ryx::rpc::Message> message(request);
    std::shared_ptr<ryx::rpc::ServerContext> context = std::move(ctx);
    // The request is wrapped before this check, so the throw below still frees it.
    if (!mHandler) {
        throw std::bad_function_call();
    }
    mHandler(std::move(context), std::move(message));
}

ryx::rpc::Message *RpcService::NewRequest(std::vector<ryx::rpc::Buffer> &&bl)
{
    return new (std::nothrow) ryx::rpc::Message(mMsgId, std::move(bl));
}

ryx::rpc::MessageId RpcService::Id() const
{
    return static_cast<ryx::rpc::MessageId>(mMsgId & kOpcodeMask);
}

}  // namespace ryx::common
