// The two worker kinds. Both drain requests and progress until nothing
// happens; the event worker then sleeps on the UCX event descriptor (at most
// 100 ms; a serving one first stays awake a short while for the rest of a
// burst), the polling worker starts the next pass at once.
#pragma once

#include "comm/fabrpc_lib/netstack/ucx/ucx_worker.h"

namespace ryx::rpc {

class UCXEventWorker : public UCXWorker {
public:
    static constexpr int WAIT_MS = 100;
    static constexpr uint64_t HOT_US = 100;
    static constexpr uint64_t IDLE_LOOK_US = 5;

    explicit UCXEventWorker(ucp_worker_h worker) : UCXWorker(worker) {}
    ~UCXEventWorker() override;
    bool Start() override;
    void Stop() override;
    void Process() override;
    UCXConnection *NewConnection() override;

    bool CreateEpoll();
    void DestroyEpoll();
    void Wait(int timeoutMs);

    int mEpollFd = -1;
};

class UCXPollWorker : public UCXWorker {
public:
    explicit UCXPollWorker(ucp_worker_h worker) : UCXWorker(worker) {}
    ~UCXPollWorker() override = default;
    bool Start() override { return CommonStart(); }
    void Stop() override { CommonStop(); }
    void Process() override;
    UCXConnection *NewConnection() override;
};

// One pass: probe requests and dispatch them, progress until nothing happens
// or a caller takes over the progress. True when anything happened.
bool DrainWorker(UCXWorker &worker);

}  // namespace ryx::rpc
