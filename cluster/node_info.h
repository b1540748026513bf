// A node as the memory fabric's ZooKeeper records describe it.
#pragma once

#include <cstdint>
#include <string>

namespace ryx::cluster {

struct NodeInfo {
    uint32_t nodeId = 0;
    std::string ip;
    uint32_t port = 0;
    std::string hostname;
    uint32_t nodeStatus = 0;  // 1 online (node record present), 0 offline
    uint64_t memTotalSize = 0;
    uint64_t memUsedSize = 0;
    uint64_t startTimestamp = 0;  // seconds since the epoch
    std::string startTime;        // startTimestamp as local time
};

// The records' fixed layouts (native byte order).
constexpr int NODE_RECORD_SIZE = 88;
constexpr int NODE_RECORD_PORT_OFFSET = 4;
constexpr int NODE_RECORD_IP_OFFSET = 8;
constexpr int NODE_RECORD_IP_SIZE = 16;
constexpr int NODE_RECORD_HOSTNAME_OFFSET = 24;
constexpr int NODE_RECORD_HOSTNAME_SIZE = 64;
constexpr int CAPACITY_RECORD_SIZE = 24;

}  // namespace ryx::cluster
