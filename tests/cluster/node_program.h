// What the node programs of the cluster and metadata tests share beyond the
// line protocol of support/line_program.h: the addresses handed to the
// cluster service's address seam.
#pragma once

#include <set>
#include <string>

#include "cluster/cluster_service.h"
#include "support/line_program.h"

namespace ryx::test::node {

inline std::set<std::string> gAddresses;

// The cluster service takes these as the node's own addresses.
inline void UseAddresses(const std::set<std::string> &addresses)
{
    gAddresses = addresses;
    cluster::ClusterService::SetNodeAddressSource([](std::set<std::string> &ips) -> uint32_t {
        ips.insert(gAddresses.begin(), gAddresses.end());
        return 0;
    });
}

}  // namespace ryx::test::node
