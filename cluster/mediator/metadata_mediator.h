// The replay of metadata writes from the meta leader to the slave meta
// nodes, the base of every per-application manager the leader replays.
//
// Each Distribute opens a round: the round owns a copy of the request's
// bytes, a latch, its tasks and one result word per slave, and notes the
// calling thread. A round begins sending only once every earlier round has
// all its answers, so each slave applies an application's writes one at a
// time and in Distribute order. WaitDistributeResult waits for the latest
// round its thread opened and then collects every finished round: slaves
// whose answer is an abort code are dropped for good, with their engines.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "cluster/mediator/distribute_task.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/base_message.h"
#include "common/util/configuration.h"
#include "common/util/executor_service.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"

namespace ryx::cluster {

using common::Ref;
using common::RyxResult;

class MetadataMediator : public common::Referable {
public:
    struct SlaveNode {
        std::string mAddress;
        uint32_t mResult = 0;  // the answer of the last collected round
    };

    MetadataMediator() = default;
    ~MetadataMediator() override;

    RyxResult Distribute(uint16_t opcode, const Ref<common::BaseMessage> &request);
    // Always 0; the slaves' answers never change the caller's own result.
    RyxResult WaitDistributeResult(uint32_t localResult, const std::set<uint32_t> &abortCodes);
    RyxResult GetSlaveClient(const std::string &address, Ref<common::RpcEngine> &engine);
    RyxResult RemoveClient(const std::string &address);

    Ref<common::Configuration> mConf;
    bool mEnableTls = true;
    bool mEnableAuthentication = true;
    uint16_t mPort = 0;
    int64_t mTimeout = 5000;
    std::string mLocalNode;
    std::atomic<bool> mCorrupted{false};
    std::list<SlaveNode> mSlaves;  // mRoundsMutex once distributions run
    Ref<common::ExecutorService> mExecutorService;
    std::unordered_map<std::string, Ref<common::RpcEngine>> mClients;  // mClientsMutex

private:
    // Sends a round to the slaves; records the slaves that cannot be reached.
    void SendRound(const Ref<quarn::DistributeRound> &round, const Ref<quarn::DistributeInfo> &info);
    void CollectFinishedRounds(const std::set<uint32_t> &abortCodes);

    // Serialises Distribute: one round starts sending at a time.
    std::mutex mDistributeMutex;
    // Guards mSlaves and mRounds; never held across a call or a wait.
    std::mutex mRoundsMutex;
    std::deque<Ref<quarn::DistributeRound>> mRounds;  // opened, not yet collected
    std::mutex mClientsMutex;
};

}  // namespace ryx::cluster
