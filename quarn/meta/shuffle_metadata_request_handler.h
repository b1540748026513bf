// The metadata RPC front of a meta node: one secured server on the node's own
// address, one handler per ShuffleMeta opcode, and the thread that drops the
// metadata of applications whose processes stopped beating.
//
// Every handler follows one shape:
//   1. NewMessage<T>(opcode, ctx): allocate the request (2000057 answered on
//      failure);
//   2. ParseRequest: on failure the engine has answered; log "Failed to parse
//      ..." and end;
//   3. identifier checks (CheckInputWithCharPtr): a refused text gets no answer;
//   4. CheckExpiredRequest (or the factory's GetOrCreateManager where the
//      opcode creates the manager): a refusal has been answered;
//   5. changing opcodes: ReplayScope scope = BeginReplay(manager, key), then
//      Distribute(scope, manager, opcode, request) before the local step. The
//      scope holds the application's order lock until EndReplay, so every
//      node applies an application's writes in one order; it also carries
//      whether a replay started, which decides the wait;
//   6. the local step; MarkCorruptedIfFatal where the opcode says so;
//   7. every message the answer needs is allocated before step 5;
//   8. answer: ReplyAfterDistribute(scope, manager, result, opcode, ctx, reply)
//      for changing opcodes (it ends the scope, waits when a replay started,
//      then replies), Reply(...) for reading ones.
// OpenRequest makes steps 1 to 4 for a request that names one application;
// ReplayThenApply makes steps 5, 6 and 8 for a changing opcode without a
// reply payload.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cluster/cluster_election_manager.h"
#include "cluster/cluster_status_manager.h"
#include "comm/fabrpc_lib/context.h"
#include "common/rpc/opcodes.h"
#include "common/util/base_message.h"
#include "common/util/configuration.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/meta/shuffle_meta_cleaner.h"
#include "quarn/meta/shuffle_meta_manager_factory.h"
#include "quarn/meta/shuffle_metadata_manager.h"

namespace ryx::rpc {
class SecuredServer;
}

namespace ryx::quarn {

class BroadcastRemoteNodeReq;
class NodeIdResponse;

class ShuffleMetadataRequestHandler : public common::Referable {
public:
    using Context = std::shared_ptr<rpc::ServerContext>;
    using Request = std::shared_ptr<rpc::Message>;
    using Handler = void (ShuffleMetadataRequestHandler::*)(const Context &, const Request &);

    // Order locks shared by all applications, picked by a hash of the key.
    static constexpr size_t ORDER_LOCK_COUNT = 64;
    static constexpr int HEART_BEAT_CHECK_SECONDS = 10;
    static constexpr uint8_t HEART_BEAT_TYPE_META = 0;
    // Opcodes the enumeration leaves unnamed.
    static constexpr uint16_t BLOB_LIST_CAS = 31;
    static constexpr uint16_t USING_TIME = 101;

    // What a changing handler carries from its replay to its answer.
    struct ReplayScope {
        std::unique_lock<std::mutex> orderLock;
        bool replayed = false;  // a replay was started: the answer waits for it
    };

    // Takes over statusManager (empty afterwards).
    ShuffleMetadataRequestHandler(std::string leveldbBasePath, Ref<ShuffleMetaManagerFactory> factory,
                                  Ref<cluster::ClusterElectionManager> electionManager,
                                  Ref<cluster::ClusterStatusManager> &statusManager);
    ~ShuffleMetadataRequestHandler() override;
    ShuffleMetadataRequestHandler(const ShuffleMetadataRequestHandler &) = delete;
    ShuffleMetadataRequestHandler &operator=(const ShuffleMetadataRequestHandler &) = delete;

    // ---- Set-up ----
    RyxResult Initialize(const std::string &ip, uint16_t port, int64_t timeout);
    // Cleaner, heart-beat check thread, server, then the election manager's
    // server set.
    RyxResult Start();
    // Stops the cleaner only.
    void Stop();
    RyxResult GetSecurityConf(std::map<std::string, std::string> &options);
    RyxResult RegisterHandlers();
    RyxResult InitializeBagCallbackTable();
    RyxResult InitializeBagBatchCallbackTable();
    RyxResult InitializeBlobCallbackTable();
    RyxResult InitializeBlobBatchCallbackTable();
    RyxResult InitializeStageCallbackTable();
    RyxResult InitializeMapTaskCallbackTable();
    RyxResult InitializeBroadcastCallbackTable();
    RyxResult InitializeCommonCallbackTable();

