#include "common/kv_store/kv_level_db.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/log_capture.h"
#include "support/registry.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

using namespace ryx::common;

namespace {

class KvLevelDBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ryx::test::LoadDefaultRegistry(mTmp));
        ASSERT_EQ(KvStore::Create(mStore, mTmp / "db"), RYX_OK);
    }

    ryx::test::TempDir mTmp;
    Ref<KvStore> mStore;
};

const std::string kZero("\x00key", 4);
const std::string kHigh("\xff\xfe", 2);
const std::string kAppNul("app\0x", 5);

TEST_F(KvLevelDBTest, BinaryKeysScanInBytewiseOrder)
{
    std::vector<std::string> keys{kHigh, "app", "app-7", kAppNul, kZero, "b"};
    std::vector<std::string> values{"h", "a", "a7", std::string("n\0ul", 4), "z", "b"};
    ASSERT_EQ(mStore->PutList(keys, values), RYX_OK);

    std::vector<std::string> k{"old"}, v{"oldv"};
    ASSERT_EQ(mStore->GetByPrefix("", k, v), RYX_OK);
    EXPECT_EQ(k, (std::vector<std::string>{"old", kZero, "app", kAppNul, "app-7", "b", kHigh}));
    EXPECT_EQ(v, (std::vector<std::string>{"oldv", "z", "a", std::string("n\0ul", 4), "a7", "b", "h"}));

    std::vector<std::string> pk, pv, onlyK{"x"}, onlyV;
    ASSERT_EQ(mStore->GetByPrefix("app", pk, pv), RYX_OK);
    EXPECT_EQ(pk, (std::vector<std::string>{"app", kAppNul, "app-7"}));
    ASSERT_EQ(mStore->GetKeysByPrefix("app", onlyK), RYX_OK);
    EXPECT_EQ(onlyK, (std::vector<std::string>{"x", "app", kAppNul, "app-7"}));
    ASSERT_EQ(mStore->GetValuesByPrefix("app", onlyV), RYX_OK);
    EXPECT_EQ(onlyV, pv);

    ASSERT_EQ(mStore->DelByPrefix("app-"), RYX_OK);
    std::vector<std::string> left;
    ASSERT_EQ(mStore->GetKeysByPrefix("app", left), RYX_OK);
    EXPECT_EQ(left, (std::vector<std::string>{"app", kAppNul}));

    // The data outlives the store object.
    mStore.Release();
    ASSERT_EQ(KvStore::Create(mStore, mTmp / "db"), RYX_OK);
    std::string value;
    ASSERT_EQ(mStore->Get(kZero, value, true), RYX_OK);
    EXPECT_EQ(value, "z");
}

TEST_F(KvLevelDBTest, GetAndDeleteOfAbsentKeys)
{
    ryx::test::LogCapture capture;
    std::string value = "before";
    EXPECT_EQ(mStore->Get("absent", value, false), RYX_OK);
    EXPECT_EQ(value, "before");
    EXPECT_TRUE(capture.Texts().empty());

    EXPECT_EQ(mStore->Get("absent", value, true), RYX_ERR_KV_OPERATION);
    EXPECT_EQ(value, "before");
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(capture.HasLineEndingWith("] KvLevelDB get error. key: absent"));
    EXPECT_TRUE(capture.HasLineEndingWith("] a not found error occurred."));

    EXPECT_EQ(mStore->DelList({}), RYX_OK);
    EXPECT_EQ(mStore->DelList({"x", "y"}), RYX_OK);
    EXPECT_EQ(mStore->Del("x"), RYX_OK);
    EXPECT_EQ(mStore->Put("k", "v"), RYX_OK);
    EXPECT_EQ(mStore->Del("k"), RYX_OK);
    EXPECT_EQ(mStore->Get("k", value, true), RYX_ERR_KV_OPERATION);
}

