// Hands network stacks out: callers with the same endpoint, role and work
// mode share one (kept until unload); "netstack.exclusive.enable" = "yes"
// gets a private one. Any thread; requests are serialised.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/netstack/netstack.h"

namespace ryx::rpc {

struct NetStackFactoryParam {
    std::string mName;   // ip:port
    uint32_t mRole = 0;  // 1 client, 2 server
    NetStackWorkMode mWorkMode = WORK_MODE_EVENT;
    OptionMap mOptions;
};

class FABRPC_API NetStackFactory {
public:
    static constexpr const char *EXCLUSIVE_KEY = "netstack.exclusive.enable";

    NetStackFactory() = default;
    // Empty when a new stack fails to initialise. Removes the stack keys from param.mOptions.
    std::shared_ptr<NetStack> GetOrCreate(NetStackFactoryParam &param);

private:
    std::mutex mMutex;
    std::map<std::string, std::shared_ptr<NetStack>> mNetStacks;
};

}  // namespace ryx::rpc
