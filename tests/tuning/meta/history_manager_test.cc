// History and inference managers in process, over the CSV handler on
// temporary directories: the factory, the four treatments, recording,
// a failed save kept for a retry, and inference answers.
#include <filesystem>

#include "support/fresh_process.h"
#include "tuning/meta/history/history_manager.h"
#include "tuning/meta/inference/inference_manager.h"
#include "history_fixture.h"

namespace ryx::tuning::test {
namespace {

namespace fs = std::filesystem;

// Header for the seeded CSV files: datetime, metricsType and metricsIdent, then one column per
// metric named type-key. Each file here holds one header line plus one line per data row, so n
// rows give n + 1 newlines.
const std::string kShuffleHeader = "datetime,metricsType,metricsIdent,shuffle-dataSize,shuffle-upstreamDataSize\n";

// The factory is a process-wide instance, so each key names one manager for the whole test binary.
// If creation fails, the result stays null and the failure is reported with the key, and the test
// goes on.
Ref<HistoryManager> NewManager(const std::string &key, const std::string &type = "local",
                               const std::vector<std::string> &nodes = {})
{
    auto factory = HistoryManagerFactory::GetInstance();
    Ref<HistoryManager> manager;
    EXPECT_EQ(factory->GetOrCreateHistoryManager(key, nodes, type, manager), 0u) << key;
    return manager;
}

// Looks up the key with find so an absent key is not inserted into the map. An absent list and an
// emptied list both count 0. The lock is the same recursive mutex the fixture's Report takes.
size_t RunMetricsOf(const Ref<HistoryManager> &manager, const std::string &key)
{
    std::lock_guard<std::recursive_mutex> guard(manager->mHistoryCache->mRuntimeMetricsMutex);
    auto found = manager->mHistoryCache->mRuntimeMetrics.find(key);
    return found == manager->mHistoryCache->mRuntimeMetrics.end() ? 0 : found->second.size();
}

TEST(HistoryManagerFactory, CreatesOncePerKey)
{
    // Keys here start with "fac_a_" so they cannot meet managers made by the other tests in this
    // process.
    SetUpHistoryHome();
    ryx::test::LogCapture log;
    auto factory = HistoryManagerFactory::GetInstance();
    auto first = NewManager("fac_a_q");
    EXPECT_EQ(first->mExecutorService, nullptr);
    Ref<HistoryManager> again;
    // Same key with different nodes and another type still returns the first manager: the key
    // alone picks the entry.
    ASSERT_EQ(factory->GetOrCreateHistoryManager("fac_a_q", {"127.0.0.9"}, "kv", again), 0u);
    EXPECT_EQ(again.Get(), first.Get());

    Ref<HistoryManager> json;
    // The "json" type yields no persist handler, and a failed creation is left out of the
    // factory's map.
    EXPECT_EQ(factory->GetOrCreateHistoryManager("fac_a_json", {}, "json", json), 2000057u);
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value mPersistHandler"));
    EXPECT_EQ(factory->mHistoryManagers.count("fac_a_json"), 0u);

    // With 101 nodes for the "local" type no executor service is made, and again nothing is
    // registered under the key.
    std::vector<std::string> many(101, "127.0.0.2");
    Ref<HistoryManager> crowded;
    EXPECT_EQ(factory->GetOrCreateHistoryManager("fac_a_many", many, "local", crowded), 2000057u);
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value mExecutorService"));
    EXPECT_EQ(factory->mHistoryManagers.count("fac_a_many"), 0u);
}

TEST(HistoryManager, TreatmentsLoadAndPersist)
{
    const auto &home = SetUpHistoryHome();
    struct Case {
        int32_t treatment;
        StringMap reply;   // after LoadHistory
        bool loaded;       // history in the cache after LoadHistory
        size_t rowsAfter;  // data rows in q_1.csv after PersistHistory
    };
    // Treatments 0 and 1 report existing history and end with the seeded row plus the new one.
    // Treatment 2 reports history but leaves one row. Treatment 3 loads nothing, replies with an
    // empty map and also ends with one row.
    const std::vector<Case> cases = {
        {0, {{"existHistory", "true"}}, true, 2},
        {1, {{"existHistory", "true"}}, true, 2},
        {2, {{"existHistory", "true"}}, true, 1},
        {3, {}, false, 1},
    };
    for (const auto &c : cases) {
        // A separate field per treatment gives a separate directory, file and key, so NewManager
        // returns a fresh manager each time.
        std::string field = "treat" + std::to_string(c.treatment);
        fs::create_directory(home.root + "/" + field);
        std::string file = home.root + "/" + field + "/q_1.csv";
        WriteText(file, kShuffleHeader + "T0,shuffle,s,1,2\n");
        TuningCommonInfo info{field, "a", "q"};
        auto manager = NewManager(info.BuildKey());
        // The strategy is set before LoadHistory because both LoadHistory and PersistHistory act
        // on it.
        manager->mHistoryStrategy = c.treatment;
        Ref<RegisterResult> reply(new RegisterResult());
        ASSERT_EQ(manager->LoadHistory(info, reply), 0u) << c.treatment;
        EXPECT_EQ(reply->mResult, c.reply) << c.treatment;
        EXPECT_EQ(manager->GetMetricsHistoryCache(info) != nullptr, c.loaded) << c.treatment;

        // Field, app and query match info so the record is filed under info.BuildKey(). The empty
        // datetime is stamped by RecordMetrics, as the arrival-order test shows.
        ASSERT_EQ(manager->RecordMetrics(
                      MakeMetrics("shuffle", "s", "", {{"dataSize", "3"}, {"upstreamDataSize", "4"}}, "q", field, "a")),
                  0u);
        ASSERT_EQ(manager->PersistHistory(info), 0u) << c.treatment;
        // A successful persist empties the run metrics of the key.
        EXPECT_EQ(RunMetricsOf(manager, info.BuildKey()), 0u) << c.treatment;
        std::string text = ReadText(file);
        EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.rowsAfter + 1) << c.treatment;
        // Only treatment 1 drops the loaded history from the cache after persisting.
        if (c.treatment == 1) {
            EXPECT_EQ(manager->GetMetricsHistoryCache(info), nullptr);
        }
    }

