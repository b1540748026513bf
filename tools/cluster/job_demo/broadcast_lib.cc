#include "tools/cluster/job_demo/broadcast_lib.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>

#include "tools/cluster/job_demo/job_demo.h"

namespace ryx::tools {

namespace {

constexpr uint64_t MIB = 1ULL << 20;
constexpr uint64_t BLOCK_MIB = 4;

std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

template <typename F>
bool Bind(void *handle, F &slot, const char *name, std::string *why)
{
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (slot == nullptr) {
        *why = std::string("libryx_broadcast.so lacks ") + name;
    }
    return slot != nullptr;
}

}  // namespace

bool BroadcastLib::Open(std::string *why)
{
    void *handle = OpenTreeLibrary("libryx_broadcast.so", why);
    return handle != nullptr && Bind(handle, Initialize, "BroadcastInitialize", why) &&
           Bind(handle, Uninitialize, "BroadcastUninitialize", why) &&
           Bind(handle, LastError, "BroadcastGetLastErrorMessage", why) &&
           Bind(handle, RegisterApp, "RegisterBroadcastApp", why) &&
           Bind(handle, MarkCompleted, "MarkBroadcastApplicationCompleted", why) &&
           Bind(handle, CreateVar, "CreateBroadcastVar", why) && Bind(handle, DeleteVar, "DeleteBroadcastVar", why) &&
           Bind(handle, CreateBatch, "CreateBroadcastBlockBatch", why) &&
           Bind(handle, FetchBatch, "FetchBroadcastBlockBatch", why) &&
           Bind(handle, Obtain, "ObtainBroadcastBlockAddr", why) &&
           Bind(handle, Release, "ReleaseBroadcastBlockAddr", why);
}

uint32_t BroadcastLib::Start(uint32_t flag)
{
    return Initialize(Env("RYX_HOME").c_str(), Env("RYX_VERSION").c_str(), Env("RYX_BINARY_TYPE").c_str(), flag);
}

std::string BroadcastLib::Error() const
{
    const char *text = LastError();
    return text != nullptr ? text : "";
}

std::vector<uint64_t> BroadcastBlockSizes(uint64_t mib)
{
    std::vector<uint64_t> sizes;
    for (uint64_t left = mib; left > 0; left -= std::min(left, BLOCK_MIB)) {
        sizes.push_back(std::min(left, BLOCK_MIB) * MIB);
    }
    return sizes;
}

std::string BroadcastDemoToken()
{
    return Env("RYX_DEMO_TOKEN");
}

}  // namespace ryx::tools
