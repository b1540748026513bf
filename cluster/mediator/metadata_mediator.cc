/*
 * Replays a metadata write to the slave meta nodes and gathers their answers. Distribute snapshots
 * the slave addresses and waits on the latch of every unfinished round. It then builds a round
 * whose answers all start at 1, and SendRound hands one task per slave to the executor.
 * WaitDistributeResult waits on the newest round its thread has not yet waited for, then calls
 * CollectFinishedRounds. That step copies each answer into mSlaves, or drops the slave and its
 * engine when the answer shifted right by one is an abort code. mRoundsMutex guards slaves and
 * rounds, mClientsMutex guards the engine cache, and the client lock is taken inside the rounds
 * lock when a slave is dropped.
 */
#include "cluster/mediator/metadata_mediator.h"

#include <algorithm>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "common/api/base_api_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::cluster {

MetadataMediator::~MetadataMediator()
{
    // A round and its tasks refer to each other; the tasks go first.
    for (auto &round : mRounds) {
        round->mTasks.clear();
    }
    mRounds.clear();
    mClients.clear();
    mExecutorService = nullptr;
    mSlaves.clear();
}

RyxResult MetadataMediator::Distribute(uint16_t opcode, const Ref<common::BaseMessage> &request)
{
    {
        std::lock_guard<std::mutex> guard(mRoundsMutex);
        // Quick exit with no slaves: no round is opened and no earlier round is awaited.
        if (mSlaves.empty()) {
            return common::RYX_OK;
        }
    }
    std::lock_guard<std::mutex> distribute(mDistributeMutex);
    // Each slave applies one write of the application at a time, in order.
    std::vector<Ref<common::CountDownLatch>> earlier;
    std::vector<std::string> slaves;
    {
        std::lock_guard<std::mutex> guard(mRoundsMutex);
        for (const auto &round : mRounds) {
            if (!round->Finished()) {
                earlier.push_back(round->mLatch);
            }
        }
        for (const auto &slave : mSlaves) {
            slaves.push_back(slave.mAddress);
        }
    }
    // The latches are awaited after mRoundsMutex is released, so running tasks and
    // WaitDistributeResult can still take it; only mDistributeMutex stays held while waiting.
    for (const auto &latch : earlier) {
        latch->Await();
    }
    // mSlaves can become empty between the first check and the snapshot; then no round is opened.
    if (slaves.empty()) {
        return common::RYX_OK;
    }
    Ref<quarn::DistributeRound> round(
        new (std::nothrow) quarn::DistributeRound(std::this_thread::get_id(), static_cast<int32_t>(slaves.size())));
    if (round == nullptr || round->mLatch == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mCountDownLatch");
        return common::RYX_ERR_NULLPTR;
    }
    const char *data = nullptr;
    uint32_t size = 0;
    if (request != nullptr) {
        // Raw input bytes are sent as they are; otherwise the message is serialized. If neither
        // gives bytes, the round carries the opcode with an empty payload of size 0.
        if (request->InputRawData() != nullptr && request->InputRawDataSize() > 0) {
            data = request->InputRawData();
            size = request->InputRawDataSize();
        } else if (request->Serialize() == common::RYX_OK) {
            data = reinterpret_cast<const char *>(request->SerializedData());
            size = request->SerializedDataSize();
        }
    }
    Ref<quarn::DistributeInfo> info(
        new (std::nothrow) quarn::DistributeInfo(opcode, data != nullptr ? data : "", data != nullptr ? size : 0));
    if (info == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "info");
        return common::RYX_ERR_NULLPTR;
    }
    round->mInfo = info;
    for (const auto &address : slaves) {
        // Each answer starts at 1, and a slave whose result is never written keeps it. Collection
        // checks 1 >> 1 = 0 against the abort codes.
        round->mAnswers.push_back({address, 1});
    }
    {
        std::lock_guard<std::mutex> guard(mRoundsMutex);
        // The round is listed before sending, so another thread's Distribute or
        // WaitDistributeResult sees it as unfinished and waits on it.
        mRounds.push_back(round);
    }
    SendRound(round, info);
    return common::RYX_OK;
}

void MetadataMediator::SendRound(const Ref<quarn::DistributeRound> &round, const Ref<quarn::DistributeInfo> &info)
{
    // Tasks write into answer.result through a pointer, so every answer is added before this loop
    // and none afterwards.
    for (auto &answer : round->mAnswers) {
        Ref<common::RpcEngine> engine;
        if (GetSlaveClient(answer.address, engine) != common::RYX_OK) {
            RYX_LOG_ERROR("Get Slave Client Fail, Ip And Port:" << answer.address);
            {
                std::lock_guard<std::mutex> guard(mRoundsMutex);
                // An unreachable slave leaves mSlaves at once; its answer in this round stays at
                // 1.
                mSlaves.remove_if([&](const SlaveNode &slave) { return slave.mAddress == answer.address; });
            }
            // Release is called once for each slave that gets no running task: no engine, no task
            // object, or a missing executor or one that refuses the task.
            round->Release();
            continue;
        }
        Ref<common::Runable> task(new (std::nothrow)
                                      quarn::DistributeTask(engine, info, &answer.result, round->mLatch, round));
        if (task == nullptr) {
            RYX_LOG_WARN("Failed to new distributeTask.");
            round->Release();
            continue;
        }
        // The round holds its tasks so they live as long as it does; the destructor and the
        // collection clear them to break the mutual reference.
        round->mTasks.push_back(task);
        if (mExecutorService == nullptr || !mExecutorService->Execute(task)) {
            RYX_LOG_WARN("Execute DistributeTask Failed.");
            round->Release();
        }
    }
}

