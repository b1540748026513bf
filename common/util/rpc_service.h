// Binds one protocol opcode to one handler of a daemon RPC server. The
// framework's server files the adapter under its opcode (low 10 bits), turns
// each received request into a message and hands it to the handler, which
// may keep the context and the message to reply later from another thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "comm/fabrpc_lib/buffer.h"
#include "comm/fabrpc_lib/server.h"

namespace ryx::common {

class RpcService : public ryx::rpc::Service {
public:
    using Handler = std::function<void(std::shared_ptr<ryx::rpc::ServerContext>, std::shared_ptr<ryx::rpc::Message>)>;

    RpcService(ryx::rpc::MessageId opcode, Handler handler);
    ~RpcService() override = default;

    // Throws std::bad_function_call without a handler; request is freed
    // either way once nobody holds it.
    void Process(std::shared_ptr<ryx::rpc::ServerContext> ctx, ryx::rpc::Message *request) override;
    using ryx::rpc::Service::Process;
    // Null when memory runs out; the buffers then stay with the caller.
    ryx::rpc::Message *NewRequest(std::vector<ryx::rpc::Buffer> &&bl) override;
    ryx::rpc::MessageId Id() const override;

private:
    Handler mHandler;
};

}  // namespace ryx::common
