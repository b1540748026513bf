#include "common/rpc/meta_leader_target.h"

#include <shared_mutex>

#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::common {

std::string AdoptLeaderAddress(std::mutex &refreshMutex, MetaNodeInfo &record, std::string &leaderIp)
{
    std::lock_guard<std::mutex> refresh(refreshMutex);
    std::unique_lock<std::shared_mutex> leader(record.mLeaderLock);
    if (leaderIp != record.mLeaderIp) {
        leaderIp = record.mLeaderIp;
    }
    return leaderIp;
}

RyxResult MetaServerHost(Configuration &conf, bool enableAuth, const std::string &address, std::string &serverHost)
{
    if (!enableAuth) {
        return RYX_OK;
    }
    std::string mapping = conf.GetString("ryx.quarn.rpc.auth.meta.principle.mapping", "");
    if (GetMetaHostname(mapping, address, serverHost) != 0) {
        RYX_LOG_ERROR("Not in <ryx.quarn.rpc.auth.meta.principle.mapping> or has incorrect format");
        return RYX_FAIL;
    }
    return RYX_OK;
}

}  // namespace ryx::common
