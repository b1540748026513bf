/*
 * Tests the LevelDB-backed KvStore, which KvStore::Create opens at a directory after the default
 * registry has been loaded. The tests cover bytewise key order for binary keys, prefix reads that
 * append to their output vectors, absent keys, mismatched put lists, and opens that fail and leave
 * the handle empty. Other tests damage the files on disk, and every read must then either return
 * the stored value or fail with RYX_ERR_KV_OPERATION, never answer short. Release closes the store
 * before its files are edited or reopened, and FlipBytes and NewestFile are the helpers that find
 * and damage those files.
 */
#include "common/kv_store/kv_level_db.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/damaged_table.h"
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
        // The registry is loaded before Create; a process without one is refused, as the last test
        // shows.
        ASSERT_TRUE(ryx::test::LoadDefaultRegistry(mTmp));
        ASSERT_EQ(KvStore::Create(mStore, mTmp / "db"), RYX_OK);
    }

    // Declared before mStore, so members are destroyed in reverse order: the store closes before
    // its temporary directory is removed.
    ryx::test::TempDir mTmp;
    Ref<KvStore> mStore;
};

// Explicit lengths keep the embedded NUL bytes, which would otherwise end the string at the first
// zero.
const std::string kZero("\x00key", 4);
const std::string kHigh("\xff\xfe", 2);
const std::string kAppNul("app\0x", 5);

TEST_F(KvLevelDBTest, BinaryKeysScanInBytewiseOrder)
{
    // The keys are inserted out of order, so any sorted result comes from the store and not from
    // the insertion order.
    std::vector<std::string> keys{kHigh, "app", "app-7", kAppNul, kZero, "b"};
    std::vector<std::string> values{"h", "a", "a7", std::string("n\0ul", 4), "z", "b"};
    ASSERT_EQ(mStore->PutList(keys, values), RYX_OK);

    // The vectors start non-empty to show that GetByPrefix appends after the old entries rather
    // than replacing them.
    std::vector<std::string> k{"old"}, v{"oldv"};
    ASSERT_EQ(mStore->GetByPrefix("", k, v), RYX_OK);
    // Byte order: 0x00 sorts first, and "app\0x" falls between "app" and "app-7" because 0x00 is
    // less than '-'; 0xff sorts after all ASCII.
    EXPECT_EQ(k, (std::vector<std::string>{"old", kZero, "app", kAppNul, "app-7", "b", kHigh}));
    EXPECT_EQ(v, (std::vector<std::string>{"oldv", "z", "a", std::string("n\0ul", 4), "a7", "b", "h"}));

    std::vector<std::string> pk, pv, onlyK{"x"}, onlyV;
    ASSERT_EQ(mStore->GetByPrefix("app", pk, pv), RYX_OK);
    EXPECT_EQ(pk, (std::vector<std::string>{"app", kAppNul, "app-7"}));
    ASSERT_EQ(mStore->GetKeysByPrefix("app", onlyK), RYX_OK);
    // The keys-only scan also appends after its preset "x", and the values-only scan returns the
    // same values as the combined scan.
    EXPECT_EQ(onlyK, (std::vector<std::string>{"x", "app", kAppNul, "app-7"}));
    ASSERT_EQ(mStore->GetValuesByPrefix("app", onlyV), RYX_OK);
    EXPECT_EQ(onlyV, pv);

    // Only "app-7" starts with "app-", so "app" and the NUL key must stay.
    ASSERT_EQ(mStore->DelByPrefix("app-"), RYX_OK);
    std::vector<std::string> left;
    ASSERT_EQ(mStore->GetKeysByPrefix("app", left), RYX_OK);
    EXPECT_EQ(left, (std::vector<std::string>{"app", kAppNul}));

    // The data outlives the store object.
    mStore.Release();
    // The same directory is reopened after Release, so the lock held by the old store has been
    // given up.
    ASSERT_EQ(KvStore::Create(mStore, mTmp / "db"), RYX_OK);
    std::string value;
    ASSERT_EQ(mStore->Get(kZero, value, true), RYX_OK);
    EXPECT_EQ(value, "z");
}

TEST_F(KvLevelDBTest, GetAndDeleteOfAbsentKeys)
{
    ryx::test::LogCapture capture;
    std::string value = "before";
    // With false, a missing key returns RYX_OK, leaves the value alone and logs nothing; with
    // true, it is an error that logs two lines.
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
    // Deleting keys that are absent, or an empty list, is not an error.
    EXPECT_EQ(mStore->DelList({"x", "y"}), RYX_OK);
    EXPECT_EQ(mStore->Del("x"), RYX_OK);
    EXPECT_EQ(mStore->Put("k", "v"), RYX_OK);
    EXPECT_EQ(mStore->Del("k"), RYX_OK);
    EXPECT_EQ(mStore->Get("k", value, true), RYX_ERR_KV_OPERATION);
}

