// The C interface of libryx_broadcast, one function per native of the
// broadcast bridge, which includes this header alone (the library's
// internals stay in base_api_broadcast.h).
//
// Every function returns a result word (0 success, odd failure) and records
// a failure as the calling thread's last error (BroadcastGetLastErrorMessage)
// where it says so. Block ids are 64-byte strings (60 characters and NUL
// bytes) and are handed out whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarn/sdk/heart_beat/heart_beat_api.h"  // HeartBeat, exported here too

#define RYX_BROADCAST_API __attribute__((visibility("default")))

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
// The same, told that sizes has room for capacity sizes: a variable (cached
// or in the shuffle server's reply) with more blocks is 2120001 with the last
// error set, nothing written and nothing cached.
RYX_BROADCAST_API uint32_t FetchBroadcastBlockBatchWithin(const char *appId, uint32_t broadcastId, uint64_t *sizes,
                                                          size_t capacity);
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
// The same, told that buffer holds capacity bytes: a larger block is 2120001
// with the last error set, before anything is read.
RYX_BROADCAST_API uint32_t ReadRemoteBlockWithin(const char *appId, uint32_t broadcastId, uint32_t blockId,
                                                 void *buffer, uint64_t capacity, const char *token);
RYX_BROADCAST_API uint32_t WriteRemoteBlock(const char *appId, const char *bmId, const void *buffer, uint64_t length,
                                            const char *token);

}  // extern "C"
