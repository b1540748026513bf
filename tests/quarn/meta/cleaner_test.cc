// The metadata cleaner's worker and its two tasks, on a real executor and
// real directories.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>

#include "common/kv_store/kv_store.h"
#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "meta_fixture.h"
#include "quarn/meta/shuffle_meta_cleaner.h"
#include "support/fresh_process.h"

namespace ryx::quarn::metatest {
namespace {

using common::MakeRef;

// Bound on every wait, so a stuck worker fails the test instead of hanging it.
constexpr auto WAIT = std::chrono::seconds(60);

// Wraps any callable as a task the cleaner can queue.
class FnTask : public common::Runable {
public:
    explicit FnTask(std::function<void()> fn) : mFn(std::move(fn)) {}
    void Run() override { mFn(); }

private:
    std::function<void()> mFn;
};

// A clean task whose body is the test's.
class BodyTask : public ShuffleMetaCleanTask {
public:
    // Run from the base class drives the body through Clean, so a throw from the body goes through
    // the cleaner's own handling.
    explicit BodyTask(std::function<void()> body) : ShuffleMetaCleanTask(" "), mBody(std::move(body)) {}

protected:
    void Clean() override { mBody(); }

private:
    std::function<void()> mBody;
};

// Runs fn on the cleaner's worker after everything queued before it.
template <typename R>
R OnWorker(ShuffleMetaCleaner &cleaner, std::function<R()> fn)
{
    // The task holds the promise through a shared pointer, so it stays valid for as long as the
    // task does, not only this frame.
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    EXPECT_TRUE(cleaner.Enqueue(MakeRef<FnTask>([done, fn] { done->set_value(fn()); })));
    // A bounded wait: if the worker never reaches the task, the check fails and get is not called
    // on an unready future.
    EXPECT_EQ(future.wait_for(WAIT), std::future_status::ready);
    return future.get();
}

// lstat looks at the path itself, so a symlink counts as present by itself and is not followed.
bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(MetaCleanerTest, StartsOnceAndQueuesOnlyWhenStarted)
{
    test::TempDir tmp;
    ASSERT_TRUE(test::LoadDefaultRegistry(tmp));
    test::LogCapture log;
    ShuffleMetaCleaner idle;
    // A cleaner that was never started refuses tasks and logs an assert line; Stop on it returns
    // normally.
    EXPECT_FALSE(idle.Enqueue(MakeRef<FnTask>([] {})));
    idle.Stop();
    EXPECT_EQ(CountLines(log, "Failed assert as false"), 1u);

    ShuffleMetaCleaner cleaner;
    ASSERT_TRUE(cleaner.Start());
    // A second Start fails and logs a second assert line.
    EXPECT_FALSE(cleaner.Start());
    EXPECT_EQ(CountLines(log, "Failed assert as false"), 2u);
    std::string name = OnWorker<std::string>(cleaner, [] {
        char buf[16] = {};
        prctl(PR_GET_NAME, buf);
        return std::string(buf);
    });
    // Linux thread names hold 15 characters plus the terminator, so the name comes back cut short.
    EXPECT_EQ(name, "metaServiceClea");
    cleaner.Stop();
    // After Stop, nothing more is queued.
    EXPECT_FALSE(cleaner.Enqueue(MakeRef<FnTask>([] {})));
}

// An executor whose thread never started would queue the task and report
// success; the cleaner refuses it.
TEST(MetaCleanerTest, NothingIsQueuedAfterAFailedStart)
{
    // Runs in its own process, so the user switch and the thread limit cannot reach other tests.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        // No new thread for this user: root is exempt from the limit.
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) {
            return std::string("cannot leave root");
        }
        // An all-zero limit forbids this user any new process or thread, so the worker cannot
        // start.
        struct rlimit none {};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) {
            return std::string("cannot limit threads");
        }
        ShuffleMetaCleaner cleaner;
        if (cleaner.Start()) {
            return std::string("Start succeeded without a thread");
        }
        if (cleaner.Enqueue(MakeRef<FnTask>([] {}))) {
            return std::string("a task was queued");
        }
        // An empty string means the check passed; any other string is reported as the failure.
        return std::string();
    });
}