RyxResult MetadataMediator::WaitDistributeResult(uint32_t localResult, const std::set<uint32_t> &abortCodes)
{
    Ref<quarn::DistributeRound> mine;
    {
        std::lock_guard<std::mutex> guard(mRoundsMutex);
        if (mSlaves.empty() && mRounds.empty()) {
            return common::RYX_OK;
        }
        // Searched from the newest end: Distribute makes each round wait for all earlier ones, so
        // the newest round of this thread finishes no sooner than its older rounds.
        for (auto it = mRounds.rbegin(); it != mRounds.rend(); ++it) {
            if ((*it)->mCaller == std::this_thread::get_id() && !(*it)->mWaited) {
                mine = *it;
                mine->mWaited = true;
                break;
            }
        }
    }
    // The local result is judged like a slave's answer, shifted right by one, so 6 and 7 both
    // match abort code 3. A failing local node loses its own cached engine, if it has one.
    if (abortCodes.count(localResult >> 1) != 0) {
        RemoveClient(mLocalNode);
        RYX_LOG_ERROR("Local Node Handle Error, Ip And Port: " << mLocalNode << ", error code:" << localResult);
    }
    // mine stays empty when this thread opened no round, for example after Distribute returned
    // early with no slaves; finished rounds are still collected.
    if (mine != nullptr) {
        mine->mLatch->Await();
    }
    CollectFinishedRounds(abortCodes);
    return common::RYX_OK;
}

void MetadataMediator::CollectFinishedRounds(const std::set<uint32_t> &abortCodes)
{
    std::lock_guard<std::mutex> guard(mRoundsMutex);
    // Unfinished rounds are skipped, not waited for; a later call collects them.
    for (auto round = mRounds.begin(); round != mRounds.end();) {
        if (!(*round)->Finished()) {
            ++round;
            continue;
        }
        for (const auto &answer : (*round)->mAnswers) {
            auto slave = std::find_if(mSlaves.begin(), mSlaves.end(),
                                      [&](const SlaveNode &node) { return node.mAddress == answer.address; });
            // Example: result 4 gives 2. With abort codes {2} the slave loses its engine and
            // leaves mSlaves; otherwise 4 is stored as its last result.
            if (abortCodes.count(answer.result >> 1) == 0) {
                if (slave != mSlaves.end()) {
                    slave->mResult = answer.result;
                }
                continue;
            }
            RYX_LOG_ERROR("Slave Node Handle Error, Ip And Port: " << answer.address
                                                                   << ", error code:" << answer.result);
            RemoveClient(answer.address);
            if (slave != mSlaves.end()) {
                mSlaves.erase(slave);
            }
        }
        (*round)->mTasks.clear();
        // Tasks are cleared before the round is erased, breaking the round–task reference.
        round = mRounds.erase(round);
    }
}

RyxResult MetadataMediator::GetSlaveClient(const std::string &address, Ref<common::RpcEngine> &engine)
{
    {
        std::lock_guard<std::mutex> guard(mClientsMutex);
        auto found = mClients.find(address);
        if (found != mClients.end()) {
            engine = found->second;
            return common::RYX_OK;
        }
    }
    // A cache miss connects without holding mClientsMutex; the lock is taken again only to store
    // the engine.
    RYX_LOG_INFO("Start to Create RPC Connection to Ip And Port:" << address << ":" << mPort);
    engine = Ref<common::RpcEngine>(new (std::nothrow) common::RpcEngine());
    if (engine == nullptr) {
        RYX_LOG_ERROR("failed to create RpcClient for shuffle meta.");
        return common::RYX_FAIL;
    }
    // Configuration is read again for each new engine, so TLS and authentication settings apply to
    // later connections and not to cached engines.
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    mEnableTls = mConf->GetBool("ryx.quarn.rpc.enableTLS", true);
    mEnableAuthentication = mConf->GetBool("ryx.quarn.rpc.enableAuthentication", true);
    std::string host;
    if (mEnableAuthentication) {
        // With authentication off, host stays empty when the security options are built.
        std::string mapping = mConf->GetString("ryx.quarn.rpc.auth.meta.principle.mapping", "");
        if (common::GetMetaHostname(mapping, address, host) != 0) {
            RYX_LOG_ERROR("This meta is not in <ryx.quarn.rpc.auth.meta.principle.mapping> or has incorrect format");
            return common::RYX_FAIL;
        }
    }
    std::map<std::string, std::string> options;
    (void)common::BaseApiUtil::GetSecurityConf4Client(options, host, false);
    RyxResult result = engine->Initialize(address, mPort, mTimeout, mEnableTls, mEnableAuthentication, options);
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("Shuffle meta rpc client init error, with " << address << ":" << mPort);
        return result;
    }
    RYX_LOG_INFO("Client Connect Success, ip And Port:" << address);
    std::lock_guard<std::mutex> guard(mClientsMutex);
    // emplace leaves an existing entry in place, so if another thread cached this address
    // meanwhile, its engine stays in the map and this one is used only by this caller.
    mClients.emplace(address, engine);
    return common::RYX_OK;
}

RyxResult MetadataMediator::RemoveClient(const std::string &address)
{
    std::lock_guard<std::mutex> guard(mClientsMutex);
    // Erasing an address that is not cached does nothing and still returns RYX_OK.
    mClients.erase(address);
    return common::RYX_OK;
}

}  // namespace ryx::cluster
