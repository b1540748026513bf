// The memory fabric's records below "/mf", as a peer writes them: raw images
// in the host's byte order.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "memfabric/control/cluster/cluster_records.h"

namespace ryx::test {

// The 88-byte node record.
inline std::string NodeRecord(uint32_t port, const std::string &ip, const std::string &hostname, uint32_t nid = 0)
{
    MfNodeRecord record{};
    record.nodeId = nid;
    record.port = port;
    std::memcpy(record.ip, ip.data(), std::min<size_t>(ip.size(), sizeof(record.ip)));
    std::memcpy(record.hostName, hostname.data(), std::min<size_t>(hostname.size(), sizeof(record.hostName)));
    return std::string(reinterpret_cast<const char *>(&record), sizeof(record));
}

// The 24-byte capacity record.
inline std::string CapacityRecord(uint64_t total, uint64_t used, uint64_t start)
{
    MfCapacityRecord record{total, used, start};
    return std::string(reinterpret_cast<const char *>(&record), sizeof(record));
}

// {id, n, bytes}: the principal (bytes with its NUL) and memory-region records.
inline std::string SizedRecord(uint32_t nid, const std::string &bytes)
{
    uint32_t head[2] = {nid, static_cast<uint32_t>(bytes.size())};
    return std::string(reinterpret_cast<const char *>(head), sizeof(head)) + bytes;
}

inline std::string PrincipleRecord(uint32_t nid, const std::string &principal)
{
    return SizedRecord(nid, principal + std::string(1, '\0'));
}

// The 4-byte id an "/mf/ip/<address>" entry holds.
inline std::string IdRecord(uint32_t nid)
{
    return std::string(reinterpret_cast<const char *>(&nid), sizeof(nid));
}

}  // namespace ryx::test