TEST(MetaCleanerTest, FullQueueRefusesTheNextTask)
{
    test::TempDir tmp;
    ASSERT_TRUE(test::LoadDefaultRegistry(tmp));
    ShuffleMetaCleaner cleaner;
    ASSERT_TRUE(cleaner.Start());
    std::promise<void> started;
    std::promise<void> release;
    auto gate = release.get_future().share();
    // The first task holds the worker on the gate, so every later task stays in the queue.
    ASSERT_TRUE(cleaner.Enqueue(MakeRef<FnTask>([&started, gate] {
        started.set_value();
        gate.wait();
    })));
    // Wait until the worker has taken the first task, so it no longer fills a queue slot.
    ASSERT_EQ(started.get_future().wait_for(WAIT), std::future_status::ready);
    int ran = 0;
    // Fill the queue to exactly its capacity.
    for (uint32_t i = 0; i < ShuffleMetaCleaner::QUEUE_CAPACITY; i++) {
        ASSERT_TRUE(cleaner.Enqueue(MakeRef<FnTask>([&ran] { ran++; }))) << i;
    }
    EXPECT_FALSE(cleaner.Enqueue(MakeRef<FnTask>([&ran] { ran++; })));
    release.set_value();
    cleaner.Stop();  // runs out the queue
    // Only the queued tasks ran, QUEUE_CAPACITY of them at 5000, and never the refused one.
    EXPECT_EQ(ran, 5000);
}

TEST(MetaCleanerTest, CleanTaskRemovesTheStoreDirectoryOnly)
{
    test::TempDir tmp;
    ASSERT_TRUE(test::LoadDefaultRegistry(tmp));
    std::string store = tmp / "app1";
    {
        // The scope closes the store before the cleaner removes its directory.
        Ref<common::KvStore> kv;
        ASSERT_EQ(common::KvStore::Create(kv, store), 0u);
    }
    test::LogCapture log;
    ShuffleMetaCleanTask(store).Run();
    EXPECT_FALSE(Exists(store));
    ShuffleMetaCleanTask(store).Run();  // gone already: silent
    // Neither the removal nor the repeat on a missing path logs anything.
    EXPECT_TRUE(log.Texts().empty());

    // A leftover deletion tree blocks the move: one line, no retry.
    std::string blocked = tmp / "app2";
    common::FileUtil::RecursiveCreatePath(blocked, 0700);
    // An existing "<path>_deleted" directory stands in the way of the move.
    common::FileUtil::RecursiveCreatePath(blocked + "_deleted/x", 0700);
    ShuffleMetaCleanTask(blocked).Run();
    EXPECT_TRUE(Exists(blocked));
    // The failure is logged once and the directory stays where it was.
    EXPECT_EQ(CountLines(log, "Failed to remove leveldb path " + blocked), 1u);

    // A store path that is a link goes as a link; the directory keeps its files.
    std::string real = tmp / "elsewhere";
    common::FileUtil::RecursiveCreatePath(real, 0700);
    std::ofstream(real + "/CURRENT") << "MANIFEST-000001\n";
    std::string linked = tmp / "app3";
    ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
    ShuffleMetaCleanTask(linked).Run();
    // The link is gone, which lstat confirms without following it.
    EXPECT_FALSE(Exists(linked));
    EXPECT_TRUE(Exists(real + "/CURRENT"));
}

// A thrown type outside std::exception, to reach the catch-all path.
struct OddThrow {};

