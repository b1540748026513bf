// The manager factory and the manager's set-up over real LevelDB stores.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/kv_store/kv_store.h"
#include "meta_fixture.h"
#include "support/fresh_process.h"

namespace ryx::quarn::metatest {
namespace {

// Counts this process's threads whose name equals name, read as the first line of each
// /proc/self/task/<tid>/comm. The kernel cuts comm to 15 characters, so a longer name never
// matches.
size_t ThreadsNamed(const std::string &name)
{
    size_t count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        std::getline(comm, text);
        count += text == name ? 1 : 0;
    }
    return count;
}

// Workers name themselves just after they count as started, so the names
// may lag Start by a moment.
size_t AwaitThreadsNamed(const std::string &name, size_t want)
{
    // Polls every 5 ms for up to 20 seconds and returns the last count, not a flag, so the
    // caller's EXPECT shows the count it actually saw when the deadline passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t count = ThreadsNamed(name);
    while (count != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = ThreadsNamed(name);
    }
    return count;
}

class MetaFactoryTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The registry is loaded into the temporary directory before any manager exists, since a
        // manager reads its conf when it is created.
        ASSERT_TRUE(test::LoadDefaultRegistry(mTmp));
        mFactory = Ref<ShuffleMetaManagerFactory>(new ShuffleMetaManagerFactory());
    }

    common::RyxResult Create(const std::string &appId, const std::vector<std::string> &slaves,
                             Ref<ShuffleMetadataManager> &manager)
    {
        // Every manager in this fixture has the same local node and keeps its store at mTmp/appId,
        // as the CURRENT check below shows.
        return mFactory->GetOrCreateManager(appId, mTmp.Path(), "127.0.0.1:3892", slaves, manager);
    }

    test::TempDir mTmp;
    Ref<ShuffleMetaManagerFactory> mFactory;
};

TEST_F(MetaFactoryTest, OneManagerPerApplicationWhoseStoreIsFreedWithIt)
{
    test::LogCapture log;
    Ref<ShuffleMetadataManager> first;
    Ref<ShuffleMetadataManager> second;
    ASSERT_EQ(Create("app1", {}, first), 0u);
    // The second call for the same id must return the existing manager; the log counts below prove
    // that only one was built.
    ASSERT_EQ(Create("app1", {}, second), 0u);
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(first->mAppId, "app1");
    EXPECT_EQ(CountLines(log, "Start to create shuffle metadataManager of appId: app1"), 1u);
    EXPECT_EQ(CountLines(log, "Success to create shuffle metadataManager of appId: app1"), 1u);
    // CURRENT is the file LevelDB writes into every database directory, so its presence shows the
    // store was opened at base/appId.
    EXPECT_TRUE(std::filesystem::exists(mTmp / "app1/CURRENT"));

    Ref<ShuffleMetadataManager> found;
    mFactory->GetManager("app1", found);
    EXPECT_EQ(found.Get(), first.Get());
    std::vector<std::string> absent;
    // The result keeps input order and duplicates, so {"a", "app1", "a", "b"} yields {"a", "a",
    // "b"}.
    mFactory->CollectAppsWithoutManager({"a", "app1", "a", "b"}, absent);
    EXPECT_EQ(absent, (std::vector<std::string>{"a", "a", "b"}));

    EXPECT_TRUE(mFactory->EraseManager("app1"));
    // Erase reports true only for an entry that was present, so a second erase is false.
    EXPECT_FALSE(mFactory->EraseManager("app1"));
    mFactory->GetManager("app1", found);
    EXPECT_EQ(found, nullptr);
    // The store closes only after the factory entry and both test references are gone. Reopening
    // the same directory succeeds only then, because LevelDB locks a directory while a handle
    // holds it.
    first = nullptr;
    second = nullptr;
    Ref<common::KvStore> store;
    EXPECT_EQ(common::KvStore::Create(store, mTmp / "app1"), 0u);
}

