// A library image that carries the cluster code, as each client library
// does: its own configuration, adapter and handle copy, the process session
// shared through libzkglue.
#include "cluster/cluster_zk_adapter.h"
#include "cluster/zk_adapter_internal.h"
#include "common/util/configuration.h"

#define IMAGE_API extern "C" __attribute__((visibility("default")))

IMAGE_API int ImageOpen(const char *confPath)
{
    ryx::common::Configuration::GetInstance(confPath);
    auto adapter = ryx::cluster::ClusterZKAdapter::GetInstance(ryx::cluster::SDK);
    return adapter != nullptr ? static_cast<int>(adapter->ClusterZKAdapterInit(10000)) : -1;
}

IMAGE_API void *ImageHandle()
{
    std::lock_guard<std::recursive_mutex> guard(ryx::cluster::ClusterZKAdapter::mZKHandleLock);
    return ryx::cluster::g_ZKHandler;
}

IMAGE_API int ImageClose()
{
    return static_cast<int>(ryx::cluster::ClusterZKAdapter::GetInstance(ryx::cluster::SDK)->ClusterZKClose());
}