// Each case stores a known error, then throws from a clean task, then reads on the worker which
// error the catch left behind and which line it logged.
TEST(MetaCleanerTest, ExceptionsOfATaskAreRecordedAndLogged)
{
    test::TempDir tmp;
    ASSERT_TRUE(test::LoadDefaultRegistry(tmp));
    ShuffleMetaCleaner cleaner;
    ASSERT_TRUE(cleaner.Start());
    const std::string head = "Get exception when run clean task in meta service as ";
    struct {
        const char *what;
        std::function<void()> body;
        uint32_t code;
        std::string message;  // whole, or its start when it ends in ':'
    } cases[] = {
        {"int", [] { throw 5; }, 7, "before"},
        {"standard", [] { throw std::runtime_error("boom"); }, 1, "boom"},
        {"other", [] { throw OddThrow(); }, 2000001, "shuffle_meta_cleaner.cc:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        // Sets a known error just before the throw, so the check can tell whether the throw
        // replaced it.
        ASSERT_TRUE(cleaner.Enqueue(MakeRef<FnTask>([] { common::StoreErrorInfo(7, "before"); })));
        ASSERT_TRUE(cleaner.Enqueue(MakeRef<BodyTask>(c.body)));
        // The error is read on the worker thread, where the tasks stored it.
        auto last = OnWorker<std::pair<uint32_t, std::string>>(cleaner, [] {
            const common::ErrorInfo *error = common::RetrieveErrorInfo();
            return error == nullptr ? std::make_pair(0u, std::string("none"))
                                    : std::make_pair(error->mErrorCode, error->mErrorMessage);
        });
        EXPECT_EQ(last.first, c.code);
        if (c.message.back() == ':') {
            // rfind from position 0 is a prefix test.
            EXPECT_EQ(last.second.rfind(c.message, 0), 0u) << last.second;
            EXPECT_EQ(CountLines(log, head + c.message), 1u);
        } else {
            EXPECT_EQ(last.second, c.message);
            EXPECT_TRUE(log.HasLineEndingWith(head + c.message));
        }
    }
    // The worker outlived every throw.
    EXPECT_EQ(OnWorker<int>(cleaner, [] { return 1; }), 1);
    cleaner.Stop();
}

// Two readers list partitions 0 and 1 of shuffle 1 (stage 3, attempt 0);
// the stage then becomes useless.
class ReadingCleanTest : public ManagerTest {
protected:
    // Starts the cleaner, records a writer for stage 3 attempt 0 on a two-bag batch, lets both
    // readers list both partitions, then marks stage 3 useless so its prefix counts as cleaned.
    void SetUp() override
    {
        ManagerTest::SetUp();
        ASSERT_TRUE(mCleaner.Start());
        uint32_t base = NewBatch(*mManager, Prefix(1), 2)->mStartBagId;
        RecordWriter(*mManager, Prefix(1), 3, 0);
        for (uint32_t partition = 0; partition < 2; partition++) {
            // After registration, each partition lists 3 values below.
            ASSERT_EQ(Register(*mManager, base + partition, 3, 0, 100 * (partition + 1), 3), 0u);
        }
        for (uint32_t reader : {1u, 2u}) {
            for (uint32_t partition = 0; partition < 2; partition++) {
                Ref<ShuffleBlobListAndTaskInfo> response(new ShuffleBlobListAndTaskInfo());
                std::string bag = Prefix(1) + "_" + std::to_string(partition);
                // The reader id passed here marks the listed blobs as read by that reader.
                ASSERT_EQ(mManager->ListBlobsUnderBag(bag, true, response, reader), 0u);
                ASSERT_EQ(response->mValueList.size(), 3u);
                for (const auto &value : response->mValueList) {
                    if (reader == 1) {
                        // Only reader 1's listings are kept, giving six indexes; reader 2 lists
                        // the same blobs.
                        mIndexes.push_back(StateIndexOf(value));
                    }
                }
            }
        }
        ASSERT_EQ(mManager->SetStageShuffleId(MakeRef<ShuffleStage>("Spark_app_17_1", 3, 1)), 0u);
        auto request = MakeRef<ShuffleStagesCompletedInfo>();
        request->mAppId = "Spark_app_17_1";
        request->mChildren = {3};
        ASSERT_EQ(mManager->MarkStageUseless(request, MakeRef<ShuffleIdList>(), mCleaned), 0u);
        // The cleaned name is the prefix with stage 3 and attempt 0 appended.
        ASSERT_EQ(mCleaned, std::set<std::string>{Prefix(1) + "_3_0"});
    }

    void TearDown() override { mCleaner.Stop(); }

    void RunReadingClean(std::set<std::string> names, uint32_t reader)
    {
        ASSERT_TRUE(mCleaner.Enqueue(MakeRef<ShuffleMetaReadingCleanTask>(mManager, std::move(names), 2, reader)));
        // An empty task behind the clean task, so the clean has finished before anything is
        // checked.
        OnWorker<int>(mCleaner, [] { return 0; });
    }

    // Claims every listed blob that nobody reads.
    std::vector<uint8_t> Claim()
    {
        std::vector<uint8_t> answers;
        // One answer per index, in the order of mIndexes.
        EXPECT_EQ(mManager->MarkAndFetchBlobStates(mIndexes, answers), 0u);
        return answers;
    }

    ShuffleMetaCleaner mCleaner;
    std::vector<uint32_t> mIndexes;
    std::set<std::string> mCleaned;
};

TEST_F(ReadingCleanTest, OnlyTheLastReaderClearsTheReadingMarks)
{
    ASSERT_EQ(mIndexes.size(), 6u);
    // After reader 1 alone is done, reader 2 still holds every mark, so no blob can be claimed.
    RunReadingClean(mCleaned, 1);
    EXPECT_EQ(Claim(), std::vector<uint8_t>(6, 0));
    // Once reader 2 is done as well, all six blobs can be claimed.
    RunReadingClean(mCleaned, 2);
    EXPECT_EQ(Claim(), std::vector<uint8_t>(6, 1));

    test::LogCapture log;
    // An empty name set only logs.
    RunReadingClean({}, 2);
    EXPECT_TRUE(log.HasLineEndingWith("bagNamePrefixCleanedList is empty"));
}

}  // namespace
}  // namespace ryx::quarn::metatest
