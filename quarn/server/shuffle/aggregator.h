// The pool of worker threads that drains one aggregation queue. Until the
// aggregation workers land in full, the pool runs its core workers only:
// Resize adds no temporary worker (it only counts its calls, so the
// local-blob capacity path can be observed).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "quarn/server/shuffle/aggregate_task.h"

namespace ryx::quarn {

class Aggregator : public common::Referable {
public:
    static constexpr uint16_t MAX_CORE_THREADS = 100;
    static constexpr uint32_t MAX_THREADS = 20;

    Aggregator() = default;
    Aggregator(uint16_t coreThreadNum, common::Ref<AggregateTaskQueue> queue, uint16_t maxThreadNum);
    // Stops when not yet stopped.
    ~Aggregator() override;
    Aggregator(const Aggregator &) = delete;
    Aggregator &operator=(const Aggregator &) = delete;

    // Empty (logged) when coreThreadNum > 100, coreThreadNum > maxThreadNum
    // or maxThreadNum > 20, or when memory is short.
    static common::Ref<Aggregator> Create(uint16_t coreThreadNum, const common::Ref<AggregateTaskQueue> &queue,
                                          uint32_t maxThreadNum);

    // Brings the core workers up, once; true when all run.
    bool Start();
    // Ends and joins the core workers, once.
    void Stop();
    void Resize() { mResizeCalls.fetch_add(1, std::memory_order_relaxed); }

    common::Ref<AggregateTaskQueue> mTaskQueue;
    uint16_t mCoreThreadNum = 0;
    uint16_t mMaxThreadNum = 0;
    std::vector<std::unique_ptr<std::thread>> mThreads;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mStopped{false};
    std::atomic<bool> mResizing{false};
    std::atomic<uint16_t> mRunningThreadNum{0};
    std::string mName;  // set by the owner before Start
    std::atomic<uint32_t> mResizeCalls{0};

private:
    void WorkerLoop();
    std::mutex mLifeLock;  // Start and Stop
};

}  // namespace ryx::quarn
