/*
 * Runs jobs on threads that are started on demand, up to mLimit. Run either queues a job or runs
 * it inline, Loop threads drain the queue in order, and Finish closes the pool and joins its
 * threads.
 */
#include "quarn/sdk/shuffle/base/copy_pipe.h"

#include <system_error>

namespace ryx::quarn {

void CopyPipe::Run(std::function<void()> job)
{
    {
        std::unique_lock<std::mutex> guard(mLock);
        if (mIdle == 0 && mThreads.size() < mLimit) {
            try {
                mThreads.emplace_back(&CopyPipe::Loop, this);
            } catch (const std::system_error &) {
                // No thread: the job is run here, as without a pipe.
            }
        }
        // Once any thread exists, a job is queued even when every thread is busy. With a limit of
        // 0, or when a thread fails to start, no thread exists and the job runs inline.
        if (!mThreads.empty()) {
            mJobs.push_back(std::move(job));
            guard.unlock();
            mWake.notify_one();
            return;
        }
    }
    job();
}

void CopyPipe::Finish()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mClosing = true;
        threads.swap(mThreads);
    }
    mWake.notify_all();
    for (auto &thread : threads) {
        thread.join();
    }
}

void CopyPipe::Loop()
{
    std::unique_lock<std::mutex> guard(mLock);
    while (true) {
        ++mIdle;
        mWake.wait(guard, [this] { return mClosing || !mJobs.empty(); });
        --mIdle;
        // A closing thread ends only when the queue is empty, so jobs queued before Finish still
        // run.
        if (mJobs.empty()) {
            return;
        }
        std::function<void()> job = std::move(mJobs.front());
        mJobs.pop_front();
        guard.unlock();
        job();
        guard.lock();
    }
}

}  // namespace ryx::quarn