    // An unknown treatment fails both steps and keeps the run metrics.
    TuningCommonInfo info{"treat5", "a", "q"};
    auto manager = NewManager(info.BuildKey());
    manager->mHistoryStrategy = 5;
    Ref<RegisterResult> reply(new RegisterResult());
    EXPECT_EQ(manager->LoadHistory(info, reply), 1u);
    ASSERT_EQ(manager->RecordMetrics(MakeMetrics("shuffle", "s", "", {{"dataSize", "3"}}, "q", "treat5", "a")), 0u);
    EXPECT_EQ(manager->PersistHistory(info), 1u);
    EXPECT_EQ(RunMetricsOf(manager, info.BuildKey()), 1u);
}

TEST(HistoryManager, RecordsInArrivalOrderWithLocalTime)
{
    SetUpHistoryHome();
    ryx::test::LogCapture log;
    TuningCommonInfo info{"rec", "a", "q"};
    auto manager = NewManager(info.BuildKey());
    // A comma in a value is refused with 1 and a log line, and nothing is stored.
    EXPECT_EQ(manager->RecordMetrics(MakeMetrics("t", "s", "", {{"k", "1,5"}}, "q", "rec", "a")), 1u);
    EXPECT_TRUE(log.HasLineEndingWith("Please do not use ',' in data value, found in: \"1,5\""));
    EXPECT_EQ(RunMetricsOf(manager, info.BuildKey()), 0u);

    // Local time as 14 digits (4 + 2 * 5), so plain string comparison orders the stamps.
    // Bracketing the calls with before and after bounds the stamp RecordMetrics wrote.
    auto stamp = [] {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[32];
        std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local);
        return std::string(text);
    };
    std::string before = stamp();
    ASSERT_EQ(manager->RecordMetrics(MakeMetrics("t", "first", "", {{"k", "1"}}, "q", "rec", "a")), 0u);
    ASSERT_EQ(manager->RecordMetrics(MakeMetrics("t", "second", "", {{"k", "2"}}, "q", "rec", "a")), 0u);
    std::string after = stamp();
    std::lock_guard<std::recursive_mutex> guard(manager->mHistoryCache->mRuntimeMetricsMutex);
    const auto &list = manager->mHistoryCache->mRuntimeMetrics[info.BuildKey()];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->mMetricsInfo.metricsIdent, "first");
    EXPECT_EQ(list[1]->mMetricsInfo.metricsIdent, "second");
    const std::string &datetime = list[0]->mMetricsInfo.datetime;
    EXPECT_EQ(datetime.size(), 14u);
    EXPECT_LE(before, datetime);
    EXPECT_LE(datetime, after);
}