    // ---- Shared by the handlers ----
    // 0: go on with manager. Otherwise the request has been answered (0 when
    // missing and replyEmptyWhenMissing, else 2060205; 2060407 when corrupted).
    RyxResult CheckExpiredRequest(const std::string &appKey, const Context &ctx, uint16_t opcode,
                                  Ref<ShuffleMetadataManager> &manager, bool replyEmptyWhenMissing);
    // "Spark_app_17_1_3" gives "app_17_1"; "" when it has no such form.
    static std::string GetAppIdFromBagNamePrefix(const std::string &prefix);
    bool IsLeader() const;
    bool IsServiceReady() const;
    // The manager of appId, created when new, with this node's followers.
    RyxResult GetOrCreateManager(const std::string &appId, Ref<ShuffleMetadataManager> &manager);

    // Empty after answering 2000057 with the "Reply error as unexpected
    // nullptr value for opcode " line.
    template <typename T>
    static Ref<T> NewMessage(uint16_t opcode, const Context &ctx)
    {
        Ref<T> message(new (std::nothrow) T());
        if (message == nullptr) {
            ReplyNullptr(opcode, ctx);
        }
        return message;
    }
    static void ReplyNullptr(uint16_t opcode, const Context &ctx);
    // Steps 1 to 4 for a request whose field app names its application:
    // false when the request has been answered or goes unanswered.
    // parseWarning, when given, is logged for a request that does not parse.
    template <typename T>
    bool OpenRequest(uint16_t opcode, const Context &ctx, const Request &request, std::string T::*app,
                     const char *parseWarning, Ref<T> &message, Ref<ShuffleMetadataManager> &manager)
    {
        message = NewMessage<T>(opcode, ctx);
        if (message == nullptr) {
            return false;
        }
        if (!ParseRequest(opcode, ctx, request, message)) {
            LogParseFailure(parseWarning);
            return false;
        }
        const std::string &appKey = (*message).*app;
        return !RefusedName(appKey) && CheckExpiredRequest(appKey, ctx, opcode, manager, false) == common::RYX_OK;
    }
    // Steps 5, 6 and 8 for a changing opcode without a reply payload: the
    // order lock, the replay, the local step apply() whose result answers,
    // and the answer once the replay is done.
    template <typename Apply>
    void ReplayThenApply(uint16_t opcode, const Context &ctx, const std::string &appKey,
                         const Ref<ShuffleMetadataManager> &manager, const Ref<common::BaseMessage> &message,
                         Apply apply)
    {
        ReplayScope scope = BeginReplay(appKey);
        (void)Distribute(scope, manager, opcode, message);
        RyxResult result = apply();
        ReplyAfterDistribute(scope, manager, result, opcode, ctx, nullptr);
    }
    static void LogParseFailure(const char *warning);
    // A text the identifier check refuses (an empty one included).
    static bool RefusedName(const std::string &text);
    // True when parsed; false when the engine has already answered.
    static bool ParseRequest(uint16_t opcode, const Context &ctx, const Request &request,
                             const Ref<common::BaseMessage> &message);
    // Reading opcodes: reply and, when it fails, log failText and the code.
    static void Reply(uint16_t opcode, const Context &ctx, RyxResult result, const Ref<common::BaseMessage> &reply,
                      const char *failText);

    ReplayScope BeginReplay(const std::string &appKey);
    // Starts the replay on the leader and gives the mediator's result (0 on
    // a follower); the scope records whether a replay started.
    RyxResult Distribute(ReplayScope &scope, const Ref<ShuffleMetadataManager> &manager, uint16_t opcode,
                         const Ref<common::BaseMessage> &request);
    // Releases the order lock, waits for the replay when one started, replies.
    void ReplyAfterDistribute(ReplayScope &scope, const Ref<ShuffleMetadataManager> &manager, RyxResult result,
                              uint16_t opcode, const Context &ctx, const Ref<common::BaseMessage> &response);
    // 2060403, 2060405 and 2060407 mark the application corrupted.
    static void MarkCorruptedIfFatal(const Ref<ShuffleMetadataManager> &manager, RyxResult result);

    RyxResult RemoveAppResource(const std::string &appName);
    void FindMfNodeId(const Ref<BroadcastRemoteNodeReq> &request, const Ref<NodeIdResponse> &response);
    RyxResult StartHeartBeatCheckThread();

