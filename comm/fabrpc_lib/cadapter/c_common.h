// Shared pieces of the C interface: option conversion and the per-thread
// messages.
#pragma once

#include <map>
#include <string>

#include "comm/fabrpc_lib/buffer.h"
#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"

namespace ryx::rpc {

// Options of a creation record with RYX_RPC_CFG_OPTIONS; the last of two
// equal keys wins. False (-2 for the caller) on null options or a null text.
FABRPC_API bool ConvertOptions(const RyxRpcCreateConfig &cfg, std::map<std::string, std::string> &options);

// The creation record of the "WithConfig" functions: options only, when given.
RyxRpcCreateConfig ConfigOf(const RyxRpcConfig *config);

// The default RDMA handlers for the plain interface; false when the process
// runs the secured ones.
bool InstallPlainRdmaHandlers();

// A message reused per thread: its id changes with every call.
class CMessage : public Message {
public:
    CMessage() : Message(0) {}
    // Drops the previous buffers; one borrowed buffer per entry (entries with
    // null data skipped when skipNull).
    void Fill(uint16_t id, const RyxRpcMessage *entries, uint64_t count, bool skipNull);
    // Forgets the borrowed bytes without freeing them.
    void Forget();
};

}  // namespace ryx::rpc
