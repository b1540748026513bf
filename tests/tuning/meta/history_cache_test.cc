// The metrics table (column widening and padding) and the history cache
// (filing, removal, conversion of the run metrics, concurrent readers).
#include <atomic>
#include <random>
#include <thread>

#include "history_fixture.h"

namespace ryx::tuning::test {
namespace {

// Rows come back in the order they were added, each as wide as CopyColumns.
std::vector<std::vector<std::string>> RowsOf(const MetricsTable &table)
{
    return table.CopyRows();
}

TEST(MetricsTable, WidensColumnsAndPadsRows)
{
    Ref<MetricsTable> table(new MetricsTable());
    // Keys are inserted b then a, yet the columns come out t-a then t-b, because metric columns
    // are sorted after the three base columns.
    ASSERT_EQ(table->AddRecords({MakeMetrics("t", "s1", "D", {{"b", "2"}, {"a", "1"}})}), 0u);
    EXPECT_EQ(table->CopyColumns(),
              (std::vector<std::string>{"datetime", "metricsType", "metricsIdent", "t-a", "t-b"}));
    EXPECT_EQ(RowsOf(*table), (std::vector<std::vector<std::string>>{{"D", "t", "s1", "1", "2"}}));

    // Key c widens the table, and the earlier row is padded with an empty t-c.
    ASSERT_EQ(table->AddRecords({MakeMetrics("t", "s2", "D2", {{"c", "3"}})}), 0u);
    EXPECT_EQ(table->CopyColumns(),
              (std::vector<std::string>{"datetime", "metricsType", "metricsIdent", "t-a", "t-b", "t-c"}));
    EXPECT_EQ(RowsOf(*table),
              (std::vector<std::vector<std::string>>{{"D", "t", "s1", "1", "2", ""}, {"D2", "t", "s2", "", "", "3"}}));

    // No metrics: padded in a filled table; a key holding "-" is found again.
    ASSERT_EQ(table->AddRecords({MakeMetrics("t", "s3", "D3", {}), MakeMetrics("t", "s4", "D4", {{"x-y", "9"}})}), 0u);
    auto rows = RowsOf(*table);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2], (std::vector<std::string>{"D3", "t", "s3", "", "", "", ""}));
    // t-x-y sorts after t-c, so the 9 lands in the last column.
    EXPECT_EQ(rows[3], (std::vector<std::string>{"D4", "t", "s4", "", "", "", "9"}));

    table->Clear();
    // Clear drops the columns as well as the rows.
    EXPECT_TRUE(table->CopyColumns().empty());
    EXPECT_EQ(table->RecordCount(), 0u);
    ASSERT_EQ(table->AddRecords({MakeMetrics("u", "s", "D", {})}), 0u);
    // A record with no metrics in an empty table gives just the base columns.
    EXPECT_EQ(table->CopyColumns(), kMetricsBaseColumns);
    EXPECT_EQ(RowsOf(*table), (std::vector<std::vector<std::string>>{{"D", "u", "s"}}));
}

// Random sequences against a model: every row keeps one value per column,
// each under its own column.
TEST(MetricsTable, RandomSequencesKeepRowsAligned)
{
    // Hyphens in both types and keys produce names such as A-B-x-y, where the name alone does not
    // show where the type ends.
    const std::vector<std::string> types = {"A", "B", "A-B"};
    const std::vector<std::string> keys = {"x", "y", "x-y", "z-1", "a"};
    // A fixed seed makes any failing sequence repeat.
    std::mt19937 random(20261214);
    for (int round = 0; round < 40; ++round) {
        Ref<MetricsTable> table(new MetricsTable());
        std::vector<std::map<std::string, std::string>> model;  // column -> value per row
        // Each round makes one to eight calls of zero to two records each; a call with none must
        // leave every row as it was.
        int calls = 1 + static_cast<int>(random() % 8);
        for (int call = 0; call < calls; ++call) {
            std::vector<Ref<TuningMetrics>> items;
            int count = static_cast<int>(random() % 3);
            for (int i = 0; i < count; ++i) {
                std::string type = types[random() % types.size()];
                Metrics metrics;
                for (const auto &key : keys) {
                    if (random() % 3 == 0) {
                        metrics[key] = std::to_string(random() % 100);
                    }
                }
                // Numbering idents and dates by the row count keeps every row distinguishable.
                std::string ident = "s" + std::to_string(model.size());
                items.push_back(MakeMetrics(type, ident, "D" + std::to_string(model.size()), metrics));
                std::map<std::string, std::string> row = {
                    {"datetime", "D" + std::to_string(model.size())}, {"metricsType", type}, {"metricsIdent", ident}};
                for (const auto &[key, value] : metrics) {
                    row[type + "-" + key] = value;
                }
                model.push_back(row);
            }
            ASSERT_EQ(table->AddRecords(items), 0u);
            auto columns = table->CopyColumns();
            auto rows = RowsOf(*table);
            ASSERT_EQ(rows.size(), model.size());
            for (size_t r = 0; r < rows.size(); ++r) {
                ASSERT_EQ(rows[r].size(), columns.size());
                for (size_t c = 0; c < columns.size(); ++c) {
                    auto want = model[r].find(columns[c]);
                    // A column absent from a row's model must read as empty.
                    EXPECT_EQ(rows[r][c], want == model[r].end() ? "" : want->second)
                        << "round " << round << " row " << r << " column " << columns[c];
                }
            }
        }
    }
}