TEST(HistoryManager, FailedSaveKeepsRunMetrics)
{
    // Runs in its own process because it moves the shared history root away. The lambda returns
    // why, which collects any unmet Want.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        const auto &home = SetUpHistoryHome();
        std::string why;
        TuningCommonInfo info{"keep", "a", "q"};
        auto manager = NewManager(info.BuildKey());
        Ref<RegisterResult> reply(new RegisterResult());
        ryx::test::Want(why, "load", manager->LoadHistory(info, reply), 0u);
        manager->RecordMetrics(MakeMetrics("t", "s", "", {{"k", "1"}}, "q", "keep", "a"));
        // With the root gone the save fails, and the record must stay for a retry.
        fs::rename(home.root, home.root + ".away");
        ryx::test::Want(why, "failed save", manager->PersistHistory(info) != 0, true);
        ryx::test::Want(why, "kept", RunMetricsOf(manager, info.BuildKey()), 1u);
        fs::rename(home.root + ".away", home.root);
        // After the root is back, the retry writes the kept record. Load found no file, so the
        // result is a header plus one row: two newlines.
        ryx::test::Want(why, "retry", manager->PersistHistory(info), 0u);
        std::string text = ReadText(home.root + "/keep/q_1.csv");
        ryx::test::Want(why, "lines", std::count(text.begin(), text.end(), '\n'), 2);
        return why;
    });
}

// App "a", query "q" and ident "s" are fixed. Only field, type and parameters vary.
Ref<InferIdentification> InferRequest(const std::string &field, const std::string &type, const StringMap &params)
{
    Ref<InferIdentification> request(new InferIdentification());
    request->mInferInfo = TuningInferInfo{field, "a", "q", type, "s", params};
    return request;
}

TEST(InferenceManager, AnswersAndFailures)
{
    const auto &home = SetUpHistoryHome();
    fs::create_directory(home.root + "/infer");
    // The row gives shuffle dataSize 1000 and upstreamDataSize 100 for the final successful
    // answer.
    WriteText(home.root + "/infer/q_1.csv", kShuffleHeader + "T0,shuffle,s,1000,100\n");
    TuningCommonInfo info{"infer", "a", "q"};
    auto history = NewManager(info.BuildKey());
    InferenceManagerFactory factory;
    Ref<InferenceManager> manager;
    ASSERT_EQ(factory.GetOrCreateInferenceManager(info.BuildKey(), manager, history), 0u);
    Ref<InferenceManager> same;
    // A second request for the key returns the first manager even with another history manager
    // passed in.
    ASSERT_EQ(factory.GetOrCreateInferenceManager(info.BuildKey(), same, NewManager("infer_other_q")), 0u);
    EXPECT_EQ(same.Get(), manager.Get());
    EXPECT_EQ(manager->mPort, 3893);

    const StringMap params = {{"executionSize", "100"},
                              {"partitionRatio", "1"},
                              {"upstreamDataSize", "200"},
                              {"elementSpillThreshold", "-1"}};
    struct Case {
        std::string name;
        Ref<InferIdentification> request;
        bool load;
        uint32_t result;
        std::vector<std::string> lines;
    };
    // Order matters: "no history" must run before the first case that loads history, since loaded
    // history stays in the cache. Each case expects its lines in order within the captured log.
    const std::vector<Case> cases = {
        {"no parameters",
         InferRequest("infer", "ADAPTIVE_PARTITION_NUM", {}),
         false,
         1,
         {"Infer type in request not found"}},
        {"no history",
         InferRequest("infer", "ADAPTIVE_PARTITION_NUM", params),
         false,
         2000057,
         {"Unexpected nullptr value metricsHistory"}},
        {"type case",
         InferRequest("infer", "adaptive_partition_num", params),
         true,
         2000057,
         {"Failed to create PartitionNumberAlgorithm, unknown algorithm type: adaptive_partition_num",
          "Unexpected nullptr value algorithm"}},
        {"failing step",
         InferRequest("infer", "ADAPTIVE_PARTITION_NUM", {{"executionSize", "0"}}),
         true,
         1,
         {"Failed to execute hr"}},
    };
    for (const auto &c : cases) {
        if (c.load) {
            Ref<RegisterResult> reply(new RegisterResult());
            ASSERT_EQ(history->LoadHistory(info, reply), 0u);
        }
        ryx::test::LogCapture log;
        Ref<InferResult> result(new InferResult());
        result->mResult = {{"old", "1"}};
        EXPECT_EQ(manager->InferByHistory(c.request, result), c.result) << c.name;
        // Every failure leaves the caller's result map exactly as it was, not cleared or partly
        // filled.
        EXPECT_EQ(result->mResult, (StringMap{{"old", "1"}})) << c.name;
        EXPECT_TRUE(InOrder(log, c.lines)) << c.name;
    }
    Ref<InferResult> result(new InferResult());
    result->mResult = {{"old", "1"}};
    ASSERT_EQ(manager->InferByHistory(InferRequest("infer", "ADAPTIVE_PARTITION_NUM", params), result), 0u);
    // Success replaces the whole map: the old entry is gone and only partitionNum remains.
    EXPECT_EQ(result->mResult, (StringMap{{"partitionNum", "20"}}));
}

}  // namespace
}  // namespace ryx::tuning::test
