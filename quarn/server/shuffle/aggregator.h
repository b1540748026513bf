// The pool of worker threads that drains one aggregation queue: core workers
// live from Start to Stop; Resize adds temporary workers while local-blob
// memory runs short, each ending by itself after an idle spell.
#pragma once

#include <atomic>
#include <condition_variable>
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
    static constexpr uint16_t TEMPORARY_IDLE_MS = 20000;
    static constexpr uint32_t RESIZE_WINDOW_MS = 5000;
    static constexpr uint16_t RESIZE_TAKE_MS = 20;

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
    // Ends every worker: joins the core ones and returns once no temporary
    // worker is left in its loop. Once.
    void Stop();
    // Adds up to mCoreThreadNum temporary workers, at most once per window;
    // at the maximum, runs one queued task on the caller's thread instead.
    void Resize();
    // Appends at the back; false when the queue is full.
    bool AddTask(const common::Ref<AggregateTask> &task);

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

    // Shortened in tests: a temporary worker's idle time and the least time
    // between two Resize calls that start workers.
    struct TestAccess {
        static inline std::atomic<uint16_t> gIdleMs{TEMPORARY_IDLE_MS};
        static inline std::atomic<uint32_t> gResizeWindowMs{RESIZE_WINDOW_MS};
    };

private:
    void WorkerLoop(bool temporary);
    void RunNextTask(bool temporary, bool &keepRunning);
    // Starts one temporary worker holding a counted reference; false when
    // the thread cannot be made.
    bool StartTemporary();
    void TemporaryEnded();

    // Queued once per worker to stop, allocated with the aggregator so that
    // Stop cannot fail on memory.
    common::Ref<AggregateTask> mStopNotice;
    std::mutex mLifeLock;         // Start, Stop and the start of temporary workers
    bool mStopping = false;       // under mLifeLock: no worker starts any more
    uint32_t mTemporaryLive = 0;  // under mTemporaryLock: started and not yet counted out
    std::mutex mTemporaryLock;
    std::condition_variable mTemporaryGone;
    int64_t mLastResizeNs = 0;  // monotonic; under the mResizing claim
};

}  // namespace ryx::quarn