TEST(MetricsTable, MetricsToStringDescribesRecord)
{
    auto record = MakeMetrics("t", "s1", "D", {{"k", "v"}});
    std::string text = MetricsToString(*record);
    // MakeMetrics supplies field f, appId a and queryIdent q here, and the expected text fixes the
    // exact output.
    EXPECT_EQ(text, " field: f appId: a queryIdent: q metricsType: t metricsIdent: s1 datetime: D\" k: \"v");
}

std::vector<std::string> TypesOf(const std::vector<Ref<TuningMetrics>> &records)
{
    std::vector<std::string> types;
    for (const auto &record : records) {
        types.push_back(record->mMetricsInfo.metricsType);
    }
    return types;
}

TEST(HistoryCache, FilesSortedRecordsUnderFirstQueryIdent)
{
    auto cache = MakeCache();
    std::vector<Ref<TuningMetrics>> records = {MakeMetrics("b", "s", "", {}, "q1"), MakeMetrics("a", "s", "", {}, "q2"),
                                               MakeMetrics("c", "s", "", {}, "q3")};
    ASSERT_EQ(cache->AddQueryHistory(records), 0u);
    // AddQueryHistory sorts the caller's vector in place by metricsType, in descending order.
    EXPECT_EQ(TypesOf(records), (std::vector<std::string>{"c", "b", "a"}));
    // The three records carry three queryIdents, yet they land in one entry, found under q1.
    ASSERT_EQ(cache->mQueryCaches.size(), 1u);
    auto history = cache->GetQueryHistory("q1");
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(TypesOf(history->CopyList("s")), (std::vector<std::string>{"c", "b", "a"}));

    // The same records again double the list (filed now under the first
    // record after sorting); an empty vector changes nothing.
    std::vector<Ref<TuningMetrics>> again = {records[1], records[0], records[2]};
    ASSERT_EQ(cache->AddQueryHistory(again), 0u);
    // Adding the same three objects again does not merge them: 3 + 3 = 6.
    EXPECT_EQ(history->CopyList("s").size(), 6u);
    std::vector<Ref<TuningMetrics>> none;
    EXPECT_EQ(cache->AddQueryHistory(none), 0u);
    EXPECT_EQ(cache->mQueryCaches.size(), 1u);

    std::vector<Ref<TuningMetrics>> unnamed = {MakeMetrics("t", "", "", {}, "q9")};
    ASSERT_EQ(cache->AddQueryHistory(unnamed), 0u);
    // An empty metricsIdent is kept as a list key of its own.
    EXPECT_EQ(cache->GetQueryHistory("q9")->CopyList("").size(), 1u);

    // A reader that took the history before its removal keeps the lists.
    cache->RemoveQueryHistory("q1");
    EXPECT_EQ(cache->GetQueryHistory("q1"), nullptr);
    // history is a Ref taken before the removal, so its lists stay readable after the entry leaves
    // the cache.
    EXPECT_EQ(history->CopyList("s").size(), 6u);
}

TEST(HistoryCache, ConvertWithoutRunMetricsWarns)
{
    ryx::test::LogCapture log;
    auto cache = MakeCache();
    bool empty = false;
    // empty is set to true because there were no run metrics, and the table gets no record.
    EXPECT_EQ(cache->ConvertRuntimeMetricsToTable("f_a_q", empty), 0u);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(
        log.HasLineEndingWith("Empty runtime metrics of f_a_q skipped to convert to table record and write file"));
    EXPECT_EQ(cache->mTableCache->RecordCount(), 0u);
}

TEST(HistoryCache, ReaderCopiesWhileWriterAdds)
{
    auto cache = MakeCache();
    std::vector<Ref<TuningMetrics>> first = {MakeMetrics("t", "s", "", {}, "q")};
    ASSERT_EQ(cache->AddQueryHistory(first), 0u);
    auto history = cache->GetQueryHistory("q");
    std::atomic<bool> done{false};
    size_t lastSeen = 0;
    std::thread reader([&] {
        while (!done.load()) {
            auto list = history->CopyList("s");
            // Lists only grow while the writer adds, so each copy is at least as long as the one
            // before it.
            EXPECT_GE(list.size(), lastSeen);
            lastSeen = list.size();
            for (const auto &record : list) {
                ASSERT_NE(record, nullptr);
            }
        }
    });
    for (int i = 0; i < 1000; ++i) {
        std::vector<Ref<TuningMetrics>> batch;
        for (int j = 0; j < 100; ++j) {
            batch.push_back(MakeMetrics("t", "s", "", {}, "q"));
        }
        ASSERT_EQ(cache->AddQueryHistory(batch), 0u);
    }
    done = true;
    reader.join();
    // One record from before plus 1000 batches of 100 gives 100001.
    EXPECT_EQ(history->CopyList("s").size(), 100001u);
}

}  // namespace
}  // namespace ryx::tuning::test
