// Running out of space for real: a size-limited tmpfs and a file-size limit.
// Each case runs in its own process (mount namespace, resource limit).
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tierswap/swapper_fixture.h"

using namespace ryx::tierswap;
using namespace ryx::tierswap::test;

namespace {

class SwapperSpaceTest : public SwapperTest {
protected:
    // Writes one buffer; the call's result, and the completion when accepted.
    int TryWrite(const std::vector<char> &buf, uint64_t ctx, _swap_completion_rec_ &rec)
    {
        size_t before = mRecorder.Records().size();
        int ret = TierSwapAsyncWrite(mSwap, mNs, ctx, reinterpret_cast<uintptr_t>(buf.data()),
                                     static_cast<uint32_t>(buf.size()));
        if (ret == 0) {
            EXPECT_TRUE(mRecorder.WaitFor(before + 1));
            rec = mRecorder.Records().back();
        }
        return ret;
    }
    // Reads a bucket back and compares it with what was written.
    void ExpectReadBack(uint64_t buckId, const std::vector<char> &expected, uint64_t ctx)
    {
        std::vector<char> back(expected.size(), 0);
        size_t before = mRecorder.Records().size();
        ASSERT_EQ(TierSwapAsyncRead(mSwap, buckId, ctx, reinterpret_cast<uintptr_t>(back.data()),
                                    static_cast<uint32_t>(back.size())),
                  0);
        ASSERT_TRUE(mRecorder.WaitFor(before + 1));
        EXPECT_EQ(mRecorder.Records().back().status, 0);
        EXPECT_TRUE(back == expected) << "bucket " << buckId;
    }
    void Finish()
    {
        TierSwapUnInitialize(mSwap, mHandler);
        TierSwapDestroy(&mSwap);
        mSwap = 0;
    }
};

// Whether this process may make a mount namespace with a tmpfs of its own.
bool CanMountTmpfs(const std::string &dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The file system fills up: writes fail with status 1 and nothing is taken
// out; every object written before reads back; a removal lets writes in again.
TEST_F(SwapperSpaceTest, FullTmpfsKeepsEveryWrittenObject)
{
    std::string probe = mTemp / "probe";
    std::filesystem::create_directories(probe);
    if (!CanMountTmpfs(probe)) {
        GTEST_SKIP() << "mounting a tmpfs in a mount namespace is refused here";
    }
    RunInOwnProcess(
        [&] {
            _ts_option_ options = Options(1);
            std::string path = mTemp / "p0";
            ASSERT_EQ(unshare(CLONE_NEWNS), 0);
            ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
            StartSwapper(options);
            std::vector<std::pair<uint64_t, std::vector<char>>> written;
            int failedWrites = 0;
            int refused = 0;
            for (uint64_t i = 0; i < 12 && refused == 0; ++i) {
                std::vector<char> buf(1 << 20, static_cast<char>('a' + i));
                _swap_completion_rec_ rec{};
                int ret = TryWrite(buf, i, rec);
                if (ret != 0) {
                    EXPECT_EQ(ret, -1);
                    ++refused;
                } else if (rec.status == 0) {
                    written.emplace_back(rec.buckId, buf);
                } else {
                    EXPECT_EQ(rec.status, 1);
                    ++failedWrites;
                }
            }
            EXPECT_GE(written.size(), 2u);
            EXPECT_GE(failedWrites, 1);
            EXPECT_EQ(refused, 1);
            EXPECT_EQ(Swapper()->FullPaths(), std::vector<uint16_t>{0});
            EXPECT_EQ(Swapper()->QueuesInService(), std::vector<uint16_t>{0});
            EXPECT_FALSE(TsLogSink::Has("device error"));
            for (size_t i = 0; i < written.size(); ++i) {
                ExpectReadBack(written[i].first, written[i].second, 100 + i);
            }

            ASSERT_EQ(TierSwapAsyncRemove(mSwap, written[0].first, 200), 0);
            ASSERT_TRUE(WaitFor([&] { return Swapper()->FullPaths().empty(); }));
            std::vector<char> again(1 << 20, 'z');
            _swap_completion_rec_ rec{};
            ASSERT_EQ(TryWrite(again, 201, rec), 0);
            EXPECT_EQ(rec.status, 0);
            EXPECT_EQ(rec.buckId, written[0].first);
            ExpectReadBack(rec.buckId, again, 202);
            ExpectReadBack(written.back().first, written.back().second, 203);
            Finish();
            umount2(path.c_str(), MNT_DETACH);
        },
        mTemp.Path());
}

// Past the file-size limit the write fails with EFBIG on the engine's
// thread; the process lives on (no SIGXFSZ) and the path only counts as full.
TEST_F(SwapperSpaceTest, FileSizeLimitFailsTheWriteNotTheProcess)
{
    RunInOwnProcess(
        [&] {
            struct rlimit limit {};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
            limit.rlim_cur = 1 << 20;  // bucket 0 fits, bucket 1 starts at 2 MiB
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            StartSwapper(Options(1));
            std::vector<char> first(64 << 10, 'f');
            _swap_completion_rec_ a{};
            ASSERT_EQ(TryWrite(first, 1, a), 0);
            ASSERT_EQ(a.status, 0);
            _swap_completion_rec_ b{};
            ASSERT_EQ(TryWrite(first, 2, b), 0);
            EXPECT_EQ(b.status, 1);
            EXPECT_EQ(Swapper()->FullPaths(), std::vector<uint16_t>{0});
            _swap_completion_rec_ none{};
            EXPECT_EQ(TryWrite(first, 3, none), -1);
            ExpectReadBack(a.buckId, first, 4);

            ASSERT_EQ(TierSwapAsyncRemove(mSwap, a.buckId, 5), 0);
            ASSERT_TRUE(WaitFor([&] { return Swapper()->FullPaths().empty(); }));
            std::vector<char> second(64 << 10, 's');
            _swap_completion_rec_ c{};
            ASSERT_EQ(TryWrite(second, 6, c), 0);
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(c.buckId, a.buckId);
            ExpectReadBack(c.buckId, second, 7);
            EXPECT_TRUE(TsLogSink::Has("out of space (File too large)"));
            Finish();
        },
        mTemp.Path());
}

}  // namespace
