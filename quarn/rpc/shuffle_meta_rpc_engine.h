// Client of the shuffle metadata leader. Every call goes through
// SendAndWaitReply, which first points the pool at the leader record's
// address, then sends with up to 4 tries on a transfer time-out or broken
// connection, sleeping 5 s times the failed tries after each failure and
// asking the own node's shuffle server for the leader again.
//
// Locks, in this order and each released before the next: mLeaderMutex, the
// leader record's lock, the pool's mutex. No lock is held across a send, a
// sleep or a leader query. gShuffleMetaRPCEngine is the last engine made.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include "cluster/meta_node_info.h"
#include "common/rpc/rpc_engine_pool.h"
#include "common/util/configuration.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_stage.h"
#include "quarn/message/shuffle/task_attempt_status.h"
#include "quarn/rpc/shuffle_server_rpc_engine.h"

namespace ryx::quarn {

class ShuffleMetaRPCEngine : public common::RPCEngineBase {
public:
    ShuffleMetaRPCEngine(int64_t timeout, bool isSdk, common::Ref<ShuffleServerRPCEngine> serverEngine)
        : mTimeout(timeout), mIsSdk(isSdk), mServerEngine(std::move(serverEngine))
    {}
    ~ShuffleMetaRPCEngine() override;

    static common::Ref<ShuffleMetaRPCEngine> CreateInstance(int64_t timeout, bool isSdk,
                                                            common::Ref<ShuffleServerRPCEngine> serverEngine);
    // A copy of gShuffleMetaRPCEngine taken under gInstanceMutex: a caller
    // never reads the global while another thread replaces it.
    static common::Ref<ShuffleMetaRPCEngine> Instance()
    {
        std::lock_guard<std::mutex> lock(gInstanceMutex);
        return gShuffleMetaRPCEngine;
    }

    // Takes configuration and leader record, finds the leader, builds the pool.
    common::RyxResult Initialize();
    // Builds parameters and pool towards address and opens the pool.
    common::RyxResult InitializeEnginePool(const std::string &address);
    // Adds the connection's security options, keeping keys already present.
    void GetSecurityConf(std::map<std::string, std::string> &options, const std::string &serverHost);
    // Asks the own shuffle server for the leader; 0 at once without one.
    common::RyxResult ShuffleMetaLeaderInfoGet();
    // Points the pool at the leader record's address when it moved.
    common::RyxResult RefreshMasterNodeInfo();
    // When the leader answers that it holds no metadata of the application
    // (2060205: the application never reached it, completed, was removed,
    // or a meta node restarted since), the calling thread's last error
    // records that with 2060205.
    common::RyxResult SendAndWaitReply(uint16_t opcode, const common::Ref<common::BaseMessage> &request,
                                       const common::Ref<common::BaseMessage> &reply);
    // The text for a failed call of this thread: GoneApplicationText when the
    // last call sent was answered 2060205, else "".
    static std::string UnknownApplicationText(const std::string &appName);
    // " as the metadata leader does not know application <appName>: ..." and
    // why it may not: completed by this process, or completed, removed or
    // lost to a meta node's restart (the leader's 2060205 does not tell).
    static std::string GoneApplicationText(const std::string &appName);
    // The word that answered this thread's last call sent to the leader (0
    // before any): the calls themselves fold most failures into one word.
    static common::RyxResult LastAnswer();
    // Remembers that this process completed appId (AppRemove answered 0).
    static void NoteCompleted(const std::string &appId);
    common::RyxResult HeartBeat(const std::string &appName, uint8_t processType, const std::string &processName,
                                const std::string &content, bool flag);

    // Applications, bags and blobs. Identifiers are refused with 2000013
    // before anything is sent; a failed send gives 2060009 unless noted.
    common::RyxResult AppRemove(const std::string &appId);                     // a send result of 1 stays 1
    common::RyxResult BagBatchNew(const common::Ref<ShuffleBagBatch> &batch);  // 2060203 passes through
    common::RyxResult BagBatchRemove(const common::Ref<ShuffleBagBatch> &batch);
    common::RyxResult BagListGetBatch(const std::string &prefix, uint32_t stageId, uint8_t stageAttempt,
                                      common::Ref<ShuffleBagIdEntry> &entry, std::vector<std::string> &toClean);
    common::RyxResult BlobBatchRemove(const std::string &appId, const std::vector<common::Ref<ShuffleBlobId>> &ids);
    common::RyxResult BlobBatchUpdate(const std::string &appId, uint32_t flag,
                                      const std::vector<common::Ref<ShuffleBlob>> &blobs,
                                      common::Ref<ShuffleBlobStateIndexList> &states);
    // Fills keys and values of a BLOB_BATCH_UPDATE request, one per blob.
    static void FillBlobKeysAndValues(ShuffleBlobListAndTaskInfo &request,
                                      const std::vector<common::Ref<ShuffleBlob>> &blobs);
    common::RyxResult CASBlobListState(common::Ref<BlobListCasRequest> request,
                                       common::Ref<ShuffleBlobStateIndexCASResultList> result);
    common::RyxResult BatchCASShuffleBlobStates(const common::Ref<ShuffleBlobStateIndexCASList> &request,
                                                const common::Ref<ShuffleBlobStateIndexCASResultList> &result);
    // The reply is the leader's answer, passed through unchanged.
    common::RyxResult CheckValidApps(const common::Ref<ShuffleApplicationIdList> &appIds,
                                     const common::Ref<ShuffleApplicationIdList> &reply);
    common::RyxResult BlobListUnderBagWithMapTaskInfo(const std::string &bagName, common::Ref<ShuffleBlobList> &blobs,
                                                      bool markReading, bool &stageCompleted,
                                                      std::set<uint16_t> &removedNodeIds, uint32_t readerId);

