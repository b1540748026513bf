// One replay of a metadata write to one slave meta node: the request's bytes
// sent over the slave's engine, the answer written into the slave's result
// word, then exactly one count-down of the round's latch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/rpc_engine.h"
#include "common/util/count_down_latch.h"
#include "common/util/executor_service.h"
#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::quarn {

using common::Ref;

// The request of one distribution. The bytes are a copy of its own: the
// caller's builder and message may be reused or dropped while tasks send.
class DistributeInfo : public common::Referable {
public:
    DistributeInfo(uint16_t opcode, const char *data, uint32_t size) : mOpcode(opcode), mBytes(data, size) {}
    ~DistributeInfo() override = default;

    char *Data() { return &mBytes[0]; }
    uint32_t Size() const { return static_cast<uint32_t>(mBytes.size()); }

    uint16_t mOpcode;
    std::string mBytes;
};

// One Distribute and what its tasks answer: the request, the latch, one
// result word per slave, and the calling thread that may wait for it.
class DistributeRound : public common::Referable {
public:
    struct Answer {
        std::string address;
        uint32_t result = 1;
    };

    DistributeRound(std::thread::id caller, int32_t slaves)
        : mCaller(caller), mLatch(common::MakeRef<common::CountDownLatch>(slaves)), mPending(slaves)
    {}
    ~DistributeRound() override = default;

    // One slave's share is done: its word is written or it got no task.
    void Release()
    {
        mPending.fetch_sub(1, std::memory_order_acq_rel);
        mLatch->CountDown();
    }
    bool Finished() const { return mPending.load(std::memory_order_acquire) <= 0; }

    std::thread::id mCaller;
    Ref<common::CountDownLatch> mLatch;
    std::atomic<int32_t> mPending;
    Ref<DistributeInfo> mInfo;
    std::vector<Answer> mAnswers;  // fixed before the first task runs
    std::vector<Ref<common::Runable>> mTasks;
    bool mWaited = false;  // under the mediator's rounds mutex
};

class DistributeTask : public common::Runable {
public:
    DistributeTask(const Ref<common::RpcEngine> &engine, const Ref<DistributeInfo> &info, uint32_t *result,
                   const Ref<common::CountDownLatch> &latch, const Ref<DistributeRound> &round);
    ~DistributeTask() override = default;

    void Run() override;

    Ref<common::RpcEngine> mEngine;
    Ref<DistributeInfo> mInfo;
    uint32_t *mResult;
    Ref<common::CountDownLatch> mLatch;
    int64_t mTimeout = 30000;
    // Owns the result word and counts the answers.
    Ref<DistributeRound> mRound;
};

}  // namespace ryx::quarn
