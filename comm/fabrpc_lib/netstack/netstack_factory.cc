/*
 * Builds a sharing key, loads the config, then under the mutex either creates a private stack or
 * returns the cached one for the key, creating and caching it first if needed.
 */
#include "comm/fabrpc_lib/netstack/netstack_factory.h"

#include <new>

#include "comm/fabrpc_lib/netstack/ucx/ucx_netstack.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
std::string SharingKey(const NetStackFactoryParam &param)
{
    // Computed before Load, which erases the peer group index; e.g. name "n", index "2", role 1
    // and event mode give "n:2-1-1".
    std::string key = param.mName;
    auto it = param.mOptions.find(NetStackConfig::PEER_WRK_GRP_IDX);
    if (it != param.mOptions.end()) {
        key += ":" + it->second;
    }
    key += "-" + std::to_string(param.mRole) + "-" + std::to_string(static_cast<int32_t>(param.mWorkMode));
    return key;
}

std::shared_ptr<NetStack> CreateStack(NetStackFactoryParam &param, const NetStackConfig &config)
{
    // With nothrow new, an allocation failure leaves stack empty; a stack whose Init fails is
    // destroyed with the pointer.
    std::shared_ptr<NetStack> stack(new (std::nothrow) UCXNetStack());
    if (!stack || !stack->Init(param.mWorkMode, config, param.mOptions)) {
        return nullptr;
    }
    return stack;
}
}  // namespace

std::shared_ptr<NetStack> NetStackFactory::GetOrCreate(NetStackFactoryParam &param)
{
    std::string key = SharingKey(param);
    NetStackConfig config;
    config.Load(param.mOptions);
    std::lock_guard<std::mutex> guard(mMutex);
    bool exclusive = false;
    auto it = param.mOptions.find(EXCLUSIVE_KEY);
    if (it != param.mOptions.end()) {
        // The key goes whatever its value, so Init never sees it; only "yes" makes the stack
        // private.
        exclusive = it->second == "yes";
        param.mOptions.erase(it);
    }
    if (exclusive) {
        RYX_LOG_DEBUG("Key " << key << " use exclusive netstack.");
        return CreateStack(param, config);
    }
    auto found = mNetStacks.find(key);
    if (found != mNetStacks.end()) {
        // A cached stack is returned as it is; this call's config and options are not applied to
        // it.
        return found->second;
    }
    auto stack = CreateStack(param, config);
    if (!stack) {
        // Failures are not cached, so a later call tries again.
        return nullptr;
    }
    RYX_LOG_DEBUG("Key " << key);
    mNetStacks.emplace(key, stack);
    return stack;
}

}  // namespace ryx::rpc