TEST_F(KvLevelDBTest, PutListRefusesMismatchedLists)
{
    ryx::test::LogCapture capture;
    // Empty lists return RYX_OK, yet the call still logs the line checked next.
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
        // Each mismatched pair is refused, and the empty key listing that follows shows that not
        // even the first keys of the two-against-three case were written.
        EXPECT_EQ(mStore->PutList(c.keys, c.values), RYX_ERR_KV_OPERATION);
    }
    EXPECT_TRUE(
        capture.HasLineEndingWith("] keyList size not equal to valueList size: keyList size:2valueList size: 0"));
    std::vector<std::string> all;
    ASSERT_EQ(mStore->GetKeysByPrefix("", all), RYX_OK);
    EXPECT_TRUE(all.empty());
}

TEST_F(KvLevelDBTest, OpenFailuresLeaveTheHandleEmpty)
{
    ryx::test::LogCapture capture;
    Ref<KvStore> second;
    EXPECT_EQ(KvStore::Create(second, mTmp / "db"), RYX_ERR_KV_OPEN);  // locked by mStore
    // A failed Create leaves the handle null and does not return a half-opened store.
    EXPECT_EQ(second.Get(), nullptr);
    EXPECT_TRUE(capture.HasLineEndingWith("] KvLevelDB init error."));
    EXPECT_TRUE(capture.HasLineEndingWith("] an io error occurred."));

    // A handle that held a store is emptied by a failed Create, which also
    // closes its old store.
    Ref<KvStore> other;
    ASSERT_EQ(KvStore::Create(other, mTmp / "other"), RYX_OK);
    EXPECT_EQ(KvStore::Create(other, mTmp / "db"), RYX_ERR_KV_OPEN);
    EXPECT_EQ(other.Get(), nullptr);
    // Reopening "other" works only because the failed Create closed the store it held and freed
    // its lock.
    EXPECT_EQ(KvStore::Create(other, mTmp / "other"), RYX_OK);
}

TEST_F(KvLevelDBTest, DamagedTableFailsTheScanInsteadOfShorteningIt)
{
    std::mt19937 rng(7);
    std::vector<std::string> keys, values;
    for (int i = 0; i < 1000; i++) {
        char key[16];
        snprintf(key, sizeof(key), "key%04d", i);
        // Random values make the table large, so the damage lands inside data that the scan must
        // read.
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
    // Released again so that no open store holds the files while they are damaged.
    mStore.Release();

    ASSERT_TRUE(ryx::test::DamageStoreTable(mTmp / "db"));
    ASSERT_EQ(KvStore::Create(mStore, mTmp / "db"), RYX_OK);

    ryx::test::LogCapture capture;
    std::vector<std::string> k{"keep"}, v{"keepv"};
    EXPECT_EQ(mStore->GetByPrefix("key", k, v), RYX_ERR_KV_OPERATION);
    // A failed scan leaves both vectors as they were, with no partial results appended.
    EXPECT_EQ(k, (std::vector<std::string>{"keep"}));
    EXPECT_EQ(v, (std::vector<std::string>{"keepv"}));
    EXPECT_TRUE(capture.HasLineEndingWith("] KvLevelDB scan error. prefix: key"));
    EXPECT_TRUE(capture.HasLineEndingWith("] corruption occurred."));

    // Deleting by prefix refuses as well: nothing of the undamaged part goes.
    EXPECT_EQ(mStore->DelByPrefix("key"), RYX_ERR_KV_OPERATION);
    std::string value;
    EXPECT_EQ(mStore->Get("key0999", value, true), RYX_OK);
    // Key "key0999" still reads its exact value, so the refused delete removed nothing.
    EXPECT_EQ(value, values[999]);
}

// Whether some line holds the text.
bool HasLineWith(ryx::test::LogCapture &capture, const std::string &text)
{
    auto texts = capture.Texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string &t) { return t.find(text) != t.npos; });
}

// The newest file of the store with the extension.
std::string NewestFile(const std::string &dir, const std::string &extension)
{
    std::string newest;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == extension && entry.path().string() > newest) {
            newest = entry.path();
        }
    }
    return newest;
}

// XOR with 0x5a changes every byte it touches, for example 0x00 becomes 0x5a, so each offset is
// really damaged.
void FlipBytes(const std::string &file, const std::vector<std::streamoff> &offsets)
{
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    for (std::streamoff at : offsets) {
        char c = 0;
        f.seekg(at);
        f.get(c);
        f.seekp(at);
        f.put(static_cast<char>(c ^ 0x5a));
    }
}