TEST_F(KvLevelDBTest, PutListRefusesMismatchedLists)
{
    ryx::test::LogCapture capture;
    EXPECT_EQ(mStore->PutList({}, {}), RYX_OK);
    EXPECT_TRUE(capture.HasLineEndingWith("] Put list to DB Failed.keyList size:0valueList size: 0"));
    struct {
        std::vector<std::string> keys, values;
    } cases[] = {
        {{"a", "b"}, {"1", "2", "3"}},
        {{"a", "b"}, {}},
        {{}, {"1", "2"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mStore->PutList(c.keys, c.values), RYX_ERR_KV_OPERATION);
    }
    EXPECT_TRUE(capture.HasLineEndingWith("] keyList size not equal to valueList size: keyList size:2valueList size: 0"));
    std::vector<std::string> all;
    ASSERT_EQ(mStore->GetKeysByPrefix("", all), RYX_OK);
    EXPECT_TRUE(all.empty());
}

TEST_F(KvLevelDBTest, OpenFailuresLeaveTheHandleEmpty)
{
    ryx::test::LogCapture capture;
    Ref<KvStore> second;
    EXPECT_EQ(KvStore::Create(second, mTmp / "db"), RYX_ERR_KV_OPEN);  // locked by mStore
    EXPECT_EQ(second.Get(), nullptr);
    EXPECT_TRUE(capture.HasLineEndingWith("] KvLevelDB init error."));
    EXPECT_TRUE(capture.HasLineEndingWith("] an io error occurred."));

    // A handle that held a store is emptied by a failed Create, which also
    // closes its old store.
    Ref<KvStore> other;
    ASSERT_EQ(KvStore::Create(other, mTmp / "other"), RYX_OK);
    EXPECT_EQ(KvStore::Create(other, mTmp / "db"), RYX_ERR_KV_OPEN);
    EXPECT_EQ(other.Get(), nullptr);
    EXPECT_EQ(KvStore::Create(other, mTmp / "other"), RYX_OK);
}

TEST_F(KvLevelDBTest, DamagedTableFailsTheScanInsteadOfShorteningIt)
{
    std::mt19937 rng(7);
    std::vector<std::string> keys, values;
    for (int i = 0; i < 1000; i++) {
        char key[16];
        snprintf(key, sizeof(key), "key%04d", i);
        std::string value(150, '\0');
        for (auto &c : value) {
            c = static_cast<char>(rng());
        }
        keys.push_back(key);
        values.push_back(value);
    }
    ASSERT_EQ(mStore->PutList(keys, values), RYX_OK);
    mStore.Release();
    ASSERT_EQ(KvStore::Create(mStore, mTmp / "db"), RYX_OK);  // the log becomes a table
    mStore.Release();

    std::string table;
    for (const auto &entry : std::filesystem::directory_iterator(mTmp / "db")) {
        if (entry.path().extension() == ".ldb") {
            table = entry.path();
        }
    }
    ASSERT_FALSE(table.empty());
    {
        std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
        std::string junk(512, '\xff');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ASSERT_EQ(KvStore::Create(mStore, mTmp / "db"), RYX_OK);

    ryx::test::LogCapture capture;
    std::vector<std::string> k{"keep"}, v{"keepv"};
    EXPECT_EQ(mStore->GetByPrefix("key", k, v), RYX_ERR_KV_OPERATION);
    EXPECT_EQ(k, (std::vector<std::string>{"keep"}));
    EXPECT_EQ(v, (std::vector<std::string>{"keepv"}));
    EXPECT_TRUE(capture.HasLineEndingWith("] KvLevelDB scan error. prefix: key"));
    EXPECT_TRUE(capture.HasLineEndingWith("] corruption occurred."));

    // Deleting by prefix refuses as well: nothing of the undamaged part goes.
    EXPECT_EQ(mStore->DelByPrefix("key"), RYX_ERR_KV_OPERATION);
    std::string value;
    EXPECT_EQ(mStore->Get("key0999", value, true), RYX_OK);
    EXPECT_EQ(value, values[999]);
}

TEST(KvLevelDBProcessTest, NoRegistryRefusesTheOpen)
{
    ryx::test::TempDir tmp;
    auto r = ryx::test::RunProcess({RYX_DAEMON_UTIL_PROBE, "kv-no-registry", tmp / "db"}, {});
    EXPECT_EQ(r.out, "2060605 empty\n");
}

}  // namespace
