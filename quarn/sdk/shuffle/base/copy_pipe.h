// A few threads on which one copy run moves blobs side by side: every copy
// of another node's blob is a chain of round trips (the node's fabric, the
// owner's fabric and back), so copies that overlap hide each other's waits.
// The caller bounds how many jobs are queued (the copy run by its receive
// pool). Threads start when a job finds none idle, up to the limit; a job
// that cannot have one runs on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ryx::quarn {

class CopyPipe {
public:
    explicit CopyPipe(uint32_t threads) : mLimit(threads) {}
    ~CopyPipe() { Finish(); }
    CopyPipe(const CopyPipe &) = delete;
    CopyPipe &operator=(const CopyPipe &) = delete;

    void Run(std::function<void()> job);
    // Returns once every job has run and every thread has ended.
    void Finish();

private:
    void Loop();

    const uint32_t mLimit;
    std::mutex mLock;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mJobs;
    std::vector<std::thread> mThreads;
    uint32_t mIdle = 0;
    bool mClosing = false;
};

}  // namespace ryx::quarn