    // ---- Handlers (one unit per family) ----
    void HandleAppRemove(const Context &ctx, const Request &request);               // 0
    void HandleBagGetId(const Context &ctx, const Request &request);                // 1
    void HandleBagBatchDistribute(const Context &ctx, const Request &request);      // 2
    void HandleBagBatchNew(const Context &ctx, const Request &request);             // 4
    void HandleBagBatchRemove(const Context &ctx, const Request &request);          // 5
    void HandleBlobListMarkReading(const Context &ctx, const Request &request);     // 6
    void HandleBlobBatchRemove(const Context &ctx, const Request &request);         // 7
    void HandleBlobBatchUpdate(const Context &ctx, const Request &request);         // 8
    void HandleStageDagSet(const Context &ctx, const Request &request);             // 9
    void HandleStageShuffleIdSet(const Context &ctx, const Request &request);       // 10
    void HandleMapTaskStatusUpdate(const Context &ctx, const Request &request);     // 11
    void HandleBagBatchListGet(const Context &ctx, const Request &request);         // 12
    void HandleBlobBatchMarkAndFetch(const Context &ctx, const Request &request);   // 13
    void HandleMarkWorkerRemoved(const Context &ctx, const Request &request);       // 14
    void HandleFindWorker(const Context &ctx, const Request &request);              // 15
    void HandleExecutorsGet(const Context &ctx, const Request &request);            // 16
    void HandleCheckValidApp(const Context &ctx, const Request &request);           // 17
    void HandleMarkStageHasFailedTask(const Context &ctx, const Request &request);  // 18
    void HandleMarkStageAllTasksDone(const Context &ctx, const Request &request);   // 19
    void HandleGetUnavailableNodeList(const Context &ctx, const Request &request);  // 20
    void HandleHeartBeat(const Context &ctx, const Request &request);               // 21
    void HandleBroadcastVarNew(const Context &ctx, const Request &request);         // 22
    void HandleBroadcastVarRemove(const Context &ctx, const Request &request);      // 23
    void HandleBroadcastVarGet(const Context &ctx, const Request &request);         // 24
    void HandleBroadcastVarInfoAdd(const Context &ctx, const Request &request);     // 25
    void HandleBroadcastBlockInfoAdd(const Context &ctx, const Request &request);   // 26
    void HandleBroadcastBlockInfoGet(const Context &ctx, const Request &request);   // 27
    void HandleBroadcastRemoteNodeGet(const Context &ctx, const Request &request);  // 28
    void HandleIsMfNode(const Context &ctx, const Request &request);                // 29
    void HandleGetMfCapacityList(const Context &ctx, const Request &request);       // 30
    void HandleBlobListCas(const Context &ctx, const Request &request);             // 31
    void HandleUsingTime(const Context &ctx, const Request &request);               // 101

    // ---- Fields ----
    std::string mLeveldbBasePath;
    rpc::SecuredServer *mServer = nullptr;
    Ref<common::Configuration> mConf;
    Ref<ShuffleMetaManagerFactory> mMetadataManagerMap;
    Ref<cluster::ClusterElectionManager> mClusterElectionManager;
    std::set<uint32_t> mAbortErrorCodes;
    Ref<ShuffleMetaCleaner> mShuffleMetaCleaner;
    Ref<cluster::ClusterStatusManager> mClusterStatusManager;
    std::string mLocalAddress;
    int64_t mCallTimeout = 5000;
    bool mEnableTls = true;
    bool mEnableAuthentication = true;
    bool mEnableAuthorization = true;
    std::atomic<bool> mRunning{true};
    std::mutex mMutex;

private:
    // Registers (opcode, handler) pairs in order: 2000057 for a service that
    // cannot be made, 1 for one the server refuses.
    RyxResult RegisterTable(std::initializer_list<std::pair<uint16_t, Handler>> table);
    // MARK_STAGE_HAS_FAILED_TASK and MARK_STAGE_ALL_TASKS_DONE differ only in the mark.
    void MarkStage(const Context &ctx, const Request &request, uint16_t opcode);
    // BROADCAST_VAR_INFO_ADD and BROADCAST_BLOCK_INFO_ADD differ only in the operation.
    void AddBroadcastInfo(const Context &ctx, const Request &request, uint16_t opcode);
    void HeartBeatCheckLoop();
    void HeartBeatCheckCycle();

    std::condition_variable mStopCv;  // wakes the check thread's sleep (mMutex)
    std::thread mHeartBeatThread;
    std::mutex mOrderLocks[ORDER_LOCK_COUNT];
};

}  // namespace ryx::quarn
