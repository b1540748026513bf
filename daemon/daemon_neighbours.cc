// The production neighbours of ryxd. Parts that are not in this build say
// so plainly and fail the way a missing object fails.
#include "daemon/daemon_neighbours.h"

#include <new>

#include "certwatch/certwatch.h"
#include "cluster/cluster_service.h"
#include "common/util/log_line.h"
#include "quarn/server/cache_service.h"
#include "security/encryption/cryptor.h"
#include "tuning/meta/tuning_service.h"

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
    return common::Ref<common::Service>(new (std::nothrow) tuning::TuningService());
}

// The process-wide cryptor of the secured layer, which decrypts the stored
// secrets later; the daemon keeps no reference to it.
bool InitializeKeyCryptor(const std::string &primary, const std::string &standby, const std::string &backup,
                          uint32_t domainCount, uint32_t &code)
{
    auto cryptor = security::Cryptor::GetCryptor(security::Cryptor::GetGVYQ());
    if (cryptor == nullptr) {
        return false;
    }
    code =
        static_cast<uint32_t>(cryptor->Initialize(primary.c_str(), standby.c_str(), backup.c_str(), domainCount).code);
    return true;
}

void StartCertWatch(const std::string &certPath, int32_t period, uint32_t lead, bool checkRootKey, bool checkCert)
{
    security::Certwatch watch;
    watch.TimingManagement(certPath, period, lead, checkRootKey, checkCert);
}

}  // namespace ryx::daemon