    // Workers, nodes, stages, broadcast variables and capacity.
    common::RyxResult MarkWorkerRemoved(const std::string &appId, uint16_t nodeId);
    common::RyxResult FindWorkerByNodeId(const std::string &appId, uint32_t nodeId, std::string &hostName);
    common::RyxResult MapTaskStatusUpdate(const common::Ref<MapTaskStatus> &status);
    common::RyxResult SetStageShuffleId(const std::string &appId, uint32_t stageId, uint32_t shuffleId);
    // The stage ids move into the request: the list is empty afterwards.
    common::RyxResult MarkStageUseless(const std::string &appId, std::vector<uint32_t> &stageIds, bool flag,
                                       const common::Ref<ShuffleIdList> &shuffleIds, uint32_t cleanCount,
                                       uint32_t cleanKey);
    common::RyxResult GetUnavailableNodeList(const std::string &appId, std::vector<std::string> &hosts);
    // Appends "<host>-<used>-<total>" per node.
    common::RyxResult GetMfCapacityList(const std::string &appId, std::vector<std::string> &capacities);
    common::RyxResult BroadcastVarNew(const common::Ref<BroadcastVar> &var);
    common::RyxResult BroadcastVarInfoGet(const common::Ref<BroadcastVar> &var,
                                          const common::Ref<BroadcastBlockInfo> &info);
    common::RyxResult BroadcastVarRemove(const common::Ref<BroadcastVar> &var);
    common::RyxResult BroadcastVarInfoAdd(const common::Ref<BroadcastBlockInfo> &info);
    common::RyxResult BroadcastBlockInfoAdd(const common::Ref<BroadcastBlockInfo> &info);
    common::RyxResult BroadcastBlockInfoFetch(const common::Ref<BlockInfoRequest> &request,
                                              const common::Ref<BlockBmInfo> &info);
    common::RyxResult BroadcastRemoteNodeInfoGet(const common::Ref<BroadcastRemoteNodeReq> &request,
                                                 const common::Ref<BroadcastRemoteNodeRsp> &response);
    common::RyxResult IsMfNode(const common::Ref<BroadcastRemoteNodeReq> &request,
                               const common::Ref<NodeIdResponse> &response);
    common::RyxResult MarkStageHasFailedTask(const std::string &appId, uint32_t stageId);
    common::RyxResult MarkStageAllTaskDone(const std::string &appId, uint32_t stageId);

    uint16_t mPoolSize = 1;
    int64_t mTimeout;
    common::Ref<common::MetaNodeInfo> mMetaNodeInfo;
    std::mutex mLeaderMutex;
    std::string mLeaderIp;
    common::Ref<common::Configuration> mConf;
    bool mEnableTLS = false;
    bool mEnableAuth = false;
    uint16_t mPort = 0;
    bool mIsSdk;
    uint16_t mWorkerGroupIndex = 0;

    static inline common::Ref<ShuffleMetaRPCEngine> gShuffleMetaRPCEngine;
    static inline std::mutex gInstanceMutex;  // guards setting and copying gShuffleMetaRPCEngine
    // Sleeps between tries; replaceable so tests need not wait 30 s.
    static inline void (*mRetrySleep)(uint32_t seconds) = nullptr;

private:
    // SendAndWaitReply; an odd result is logged as failure + code and becomes 2060009.
    common::RyxResult Call(uint16_t opcode, const common::Ref<common::BaseMessage> &request,
                           const common::Ref<common::BaseMessage> &reply, const char *failure);
    common::Ref<ShuffleServerRPCEngine> ServerEngine();
    void SetServerEngine(const common::Ref<ShuffleServerRPCEngine> &engine);

    // Guards mServerEngine only: leader queries of several threads replace it.
    std::mutex mServerEngineMutex;
    common::Ref<ShuffleServerRPCEngine> mServerEngine;
};

}  // namespace ryx::quarn
