// The daemon's worker pools. Tasks (Runable) run in the order queued.
// Execute never blocks: a full queue refuses the task at once. Stop lets every
// task queued before it finish; after Stop, Execute refuses new tasks.
//
// Execute may be called from any thread, also from inside a task. Start and
// Stop are called by the owner only, never concurrently with each other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::common {

// Names the calling thread; Linux keeps the first 15 bytes.
void SetCurrentThreadName(const std::string &name);

class Runable : public Referable {
public:
    enum Kind : int32_t { TASK = 0, STOP_MARKER = 1 };

    Runable() = default;
    ~Runable() override = default;
    virtual void Run() {}

    int32_t mKind = TASK;
};

class RunableQueue {
public:
    explicit RunableQueue(uint32_t capacity) : mCapacity(capacity) {}
    virtual ~RunableQueue() = default;

    uint32_t mCapacity;
    std::deque<Ref<Runable>> mTasks;
    std::mutex mMutex;
    std::condition_variable mNotEmpty;
};

class ExecutorService : public Referable {
public:
    static constexpr uint16_t MAX_THREADS = 100;

    ExecutorService(uint16_t threadCount, uint32_t capacity);
    // Stops the pool first when the owner did not.
    ~ExecutorService() override;

    // Empty when threadCount > 100 (logged) or memory is short.
    static Ref<ExecutorService> Create(uint16_t threadCount, uint32_t capacity);

    // Starts the workers; true once all run. Idempotent. False when a thread
    // cannot be created (the ones started keep running).
    bool Start();
    // True when queued. Before Start the task is queued (and runs after
    // Start) with a logged complaint.
    bool Execute(const Ref<Runable> &runable);
    // The same, taking over the caller's reference.
    bool Execute(Ref<Runable> &&runable);
    // Runs out the queue, ends and joins the workers. Once.
    void Stop();

    std::string mName;  // set before Start; thread names keep 15 bytes

private:
    // Entries a pool's only worker took from the queue in one go and has not
    // started yet; the order is the queue's all the same.
    static constexpr size_t SOLE_WORKER_BATCH = 32;
    struct Taken {
        Ref<Runable> entries[SOLE_WORKER_BATCH];
        size_t next = 0;
        size_t count = 0;
    };

    bool Enqueue(Ref<Runable> &&runable);
    void WorkerLoop();
    // Takes the next entry; false when the worker should end.
    bool RunNext(uint32_t &result, Taken &taken);
    // Watches the queue without the lock for a short while; true once an
    // entry was queued after the count seen.
    bool PollForTask(uint32_t seen) const;

    RunableQueue mQueue;
    uint16_t mThreadCount;
    std::vector<std::thread> mThreads;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mStopped{false};
    std::atomic<uint16_t> mStartedWorkers{0};
    bool mStopping = false;     // under the queue mutex
    uint16_t mIdleWorkers = 0;  // waiting for a task; under the queue mutex
    uint16_t mPollers = 0;      // watching the queue before they wait; under the queue mutex
    // Entries queued while a worker polled, counted under the queue mutex:
    // the pollers watch it, so the workers write nothing shared per task.
    std::atomic<uint32_t> mPosted{0};
    // Entries the only worker holds in its Taken, still counted against the
    // capacity; the worker lowers it as it starts each one.
    alignas(64) std::atomic<uint32_t> mTaken{0};
};

}  // namespace ryx::common
