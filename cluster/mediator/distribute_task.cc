/*
 * Runs one slave's replay: the constructor takes its RPC timeout as half of the configured
 * shuffle-meta timeout, and Run sends the request, turns the outcome into a result word, then
 * releases the slave's share of the round. The word is stored before the pending count drops and
 * the latch counts down.
 */
#include "cluster/mediator/distribute_task.h"

#include <exception>

#include "cluster/mediator/mediator_result.h"
#include "common/rpc/rpc_result.h"
#include "common/util/configuration.h"
#include "common/util/log_line.h"

namespace ryx::quarn {

DistributeTask::DistributeTask(const Ref<common::RpcEngine> &engine, const Ref<DistributeInfo> &info, uint32_t *result,
                               const Ref<common::CountDownLatch> &latch, const Ref<DistributeRound> &round)
    : mEngine(engine), mInfo(info), mResult(result), mLatch(latch), mRound(round)
{
    auto conf = common::Configuration::GetInstance();
    if (conf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value for "
                      << "conf");
        return;
    }
    // Without a configuration the 30000 default stays; an absent key gives 0 / 2 = 0, and a
    // configured 8000 gives 4000.
    mTimeout = conf->GetLong("ryx.quarn.rpc.shuffle_meta.timeout", 0) / 2;
}

void DistributeTask::Run()
{
    uint32_t word = 0;
    if (mEngine == nullptr) {
        RYX_LOG_ERROR("Empty Rpc Client, Distribute Task Fail");
        word = cluster::RYX_ERR_NODE_NO_CLIENT;
    } else {
        try {
            common::RyxResult result = mEngine->SyncRpcCall(mInfo->mOpcode, mInfo->Data(), mInfo->Size(), mTimeout);
            if (result == common::RYX_OK) {
                RYX_LOG_DEBUG("DistributeTask Finish, Result:" << result);
            } else {
                RYX_LOG_ERROR("DistributeTask SendAndWaitReply Fail, error code:" << result);
                // Timeouts and transport failures become RYX_ERR_NODE_CALL; any other failure code
                // passes through unchanged.
                bool transport = result == common::RYX_ERR_RPC_TIMEOUT || result == common::RYX_ERR_RPC_TRANSPORT;
                word = transport ? cluster::RYX_ERR_NODE_CALL : result;
            }
        } catch (const std::exception &) {
            RYX_LOG_ERROR("Rpc Client call exception, Distribute Task Fail");
            word = cluster::RYX_ERR_NODE_CALL;
        }
    }
    *mResult = word;
    // The word is written before this, so a waiter woken by the latch or seeing Finished() finds
    // it; this does what DistributeRound::Release does, but on the latch the task was given.
    mRound->mPending.fetch_sub(1, std::memory_order_acq_rel);
    mLatch->CountDown();
}

}  // namespace ryx::quarn
