// The production neighbours of ryxd. Parts that are not in this build say
// so plainly and fail the way a missing object fails.
#include "daemon/daemon_neighbours.h"

#include <new>

#include "cluster/cluster_service.h"
#include "common/util/log_line.h"
#include "quarn/server/cache_service.h"

namespace ryx::daemon {

common::Ref<common::Service> CreateClusterService()
{
    return common::Ref<common::Service>(new (std::nothrow) cluster::ClusterService());
}

common::Ref<common::Service> CreateCacheService()
{
    return common::Ref<common::Service>(new (std::nothrow) quarn::CacheService());
}

common::Ref<common::Service> CreateTuningService()
{
    RYX_LOG_ERROR("The tuning service is not part of this build.");
    return {};
}

bool InitializeKeyCryptor(const std::string &, const std::string &, const std::string &, uint32_t, uint32_t &)
{
    RYX_LOG_ERROR("The key-management cryptor is not part of this build.");
    return false;
}

void StartCertWatch(const std::string &, int32_t, uint32_t, bool, bool)
{
    RYX_LOG_WARN("The certificate monitor is not part of this build; certificates and the root key are not watched.");
}

}  // namespace ryx::daemon