// Bytes flipped inside data blocks: every read either gives the stored value
// or fails with the store's failure word and a line naming the store. The
// scan fails as a whole instead of answering short.
TEST_F(KvLevelDBTest, FlippedTableBytesNeverReadBackAsAnswers)
{
    std::mt19937 rng(11);
    std::vector<std::string> keys, values;
    // 3000 keys fill enough data blocks that some reads hit damage and others do not.
    for (int i = 0; i < 3000; i++) {
        char key[16];
        snprintf(key, sizeof(key), "key%05d", i);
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
    std::string table = NewestFile(mTmp / "db", ".ldb");
    ASSERT_FALSE(table.empty());
    auto size = static_cast<std::streamoff>(std::filesystem::file_size(table));
    std::vector<std::streamoff> offsets;
    for (int i = 1; i <= 8; i++) {
        // The offsets run from 1/16 to 8/16 of the file; for a file of 480000 bytes they are
        // 30000, 60000 and so on up to 240000.
        offsets.push_back(size * i / 16);  // inside the data blocks, which fill most of the file
    }
    FlipBytes(table, offsets);
    ASSERT_EQ(KvStore::Create(mStore, mTmp / "db"), RYX_OK);

    ryx::test::LogCapture capture;
    std::vector<std::string> k, v;
    EXPECT_EQ(mStore->GetByPrefix("key", k, v), RYX_ERR_KV_OPERATION);
    // The scan fails as a whole and returns no keys at all.
    EXPECT_TRUE(k.empty());
    EXPECT_TRUE(HasLineWith(capture, "] KvLevelDB store " + mTmp / "db" + " failed: Corruption"));

    int failed = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        std::string value;
        RyxResult ret = mStore->Get(keys[i], value, true);
        if (ret == RYX_OK) {
            // A read that succeeds must return the exact stored bytes, never a damaged value.
            ASSERT_EQ(value, values[i]) << keys[i];
        } else {
            ASSERT_EQ(ret, RYX_ERR_KV_OPERATION);
            failed++;
        }
    }
    // At least one read fails and at least one succeeds, so the damage is detected but stays
    // local.
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, 3000);
    EXPECT_TRUE(capture.HasLineEndingWith("] corruption occurred."));
}

// One flipped byte in the write-ahead log: the store refuses to open, naming
// its path, rather than opening without acknowledged batches.
TEST_F(KvLevelDBTest, DamagedLogFailsTheOpenInsteadOfDroppingBatches)
{
    // 200 batches of 10 keys; the store is released without reopening, so the data stays in the
    // log and is never turned into a table.
    for (int batch = 0; batch < 200; batch++) {
        std::vector<std::string> keys, values;
        for (int i = 0; i < 10; i++) {
            keys.push_back("b" + std::to_string(batch) + "-" + std::to_string(i));
            values.push_back(std::string(100, static_cast<char>('a' + i)));
        }
        ASSERT_EQ(mStore->PutList(keys, values), RYX_OK);
    }
    mStore.Release();
    std::string log = NewestFile(mTmp / "db", ".log");
    ASSERT_FALSE(log.empty());
    // A single byte flipped in the middle of the log.
    FlipBytes(log, {static_cast<std::streamoff>(std::filesystem::file_size(log) / 2)});

    ryx::test::LogCapture capture;
    EXPECT_EQ(KvStore::Create(mStore, mTmp / "db"), RYX_ERR_KV_OPEN);
    // The handle stays null after the refused open.
    EXPECT_EQ(mStore.Get(), nullptr);
    EXPECT_TRUE(capture.HasLineEndingWith("] KvLevelDB init error."));
    EXPECT_TRUE(capture.HasLineEndingWith("] corruption occurred."));
    EXPECT_TRUE(HasLineWith(capture, "] KvLevelDB store " + mTmp / "db" + " failed: Corruption"));
    // Still refused on the next try: nothing was repaired behind the operator's back.
    EXPECT_EQ(KvStore::Create(mStore, mTmp / "db"), RYX_ERR_KV_OPEN);
}

TEST(KvLevelDBProcessTest, NoRegistryRefusesTheOpen)
{
    ryx::test::TempDir tmp;
    // Runs in its own process, where no registry is loaded, and compares the exact line the probe
    // prints.
    auto r = ryx::test::RunProcess({RYX_DAEMON_UTIL_PROBE, "kv-no-registry", tmp / "db"}, {});
    EXPECT_EQ(r.out, "2060605 empty\n");
}

}  // namespace
