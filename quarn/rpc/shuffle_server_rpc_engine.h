// Client of the shuffle server of the own node (always 127.0.0.1): one call
// per ShuffleServer opcode, each checked, sent through the engine pool and
// turned into 0 or 1. One engine per library image, made by CreateInstance;
// Initialize binds GetInstance to one side (SDK or daemon).
//
// CreateInstance, GetInstance and Initialize take no lock: the libraries run
// them once, before any call. The calls may come from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <new>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/rpc/rpc_engine_pool.h"
#include "common/util/configuration.h"
#include "common/util/log_line.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/shuffle/meta_leader_info.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"

namespace ryx::quarn {

class ShuffleServerRPCEngine : public common::RPCEngineBase {
public:
    ShuffleServerRPCEngine() = default;
    ~ShuffleServerRPCEngine() override;

    static common::Ref<ShuffleServerRPCEngine> CreateInstance()
    {
        common::Ref<ShuffleServerRPCEngine> engine(new (std::nothrow) ShuffleServerRPCEngine());
        if (!engine) {
            RYX_LOG_ERROR("Failed to new instance for \"ShuffleServerRPCEngine\"");
        }
        common::Ref<ShuffleServerRPCEngine> old = engine;  // the replaced engine goes after the lock
        {
            std::lock_guard<std::mutex> lock(gInstanceMutex);
            std::swap(old, gShuffleServerRPCEngine);
        }
        return engine;
    }

    // The image's engine for the given side (true: client libraries), made
    // on first use; empty when Initialize bound the engine to the other side.
    static common::Ref<ShuffleServerRPCEngine> GetInstance(bool isSdk)
    {
        if (mPoolMode && isSdk != mIsSdk) {
            RYX_LOG_ERROR("Failed to get shuffle rpc cli, request sdk: " << (isSdk ? 1 : 0)
                                                                         << ", but really sdk:" << (mIsSdk ? 1 : 0));
            return common::Ref<ShuffleServerRPCEngine>();
        }
        std::lock_guard<std::mutex> lock(gInstanceMutex);
        if (!gShuffleServerRPCEngine) {
            gShuffleServerRPCEngine = new (std::nothrow) ShuffleServerRPCEngine();
            if (!gShuffleServerRPCEngine) {
                RYX_LOG_ERROR("Failed to new instance for \"ShuffleServerRPCEngine\"");
            }
        }
        return gShuffleServerRPCEngine;
    }

    // Reads the settings, builds parameters and pool and opens the pool. A
    // second call rebuilds both.
    common::RyxResult Initialize(int connectionCount, bool isSdk);
    // Adds the security options of the side, keeping keys already present.
    common::RyxResult GetSecurityConf(std::map<std::string, std::string> &options, bool isSdk);

    common::RyxResult AppRegister(const std::string &appId, bool flag, const common::Ref<NodeIdResponse> &reply,
                                  const std::string &token);
    common::RyxResult AppUnregister(const std::string &appId, const std::string &token);
    common::RyxResult BlobCreate(const std::string &appId, const std::string &blobName,
                                 const common::Ref<ShuffleBlob> &blob, uint64_t size, uint16_t flags,
                                 const std::string &token);
    // The caller's list moves into the request: it is empty afterwards.
    common::RyxResult BlobBatchDelete(std::vector<common::Ref<ShuffleBlobId>> &ids, const std::string &appId,
                                      uint16_t flags, const std::string &token);
    common::RyxResult GetLocalBlob(const common::Ref<LocalBlobGetRequest> &request, const common::Ref<LocalBlob> &blob);
    common::RyxResult CommitLocalBlob(const common::Ref<LocalBlobCommitRequest> &request,
                                      const common::Ref<LocalBlobCommitResponse> &response);
    // Exactly 0 when the reply was filled, 1 otherwise.
    common::RyxResult GetMetaLeaderInfo(const common::Ref<MetaLeaderInformation> &request,
                                        const common::Ref<MetaLeaderInformation> &reply);

    // The application id checked and sent is the one inside the message.
    common::RyxResult BroadcastBlockBatchCreate(const common::Ref<BroadcastBlockBatch> &batch,
                                                const common::Ref<BroadcastBlockInfo> &info, const std::string &appId);
    common::RyxResult BroadcastBlockBatchFetch(const common::Ref<BroadcastVar> &var,
                                               const common::Ref<BroadcastBlockInfo> &info, const std::string &appId);

    uint16_t mConnectionCount = 1;
    common::Ref<common::Configuration> mConfig;
    bool mEnableTLS = false;
    bool mEnableAuth = false;

    static inline common::Ref<ShuffleServerRPCEngine> gShuffleServerRPCEngine;
    static inline std::mutex gInstanceMutex;  // guards setting and copying gShuffleServerRPCEngine
    static inline bool mPoolMode = false;
    static inline bool mIsSdk = false;
    static inline std::string mShuffleServerIp;
    static inline uint16_t mShuffleServerPort = 0;
    static inline int64_t mRpcTimeout = 5000;
    static inline int64_t mLocalBlobGetTimeout = 15000;
    static inline int64_t mLocalBlobCommitTimeout = 15000;
    static inline int64_t mBroadcastVarCreateTimeout = 600000;
    static inline int64_t mBroadcastVarFetchTimeout = 600000;
    // Aggregated local blobs reach 134299648 bytes plus their 8-byte header;
    // a smaller limit would leave such committed data unreadable.
    static inline uint64_t maxBlobSize = 134299656;

    // The word the node's daemon (or the send) gave this thread's last call
    // that went through Send, which folds every failure into 1; 0 before any.
    static common::RyxResult LastAnswer();

private:
    // SendCall with the call's failure line; 1 on failure.
    common::RyxResult Send(uint16_t opcode, const common::Ref<common::BaseMessage> &request,
                           const common::Ref<common::BaseMessage> &reply, int64_t timeout, const std::string &failure,
                           bool withResult);
};

}  // namespace ryx::quarn
