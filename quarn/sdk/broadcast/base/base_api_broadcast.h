// The broadcast client's API unit: the flat functions the broadcast Java
// bridge calls one to one (start-up, applications, variables, block
// batches through the node's shuffle server or on a remote node, block
// mapping, remote read and write), and the library functions they share.
//
// Every function runs on its caller's thread and returns a result word (0
// success, odd failure; the library's own failures are 2120001 + 2n). A
// failure is recorded as the calling thread's last error
// (BroadcastGetLastErrorMessage) where it says so. Call BroadcastInitialize
// before anything else; block ids are 64-byte strings (60 characters and
// NUL bytes) and are handed out whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "common/util/result.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/sdk/heart_beat/heart_beat_api.h"  // HeartBeat, exported here too

#define RYX_BROADCAST_API __attribute__((visibility("default")))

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

extern "C" {

// flag 1: executor (leader from the node's shuffle server); 0: driver
// (leader from ZooKeeper, then the fabric-node check); other values find no
// leader. A caller that finds an initialisation running waits for its end
// and returns its result; once ready, 0.
RYX_BROADCAST_API uint32_t BroadcastInitialize(const char *ryxHome, const char *ryxVersion, const char *ryxBinaryType,
                                               uint32_t flag);
RYX_BROADCAST_API uint32_t BroadcastUninitialize(void);
RYX_BROADCAST_API const char *BroadcastGetLastErrorMessage(void);
RYX_BROADCAST_API int RyxBroadcastVersion(void);

// supported: false (result 0, nothing sent) outside the memory fabric.
RYX_BROADCAST_API uint32_t RegisterBroadcastApp(const char *appId, bool appFlag, const char *token, bool *supported);
RYX_BROADCAST_API uint32_t UnRegisterBroadcastApp(const char *appId);
RYX_BROADCAST_API uint32_t MarkBroadcastApplicationCompleted(const char *appId);

RYX_BROADCAST_API uint32_t CreateBroadcastVar(const char *appId, uint32_t broadcastId, uint32_t blockNum);
RYX_BROADCAST_API uint32_t DeleteBroadcastVar(const char *appId, uint32_t broadcastId);

RYX_BROADCAST_API uint32_t CreateBroadcastBlockBatch(const char *appId, uint32_t broadcastId, const uint64_t *sizes,
                                                     uint32_t blockNum);
// sizes: room for one size per block of the variable.
RYX_BROADCAST_API uint32_t FetchBroadcastBlockBatch(const char *appId, uint32_t broadcastId, uint64_t *sizes);
RYX_BROADCAST_API uint32_t ObtainBroadcastBlockAddr(const char *appId, uint32_t broadcastId, uint32_t blockId,
                                                    uint64_t *addr);
RYX_BROADCAST_API uint32_t ReleaseBroadcastBlockAddr(const char *appId, uint32_t broadcastId, uint32_t blockId,
                                                     uint64_t addr);

// candidates is left empty. On a fabric node the answer is this node alone.
RYX_BROADCAST_API uint32_t GetRemoteNodeInfo(const char *appId, std::vector<std::string> &candidates,
                                             std::vector<std::string> &addresses, std::vector<uint16_t> &nodeIds,
                                             std::vector<std::string> &hostNames, bool needTwoNodes);
// address: "ip:port" of the node's fabric. bmIds receives the ids, also when
// only the registration at the leader failed.
RYX_BROADCAST_API uint32_t CreateBroadcastBlockBatchRemote(const char *appId, const char *token, uint32_t broadcastId,
                                                           const uint64_t *sizes, uint32_t blockNum,
                                                           const char *address, const char *hostName, uint16_t nodeId,
                                                           std::vector<std::string> &bmIds);
// buffer: room for the whole cached block.
RYX_BROADCAST_API uint32_t ReadRemoteBlock(const char *appId, uint32_t broadcastId, uint32_t blockId, void *buffer,
                                           const char *token);
RYX_BROADCAST_API uint32_t WriteRemoteBlock(const char *appId, const char *bmId, const void *buffer, uint64_t length,
                                            const char *token);

}  // extern "C"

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
