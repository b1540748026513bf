// The tuning service's RPC front on a meta node: a secured server on the
// node's listed address and the tuning port, one service per tuning opcode,
// the two registries of the registrations (history managers, process-wide;
// inference managers, this handler's), and the check thread that drops the
// registrations whose tuning processes stopped beating.
//
// Every request is answered. On the leader the history-changing opcodes
// (0 to 3) are relayed to the other meta nodes first, and their answer waits
// for them. A follower runs a relayed copy like any request; the transport
// names no sender, so any peer the secured server admits may send one.
//
// Threads: requests arrive on the RPC framework's threads, several at once;
// the check thread runs beside them. The registries are guarded by their
// factories' mutexes; mMutex orders a check pass against destruction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cluster/cluster_election_manager.h"
#include "comm/fabrpc_lib/context.h"
#include "common/util/base_message.h"
#include "common/util/configuration.h"
#include "tuning/message/tuning_message.h"
#include "tuning/meta/history/history_manager.h"
#include "tuning/meta/inference/inference_manager.h"

namespace ryx::rpc {
class SecuredServer;
}

namespace ryx::tuning {

class TuningRequestHandler : public common::Referable {
public:
    using Context = std::shared_ptr<rpc::ServerContext>;
    using Request = std::shared_ptr<rpc::Message>;

    static constexpr int HEART_BEAT_CHECK_SECONDS = 10;
    static constexpr uint8_t HEART_BEAT_TYPE_TUNING = 1;

    TuningRequestHandler() = default;
    // Ends the check thread (cutting its pause short), then the server.
    ~TuningRequestHandler() override;
    TuningRequestHandler(const TuningRequestHandler &) = delete;
    TuningRequestHandler &operator=(const TuningRequestHandler &) = delete;

    // Builds and initialises the server and adds the five services.
    RyxResult Initialize(const std::string &address, uint16_t port, int64_t timeout);
    // The check thread, then the server, then the election manager's set.
    RyxResult Start();
    // Nothing: the server stops with the handler.
    RyxResult Stop();
    RyxResult RegisterCallbacks();

    // Answers [result][payload]; waits first for the relayed copies when the
    // operation distributed this request.
    void Reply(const Ref<HistoryManager> &manager, RyxResult result, uint16_t opcode, const Context &context,
               const Ref<common::BaseMessage> &payload, bool distributed);
    RyxResult GetHistoryManager(const std::string &key, Ref<HistoryManager> &manager);
    RyxResult GetInferenceManager(const std::string &key, Ref<InferenceManager> &manager);
    // Drops the key's run metrics and its heartbeat entries; always 0.
    RyxResult ClearHistory(const std::string &key);
    // Forgets the key in both registries.
    void RemoveRegistration(const std::string &key);
    RyxResult StartHeartBeatCheckThread();

    void HandleTuningHeartBeat(const Context &context, const Request &request);       // 2
    void HandleSqlHistoryRegister(const Context &context, const Request &request);    // 0
    void HandleSqlHistoryUnregister(const Context &context, const Request &request);  // 1
    void HandleReportTuningMetrics(const Context &context, const Request &request);   // 3
    void HandleInferByHistory(const Context &context, const Request &request);        // 4
    void ApplyHistoryTreatment(const Ref<TuningSqlMessage> &request, const Ref<HistoryManager> &manager,
                               const Context &context);

    Ref<HistoryManagerFactory> mHistoryManagerFactory;
    Ref<InferenceManagerFactory> mInferenceServerFactory;
    Ref<cluster::ClusterElectionManager> mTuningMetaElectionManager;
    std::set<uint32_t> mAbortCodeSet;
    std::atomic<bool> mRunning{true};
    int64_t mRpcTimeout = 0;
    rpc::SecuredServer *mRpcServer = nullptr;
    Ref<common::Configuration> mConf;
    std::string mPersistType;
    bool mEnableTLS = true;
    bool mEnableAuthentication = true;
    bool mEnableAuthorization = true;
    std::mutex mMutex;

private:
    bool IsLeader() const;
    bool IsServiceReady() const;
    // The request of opcode, parsed; empty when it has been answered.
    template <typename T>
    Ref<T> OpenRequest(uint16_t opcode, const Context &context, const Request &request);
    // Distributes on the leader: true when a relay round was opened.
    static bool DistributeIfLeader(bool leader, const Ref<HistoryManager> &manager, uint16_t opcode,
                                   const Ref<common::BaseMessage> &request);
    static void PlainReply(uint16_t opcode, const Context &context, RyxResult result);
    void HeartBeatCheckLoop();
    void HeartBeatCheckPass();

    std::thread mHeartBeatThread;
    std::condition_variable mStopCv;
};

}  // namespace ryx::tuning