TEST_F(MetaFactoryTest, SlavesGetOneSyncThreadEach)
{
    Ref<ShuffleMetadataManager> none;
    ASSERT_EQ(Create("app0", {}, none), 0u);
    // With no slaves, no executor service is created at all.
    EXPECT_EQ(none->mExecutorService, nullptr);

    Ref<ShuffleMetadataManager> two;
    ASSERT_EQ(Create("app2", {"127.0.0.2:3892", "127.0.0.3:3892"}, two), 0u);
    ASSERT_NE(two->mExecutorService, nullptr);
    // Two slaves give two sync threads; the polling covers the lag noted above AwaitThreadsNamed.
    EXPECT_EQ(AwaitThreadsNamed("slaveSync", 2), 2u);
    ASSERT_EQ(two->mSlaves.size(), 2u);
    EXPECT_EQ(two->mSlaves.front().mAddress, "127.0.0.2:3892");
    // The mediator may drop every slave; the threads still go with the manager.
    two->mSlaves.clear();
    EXPECT_TRUE(mFactory->EraseManager("app2"));
    two = nullptr;
    // The threads are gone once the factory entry and the last reference are dropped, even though
    // the slave list was already empty.
    EXPECT_EQ(AwaitThreadsNamed("slaveSync", 0), 0u);

    test::LogCapture log;
    std::vector<std::string> many(101, "127.0.0.2:3892");
    Ref<ShuffleMetadataManager> tooMany;
    // With 101 slaves the executor service is left null, and creation fails with RYX_ERR_NULLPTR
    // instead of returning a manager.
    EXPECT_EQ(Create("app3", many, tooMany), common::RYX_ERR_NULLPTR);
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value mExecutorService"));
    Ref<ShuffleMetadataManager> found;
    mFactory->GetManager("app3", found);
    // A failed creation leaves no entry, so a later lookup finds nothing.
    EXPECT_EQ(found, nullptr);
}

TEST_F(MetaFactoryTest, AStoreThatCannotOpenLeavesNoEntryUntilItCan)
{
    // A plain file where the store directory should be makes the LevelDB open fail.
    std::ofstream(mTmp / "app2") << "not a directory";
    test::LogCapture log;
    Ref<ShuffleMetadataManager> manager;
    EXPECT_EQ(Create("app2", {}, manager), common::RYX_ERR_KV_OPEN);
    EXPECT_EQ(manager, nullptr);
    EXPECT_TRUE(
        log.HasLineEndingWith("Failed to create kv store at << " + (mTmp / "app2") + " <<, error code:2060605"));
    EXPECT_TRUE(
        log.HasLineEndingWith("Failed to initialize shuffle meta manager for app app2, probably out of memory."));
    std::vector<std::string> absent;
    mFactory->CollectAppsWithoutManager({"app2"}, absent);
    // No entry is kept after the open fails, so the app is still reported as lacking a manager.
    EXPECT_EQ(absent.size(), 1u);

    std::filesystem::remove(mTmp / "app2");
    // The failure is not cached: once the file is gone, the same id is created normally.
    EXPECT_EQ(Create("app2", {}, manager), 0u);
    EXPECT_NE(manager, nullptr);
}

// The registry is loaded once per process, so each row has its own.
TEST(MetaManagerConfTest, SlaveTimeoutIsHalfTheMetaTimeout)
{
    // Each row is a meta timeout and the slave timeout expected from it. Integer halving gives
    // 240000 -> 120000 and 5 -> 2.
    const std::pair<int64_t, int64_t> rows[] = {{240000, 120000}, {5, 2}};
    for (const auto &row : rows) {
        // Labels any failure inside the loop with the row's meta timeout.
        SCOPED_TRACE(row.first);
        RYX_CLUSTER_FRESH_PROCESS({
            test::TempDir tmp;
            ASSERT_TRUE(
                test::LoadDefaultRegistry(tmp, "ryx.quarn.rpc.shuffle_meta.timeout=" + std::to_string(row.first) +
                                                   "\nryx.quarn.rpc.shuffle_meta.port=4123\n"));
            Ref<ShuffleMetaManagerFactory> factory(new ShuffleMetaManagerFactory());
            Ref<ShuffleMetadataManager> manager;
            ASSERT_EQ(factory->GetOrCreateManager("app1", tmp.Path(), "127.0.0.1:4123", {}, manager), 0u);
            EXPECT_EQ(manager->mTimeout, row.second);
            EXPECT_EQ(manager->mPort, 4123);
            EXPECT_EQ(manager->mLocalNode, "127.0.0.1:4123");
            EXPECT_NE(manager->mConf, nullptr);
        });
    }
}

}  // namespace
}  // namespace ryx::quarn::metatest
