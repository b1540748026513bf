// A running NVMe file swapper on temporary folders, driven through the C
// functions linked into the test, with a completion recorder and the
// libaio seam restored after each case.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tierswap/src/capi/tierswap_api.h"
#include "tierswap/src/filesystem/aio_ops.h"
#include "tierswap/src/filesystem/nvme_file_swapper.h"
#include "tierswap/ts_test_util.h"

namespace ryx::tierswap::test {

// Stores each completion under one mutex, counting them per usrCtx and per thread name, and lets
// tests wait for counts. It can also stall the very first completion until Release is called.
class CompletionRecorder {
public:
    // ctx is the recorder address given at registration.
    static void Handler(const _swap_completion_rec_ *rec, uint64_t ctx)
    {
        reinterpret_cast<CompletionRecorder *>(ctx)->Add(*rec);
    }
    void Add(const _swap_completion_rec_ &rec)
    {
        // Only the call that finds mCalls at 0 can be held. It waits with the mutex released, so
        // other calls can still record while it waits.
        if (mCalls.fetch_add(1) == 0 && mHoldFirst) {
            std::unique_lock<std::mutex> lock(mMutex);
            mCond.wait(lock, [&] { return !mHoldFirst; });
        }
        // Sixteen bytes is the pthread name limit, terminator included.
        char thread[16] = {};
        pthread_getname_np(pthread_self(), thread, sizeof(thread));
        std::lock_guard<std::mutex> lock(mMutex);
        mRecs.push_back(rec);
        ++mByCtx[rec.usrCtx];
        ++mThreads[thread];
        // Wakes WaitFor, WaitForCtx and a held first call alike.
        mCond.notify_all();
    }
    bool WaitFor(size_t n, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Returns false if n records have not arrived before the timeout (20 s by default).
        return mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mRecs.size() >= n; });
    }
    // Waits until the context has completed the given number of times.
    bool WaitForCtx(uint64_t ctx, int times = 1, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // mByCtx[ctx] inserts a zero entry for a context not yet seen, so ByCtx may later list
        // that context with 0.
        return mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mByCtx[ctx] >= times; });
    }
    // Must be set before the first completion arrives, or nothing is held.
    void HoldFirst() { mHoldFirst = true; }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHoldFirst = false;
        mCond.notify_all();
    }
    // Returns a copy, so callers can read it without holding the lock.
    std::vector<_swap_completion_rec_> Records()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecs;
    }
    // usrCtx -> number of completions
    std::map<uint64_t, int> ByCtx()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mByCtx;
    }
    // Counts entries into Add, including a held call that has not recorded yet.
    int Calls() const { return mCalls.load(); }
    // thread name -> completions delivered on it
    std::map<std::string, int> Threads()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<_swap_completion_rec_> mRecs;
    std::map<uint64_t, int> mByCtx;
    std::map<std::string, int> mThreads;
    std::atomic<int> mCalls{0};
    bool mHoldFirst = false;
};

// Each case starts with the log sink installed and the real libaio ops. TearDown releases any held
// completion before UnInitialize, then destroys the swapper and restores the real ops.
class SwapperTest : public testing::Test {
protected:
    void SetUp() override
    {
        TsLogSink::Install();
        gTsAioOps = TsRealAioOps();
    }
    void TearDown() override
    {
        mRecorder.Release();
        if (mSwap != 0) {
            TierSwapUnInitialize(mSwap, mHandler);
            TierSwapDestroy(&mSwap);
        }
        gTsAioOps = TsRealAioOps();
    }

    _ts_option_ Options(int paths, uint32_t buckKb = 2048)
    {
        _ts_option_ o;
        // Zeroing means any option not set below is 0. It also terminates the path list, since
        // strncpy copies at most sizeof - 1 bytes.
        std::memset(&o, 0, sizeof(o));
        std::string list;
        // One directory per path, p0..p(n-1), under the temp folder, joined with commas.
        for (int i = 0; i < paths; ++i) {
            std::string dir = mTemp / ("p" + std::to_string(i));
            std::filesystem::create_directories(dir);
            list += (list.empty() ? "" : ",") + dir;
        }
        std::strncpy(o.paths, list.c_str(), sizeof(o.paths) - 1);
        o.buckSize = buckKb;
        o.swapQueueCapacityPerPath = 65535;
        o.swapThreadCpuIdStartIndex = -1;
        o.swapHarvestThreadCpuIdStartIndex = -1;
        o.swapTaskObjectPoolSize = 1024;
        o.maxAioFlyRequestCountPerThread = 65535;
        return o;
    }

    // Creates, registers and initialises a swapper with one namespace.
    void StartSwapper(const _ts_option_ &options)
    {
        // The pid and counter keep swapper names distinct across cases and processes.
        std::string name = "swapper-" + std::to_string(getpid()) + "-" + std::to_string(++mCount);
        ASSERT_EQ(TierSwapCreate(TS_TYPE_NVME_FILE, name.c_str(), &mSwap), 0);
        mHandler = TierSwapRegisterSwapCompletionHandler(mSwap, &CompletionRecorder::Handler,
                                                         reinterpret_cast<uintptr_t>(&mRecorder));
        ASSERT_NE(mHandler, 0u);
        ASSERT_EQ(TierSwapInitialize(mSwap, options), 0);
        ASSERT_EQ(TierSwapCreateNamespace(mSwap, "ns", &mNs), 0);
    }

    NVMeFileSwapper *Swapper()
    {
        // The handle is read as a TierSwapper address and downcast. This holds only for swappers
        // created as TS_TYPE_NVME_FILE, as StartSwapper does.
        return static_cast<NVMeFileSwapper *>(reinterpret_cast<TierSwapper *>(static_cast<uintptr_t>(mSwap)));
    }

    // Writes one buffer and waits for its completion.
    _swap_completion_rec_ WriteOne(const std::vector<char> &buf, uint64_t ctx)
    {
        // Waits for one record more than before. The last record is the one for ctx only if no
        // other completion lands meanwhile.
        size_t before = mRecorder.Records().size();
        EXPECT_EQ(TierSwapAsyncWrite(mSwap, mNs, ctx, reinterpret_cast<uintptr_t>(buf.data()),
                                     static_cast<uint32_t>(buf.size())),
                  0);
        EXPECT_TRUE(mRecorder.WaitFor(before + 1));
        return mRecorder.Records().back();
    }

    // "free-bucks" of every group in the state text.
    std::vector<uint64_t> FreeBucks()
    {
        std::vector<uint64_t> out;
        std::string text = Swapper()->ToString();
        const std::string key = "\"free-bucks\":";
        // Takes every occurrence in text order. stoull skips the whitespace after the colon and
        // reads the number that follows.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            out.push_back(std::stoull(text.substr(at + key.size())));
        }
        return out;
    }

    ryx::test::TempDir mTemp;
    CompletionRecorder mRecorder;
    uint64_t mSwap = 0;
    uint64_t mHandler = 0;
    uint16_t mNs = 0;
    // Numbers each StartSwapper call within a test object.
    int mCount = 0;
};

}  // namespace ryx::tierswap::test
