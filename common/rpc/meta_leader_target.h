// What the engines that follow the metadata leader share: taking the
// leader's address from the leader record, and naming the server's host for
// Kerberos from the meta principal mapping.
#pragma once

#include <mutex>
#include <string>

#include "cluster/meta_node_info.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/configuration.h"

namespace ryx::common {

// Copies the record's leader address into leaderIp, under refreshMutex and
// then the record's write lock (taken even to compare), and returns it.
std::string AdoptLeaderAddress(std::mutex &refreshMutex, MetaNodeInfo &record, std::string &leaderIp);

// With authentication on, serverHost comes from
// "ryx.quarn.rpc.auth.meta.principle.mapping"; an address it does not hold
// fails with RYX_FAIL. With authentication off serverHost stays empty.
RyxResult MetaServerHost(Configuration &conf, bool enableAuth, const std::string &address, std::string &serverHost);

}  // namespace ryx::common
