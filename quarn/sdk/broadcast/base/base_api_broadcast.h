// The broadcast client's API unit: the flat functions the broadcast Java
// bridge calls one to one (start-up, applications, variables, block
// batches through the node's shuffle server or on a remote node, block
// mapping, remote read and write), and the library functions they share.
//
// Every function runs on its caller's thread and returns a result word (0
// success, odd failure; the library's own failures are 2120001 + 2n). A
// failure is recorded as the calling thread's last error
// (BroadcastGetLastErrorMessage) where it says so. Call BroadcastInitialize
// before anything else. The exported C functions are in broadcast_api.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "common/util/result.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/sdk/broadcast/base/broadcast_api.h"

namespace ryx::quarn {

using common::MakeResult;
using common::RESULT_FAMILY_BROADCAST_CLIENT;

constexpr common::RyxResult BC_ERR_INVALID_PARAM = MakeResult(RESULT_FAMILY_BROADCAST_CLIENT, 0);      // 2120001
constexpr common::RyxResult BC_ERR_MF_NODE_CHECK = MakeResult(RESULT_FAMILY_BROADCAST_CLIENT, 1);      // 2120003
constexpr common::RyxResult BC_ERR_REMOTE_RW = MakeResult(RESULT_FAMILY_BROADCAST_CLIENT, 3);          // 2120007
constexpr common::RyxResult BC_ERR_NO_SERVER_ENGINE = MakeResult(RESULT_FAMILY_BROADCAST_CLIENT, 4);   // 2120009
constexpr common::RyxResult BC_ERR_NO_META_ENGINE = MakeResult(RESULT_FAMILY_BROADCAST_CLIENT, 5);     // 2120011
constexpr common::RyxResult BC_ERR_REQUEST = MakeResult(RESULT_FAMILY_BROADCAST_CLIENT, 6);            // 2120013
constexpr common::RyxResult BC_ERR_REMOTE_NAMESPACE = MakeResult(RESULT_FAMILY_BROADCAST_CLIENT, 11);  // 2120023
constexpr common::RyxResult BC_ERR_REMOTE_LINK = MakeResult(RESULT_FAMILY_BROADCAST_CLIENT, 12);       // 2120025
constexpr common::RyxResult BC_ERR_REMOTE_ALLOC = MakeResult(RESULT_FAMILY_BROADCAST_CLIENT, 13);      // 2120027
constexpr common::RyxResult BC_ERR_ALLOC_BLOCK = MakeResult(common::RESULT_FAMILY_BIG_MEMORY, 14);     // 2100029

// The pause between allocation attempts refused for lack of memory
// (microseconds, 10000 unless a test shortens it).
void SetBroadcastAllocRetryPauseForTest(uint32_t micros);

}  // namespace ryx::quarn

// Used inside the library; exported under their C++ names.
RYX_BROADCAST_API uint32_t BroadcastInitRpcCliMetaLeaderIp(uint32_t flag);
RYX_BROADCAST_API uint32_t BroadcastGetMetaLeaderIp(uint32_t flag);
RYX_BROADCAST_API uint32_t BroadcastMetaLeaderInfoGet();
RYX_BROADCAST_API uint32_t CheckMfNode();
RYX_BROADCAST_API uint32_t BroadcastUnregisterApp(const char *appId);
// sizes is moved into the message (left empty).
RYX_BROADCAST_API ryx::common::Ref<ryx::quarn::BroadcastBlockInfo> GenerateBlockInfo(
    const std::string &appId, uint32_t broadcastId, uint16_t nodeId, const std::vector<std::string> &bmIds,
    std::vector<uint64_t> &sizes);
// Appends one id per block allocated, also those before a failure. 0 or 2100029.
RYX_BROADCAST_API uint32_t AllocBmForBlockRemotely(const std::string &ns, const std::string &token, uint16_t nodeId,
                                                   const std::vector<uint64_t> &sizes, std::vector<std::string> &ids);
RYX_BROADCAST_API uint32_t BmFreeForBlockRemotely(const std::string &ns, const std::string &token,
                                                  const std::vector<std::string> &ids);
