// Key-value history over real LevelDB stores: round trips, the shared store
// of one path, identifications apart, broken entries and the load limit,
// which keeps the newest entries.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "common/kv_store/kv_store.h"
#include "support/fresh_process.h"
#include "tuning/meta/history/kv_persist_handler.h"
#include "history_fixture.h"

namespace ryx::tuning::test {
namespace {

namespace fs = std::filesystem;
using Kv = Ident<KvPersistHandler>;

// The stored value of a record as the handler writes it.
std::string ValueOf(const Ref<TuningMetrics> &record)
{
    // The value is the serialized bytes, then '_' and their decimal length. For 37 bytes that
    // gives bytes + "_37".
    EXPECT_EQ(record->Serialize(), 0u);
    std::string bytes(reinterpret_cast<const char *>(record->SerializedData()), record->SerializedDataSize());
    return bytes + "_" + std::to_string(bytes.size());
}

TEST(KvPersistHandler, RoundTripAndSharedStore)
{
    SetUpHistoryHome();
    ryx::test::LogCapture log;
    {
        Kv writer({"f", "a", "rt"});
        Kv reader({"f", "b", "rt"});  // same path: both share one store
        ASSERT_EQ(writer.Load(), 0u);
        // The handler reports through loaded whether the store held history for this query.
        EXPECT_EQ(writer.loaded["existHistory"], "false");
        std::vector<Ref<TuningMetrics>> saved = {MakeMetrics("A", "s1", "T1", {{"x", "1"}}, "rt"),
                                                 MakeMetrics("B", "s2", "T2", {{"y", "2"}}, "rt")};
        writer.Report(saved);
        ASSERT_EQ(writer.Save(), 0u);
        EXPECT_TRUE(log.HasLineEndingWith("Success to save history record of key: f_a_rt"));

        // The reader differs only in appId yet finds the writer's two records, so loading matches
        // field and query, not app.
        ASSERT_EQ(reader.Load(), 0u);
        EXPECT_EQ(reader.loaded["existHistory"], "true");
        EXPECT_TRUE(log.HasLineEndingWith("Application : f_b_rt Found 2 history "));
        for (const auto &want : saved) {
            auto list = reader.cache->GetQueryHistory("rt")->CopyList(want->mMetricsInfo.metricsIdent);
            ASSERT_EQ(list.size(), 1u);
            auto expected = want->mMetricsInfo;
            // Datetime is not restored on load, so the loaded record is compared with an empty
            // datetime.
            expected.datetime.clear();
            const auto &got = list[0]->mMetricsInfo;
            EXPECT_EQ(got.field, expected.field);
            EXPECT_EQ(got.appId, expected.appId);
            EXPECT_EQ(got.queryIdent, expected.queryIdent);
            EXPECT_EQ(got.datetime, "");
            EXPECT_EQ(got.metricsType, expected.metricsType);
            EXPECT_EQ(got.metrics, expected.metrics);
        }

        // A save with nothing reported still succeeds and logs success.
        Kv idle({"f", "a", "idle"});
        ASSERT_EQ(idle.Load(), 0u);
        EXPECT_EQ(idle.Save(), 0u);
        EXPECT_TRUE(log.HasLineEndingWith("Success to save history record of key: f_a_idle"));
    }
    // Both handlers gone: the store is closed, so the path opens again.
    Ref<common::KvStore> store;
    EXPECT_EQ(common::KvStore::Create(store, SetUpHistoryHome().root), 0u);
}

TEST(KvPersistHandler, IdentificationsAndSecondsStayApart)
{
    SetUpHistoryHome();
    // "q10" and "q1_x" both begin with "q1", so they test that q1's load and clear do not reach
    // queries sharing its prefix.
    for (const char *query : {"q10", "q1_x"}) {
        Kv other({"f", "a", query});
        ASSERT_EQ(other.Load(), 0u);
        other.Report({MakeMetrics("A", "s", "T", {{"k", query}}, query)});
        ASSERT_EQ(other.Save(), 0u);
    }
    Kv q1({"f", "a", "q1"});
    ASSERT_EQ(q1.Load(), 0u);
    // Three reports of one series within one second.
    q1.Report({MakeMetrics("A", "s", "T", {{"n", "1"}}, "q1"), MakeMetrics("A", "s", "T", {{"n", "2"}}, "q1"),
               MakeMetrics("A", "s", "T", {{"n", "3"}}, "q1")});
    ASSERT_EQ(q1.Save(), 0u);

    Kv back({"f", "b", "q1"});
    ASSERT_EQ(back.Load(), 0u);
    auto all = back.Loaded();
    // All three same-second records of one series load back, so their stored entries did not
    // overwrite each other.
    ASSERT_EQ(all.size(), 3u);
    for (const auto &record : all) {
        EXPECT_EQ(record->mMetricsInfo.queryIdent, "q1");
    }

    // Clearing q1 removes its entries only. A fresh handler finds none for q1, and each prefixed
    // query still has one.
    ASSERT_EQ(q1.handler->ClearPersistHistoryRecords(q1.info), 0u);
    Kv cleared({"f", "c", "q1"});
    ASSERT_EQ(cleared.Load(), 0u);
    EXPECT_TRUE(cleared.Loaded().empty());
    for (const char *query : {"q10", "q1_x"}) {
        Kv other({"f", "z", query});
        ASSERT_EQ(other.Load(), 0u);
        EXPECT_EQ(other.Loaded().size(), 1u) << query;
    }
}

// Writes raw entries by opening the store at the root directly. This needs no handler to hold that
// store open at the time.
void PutEntries(const std::vector<std::pair<std::string, std::string>> &entries)
{
    Ref<common::KvStore> store;
    ASSERT_EQ(common::KvStore::Create(store, SetUpHistoryHome().root), 0u);
    for (const auto &[key, value] : entries) {
        ASSERT_EQ(store->Put(key, value), 0u);
    }
}

TEST(KvPersistHandler, BrokenEntriesAreSkipped)
{
    SetUpHistoryHome();
    std::string value = ValueOf(MakeMetrics("A", "s", "", {{"x", "1"}}, "broken"));
    std::string bytes = value.substr(0, value.rfind('_'));
    // "a" has no separator. "b" has a non-numeric length. "c" claims 100 bytes more than it holds.
    // Only "d" is whole.
    PutEntries({{"Record_broken_a", "noseparator"},
                {"Record_broken_b", bytes + "_x12"},
                {"Record_broken_c", bytes + "_" + std::to_string(bytes.size() + 100)},
                {"Record_broken_d", value}});
    ryx::test::LogCapture log;
    Kv run({"f", "a", "broken"});
    ASSERT_EQ(run.Load(), 0u);
    EXPECT_EQ(run.Loaded().size(), 1u);
    // "a" and "c" are skipped as broken. "b" gets past that check and fails in deserialize, which
    // logs its length text x12.
    EXPECT_EQ(CountLines(log, "History of Record_broken_a is broken, skip the history"), 1u);
    EXPECT_EQ(CountLines(log, "History of Record_broken_c is broken, skip the history"), 1u);
    EXPECT_EQ(CountLines(log, "Deserialize metrics record fail. data: "), 1u);
    EXPECT_TRUE(log.HasLineEndingWith(", length: x12"));
}

// The kept 10000 are the newest by datetime, not the first keys: series
// "s1" sorts first but holds the newer half.
TEST(KvPersistHandler, LoadKeepsTheNewestTenThousand)
{
    SetUpHistoryHome();
    std::vector<std::pair<std::string, std::string>> entries;
    // i below 6000 goes to series "s2", the rest to "s1". The key's time part is i padded to ten
    // digits, so time order is i order. Keys sort s1 first, so keeping the first 10000 keys would
    // keep s2's i 0 to 3999 instead.
    for (int i = 0; i < 12000; ++i) {
        const char *series = i < 6000 ? "s2" : "s1";
        char key[64];
        std::snprintf(key, sizeof(key), "Record_many_%s_2026%010d_f_a_0", series, i);
        entries.emplace_back(key, ValueOf(MakeMetrics("A", series, "", {{"i", std::to_string(i)}}, "many")));
    }
    PutEntries(entries);
    ryx::test::LogCapture log;
    Kv run({"f", "a", "many"});
    ASSERT_EQ(run.Load(), 0u);
    EXPECT_EQ(run.Loaded().size(), 10000u);
    EXPECT_TRUE(log.HasLineEndingWith("Application : f_a_many Found 12000 history "));
    auto history = run.cache->GetQueryHistory("many");
    ASSERT_NE(history, nullptr);
    // Returns count, smallest and largest i kept for the series, or (0, -1, -1) when none.
    auto span = [&](const std::string &series) {
        std::set<int> kept;
        for (const auto &record : history->CopyList(series)) {
            kept.insert(std::stoi(record->mMetricsInfo.metrics.at("i")));
        }
        return kept.empty() ? std::make_tuple(size_t{0}, -1, -1)
                            : std::make_tuple(kept.size(), *kept.begin(), *kept.rbegin());
    };
    EXPECT_EQ(span("s1"), std::make_tuple(size_t{6000}, 6000, 11999));
    // All 12000 are found and the oldest 2000 (i 0 to 1999) are dropped: s1 keeps i 6000 to 11999
    // and s2 keeps i 2000 to 5999.
    EXPECT_EQ(span("s2"), std::make_tuple(size_t{4000}, 2000, 5999));
}

TEST(KvPersistHandler, SaveBeforeLoad)
{
    SetUpHistoryHome();
    ryx::test::LogCapture log;
    KvPersistHandler handler;
    ASSERT_EQ(handler.Initialize(), 0u);
    // Save needs the cache that only LoadHistoryRecords supplies, so saving first fails with
    // 2000057.
    EXPECT_EQ(handler.SaveHistoryRecords({"f", "a", "q"}), 2000057u);
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value mHistoryCache"));
}

TEST(KvPersistHandler, StorePathChecks)
{
    // Each check runs in its own process because the history home is set once per process.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        // A leading slash plus 4095 characters makes a 4096-character path, which Initialize
        // refuses with 1.
        SetUpHistoryHome("ryx.tuning.history.persist.path = /" + std::string(4095, 'a') + "\n");
        ryx::test::LogCapture log;
        KvPersistHandler handler;
        std::string why;
        ryx::test::Want(why, "result", handler.Initialize(), 1u);
        ryx::test::Want(why, "line", log.HasLineEndingWith("Failed to execute FileUtil::IsPathValid(mLeveldbPath)"),
                        true);
        return why;
    });
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        // A missing nested path is created by Initialize with mode 0700.
        const auto &home = SetUpHistoryHome("ryx.tuning.history.persist.path = ${RYX_HOME}/kv/new\n");
        KvPersistHandler handler;
        std::string why;
        ryx::test::Want(why, "result", handler.Initialize(), 0u);
        struct stat st {};
        ryx::test::Want(why, "stat", stat((home.home + "/kv/new").c_str(), &st), 0);
        ryx::test::Want(why, "mode", st.st_mode & 0777, 0700u);
        return why;
    });
}

}  // namespace
}  // namespace ryx::tuning::test
