// The three partition-number algorithms over the worked examples: runtime
// reads, history aggregation, zero tests, saturation and the relation walk.
#include "tuning/meta/inference/model/inference_algorithm_factory.h"
#include "tuning/meta/inference/model/partition/adaptive_partition_number_algorithm.h"
#include "tuning/meta/inference/model/partition/relation_partition_number_algorithm.h"
#include "history_fixture.h"

namespace ryx::tuning::test {
namespace {

using Series = std::map<std::string, std::vector<Ref<TuningMetrics>>>;

// Builds one history record of the given metric type, with two empty identity fields. The type
// defaults to "shuffle", and the global cases below show that only this exact spelling is counted.
Ref<TuningMetrics> Rec(const Metrics &metrics, const std::string &type = "shuffle")
{
    return MakeMetrics(type, "", "", metrics);
}

// Copies each series into a new cache's mMetrics under its ident. No lock is taken because the
// cache has not yet been handed to anything else.
Ref<MetricsHistoryCache> HistoryOf(const Series &series)
{
    Ref<MetricsHistoryCache> history(new MetricsHistoryCache());
    for (const auto &[ident, list] : series) {
        history->mMetrics[ident] = list;
    }
    return history;
}

// Builds a request whose info carries field "f", app "a", query "q", the algorithm type, the ident
// and the runtime parameters. The ident defaults to "s", the series the adaptive cases read.
Ref<InferIdentification> Request(const std::string &type, const StringMap &params, const std::string &ident = "s")
{
    Ref<InferIdentification> request(new InferIdentification());
    request->mInferInfo = TuningInferInfo{"f", "a", "q", type, ident, params};
    return request;
}

// The three steps as the inference manager runs them: the first odd result,
// or 0 with the result map.
uint32_t RunSteps(const Ref<InferIdentification> &request, const Series &series, StringMap &result)
{
    // The factory yields null for a type it does not know. This helper then returns 2000057 and
    // skips all three steps.
    auto algorithm = InferenceAlgorithmFactory::Create(request->mInferInfo.inferType, request);
    if (algorithm == nullptr) {
        return 2000057;
    }
    // Each step runs only if the one before returned 0, so the value returned is the first nonzero
    // one. A failing InitRuntimeParams leaves result untouched.
    uint32_t ret = algorithm->InitRuntimeParams(request->mInferInfo.inferParams);
    if (ret == 0) {
        ret = algorithm->CollectHistory(HistoryOf(series));
    }
    if (ret == 0) {
        ret = algorithm->Infer(result);
    }
    return ret;
}

struct Case {
    std::string name;
    std::string type;
    StringMap params;
    Series series;
    uint32_t result;
    std::string partitionNum;  // "" when no result is written
    std::string line;          // a line that must be logged, "" for none
};

const StringMap kAdaptive = {
    {"executionSize", "100"}, {"partitionRatio", "1"}, {"upstreamDataSize", "200"}, {"elementSpillThreshold", "0"}};

// Takes params by value, so a baseline such as kAdaptive is never changed. Each change overwrites
// or adds one key.
StringMap With(StringMap params, const StringMap &changes)
{
    for (const auto &[key, value] : changes) {
        params[key] = value;
    }
    return params;
}

const std::vector<Case> &Cases()
{
    // Built once, on the first call. The expected numbers fit these ratios. Adaptive by data: 1000
    // of data × (200 requested ÷ 100 upstream) ÷ 100 = 20. Adaptive by rows: 50000 × 2 ÷ 1000 =
    // 100, which is above the 20. An executionSize of 0.5 and an average upstream of 0.4 are both
    // reported as zero, and 10^12 saturates at 4294967295. Global: 1000 ÷ 100 × 2 = 20; rows give
    // 10000 ÷ 500 × 2 = 40; the larger of 3 and 9 across series; and 2^32 is one past the 32-bit
    // maximum. "Shuffle" and "shuffle " records do not count, so that case gives 0.
    static const std::vector<Case> cases = {
        {"adaptive by data",
         "ADAPTIVE_PARTITION_NUM",
         kAdaptive,
         {{"s", {Rec({{"dataSize", "1000"}, {"upstreamDataSize", "100"}})}}},
         0,
         "20",
         "Finish adaptive partition infer, final partition is 20"},
        {"adaptive by rows",
         "ADAPTIVE_PARTITION_NUM",
         With(kAdaptive, {{"elementSpillThreshold", "1000"}}),
         {{"s", {Rec({{"dataSize", "1000"}, {"upstreamDataSize", "100"}, {"shuffleRecordsWritten", "50000"}})}}},
         0,
         "100",
         "Finish adaptive partition infer, partition by row num is 100 final partition is 100"},
        {"adaptive small execution size",
         "ADAPTIVE_PARTITION_NUM",
         With(kAdaptive, {{"executionSize", "0.5"}}),
         {{"s", {Rec({{"dataSize", "1000"}, {"upstreamDataSize", "100"}})}}},
         1,
         "",
         "variable executionSize is zero"},
        {"adaptive small upstream",
         "ADAPTIVE_PARTITION_NUM",
         kAdaptive,
         {{"s",
           {Rec({{"dataSize", "1000"}, {"upstreamDataSize", "0.4"}}),
            Rec({{"dataSize", "1000"}, {"upstreamDataSize", "0.4"}})}}},
         1,
         "",
         "variable upstreamDataSize is zero"},
        {"adaptive saturates",
         "ADAPTIVE_PARTITION_NUM",
         With(kAdaptive, {{"executionSize", "1"}, {"upstreamDataSize", "1"}}),
         {{"s", {Rec({{"dataSize", "1000000000000"}, {"upstreamDataSize", "1"}})}}},
         0,
         "4294967295",
         ""},
        {"adaptive no series",
         "ADAPTIVE_PARTITION_NUM",
         kAdaptive,
         {{"other", {Rec({})}}},
         1,
         "",
         "Found no history of queryIdent: q inferIdent: s"},
        {"adaptive missing parameter",
         "ADAPTIVE_PARTITION_NUM",
         {{"executionSize", "100"}},
         {{"s", {Rec({})}}},
         1,
         "",
         "Failed to execute hr"},
        {"global by data",
         "GLOBAL_PARTITION_NUM",
         {{"executionSize", "100"}, {"partitionRatio", "2"}, {"elementSpillThreshold", "-1"}},
         {{"x", {Rec({{"dataSize", "1000"}})}}},
         0,
         "20",
         "Finish global partition infer, final partition is 20"},
        {"global by rows",
         "GLOBAL_PARTITION_NUM",
         {{"executionSize", "100"}, {"partitionRatio", "2"}, {"elementSpillThreshold", "500"}},
         {{"x", {Rec({{"dataSize", "1000"}, {"shuffleRecordsWritten", "10000"}})}}},
         0,
         "40",
         ""},
        {"global largest of all series",
         "GLOBAL_PARTITION_NUM",
         {{"executionSize", "100"}, {"partitionRatio", "1"}, {"elementSpillThreshold", "0"}},
         {{"a", {Rec({{"dataSize", "300"}})}}, {"b", {Rec({{"dataSize", "900"}})}}},
         0,
         "9",
         ""},
        {"global shuffle only",
         "GLOBAL_PARTITION_NUM",
         {{"executionSize", "100"}, {"partitionRatio", "1"}, {"elementSpillThreshold", "0"}},
         {{"a", {Rec({{"dataSize", "900"}}, "Shuffle"), Rec({{"dataSize", "900"}}, "shuffle ")}}},
         0,
         "0",
         ""},
        {"global saturates",
         "GLOBAL_PARTITION_NUM",
         {{"executionSize", "1"}, {"partitionRatio", "1"}, {"elementSpillThreshold", "0"}},
         {{"a", {Rec({{"dataSize", "4294967296"}})}}},
         0,
         "4294967295",
         ""},
    };
    return cases;
}

TEST(PartitionAlgorithms, WorkedExamples)
{
    // All cases share one test, so every check is tagged with the case name. A fresh LogCapture
    // per case keeps one case's lines from matching another's.
    for (const auto &c : Cases()) {
        ryx::test::LogCapture log;
        StringMap result;
        EXPECT_EQ(RunSteps(Request(c.type, c.params), c.series, result), c.result) << c.name;
        // An empty partitionNum means a failing case must leave the map empty. Otherwise the map
        // must hold exactly the one partitionNum entry.
        if (c.partitionNum.empty()) {
            EXPECT_TRUE(result.empty()) << c.name;
        } else {
            EXPECT_EQ(result, (StringMap{{"partitionNum", c.partitionNum}})) << c.name;
        }
        // Cases with no line skip the log check. These include the two saturation cases and the
        // two global cases that log nothing checked.
        if (!c.line.empty()) {
            EXPECT_TRUE(log.HasLineEndingWith(c.line)) << c.name;
        }
    }
}

TEST(PartitionAlgorithms, AdaptiveAveragesOverEveryRecord)
{
    // Built directly rather than through the factory, so that its averages can be read.
    // CollectHistory runs here without InitRuntimeParams.
    AdaptivePartitionNumberAlgorithm algorithm(Request("ADAPTIVE_PARTITION_NUM", kAdaptive));
    auto full = Rec({{"dataSize", "100"}, {"upstreamDataSize", "40"}, {"shuffleRecordsWritten", "8"}});
    // All three averages divide by four records, but only the three full records add to the sums:
    // 300 ÷ 4 = 75, 120 ÷ 4 = 30 and 24 ÷ 4 = 6. The fourth record's upstreamDataSize of 40 is
    // therefore not added.
    ASSERT_EQ(algorithm.CollectHistory(HistoryOf({{"s", {full, full, full, Rec({{"upstreamDataSize", "40"}})}}})), 0u);
    EXPECT_DOUBLE_EQ(algorithm.averageHisDataSize, 75);
    EXPECT_DOUBLE_EQ(algorithm.averageHisUpStreamSize, 30);
    EXPECT_DOUBLE_EQ(algorithm.averageHisRecordsWritten, 6);
}

// The stage "s" names its dependents; each dependent its workgroup members.
Series RelationHistory(const std::string &dependents, bool aHasWorkgroup)
{
    // Without a workgroup, A's record names no members, so only B's b1 remains in the walk.
    Metrics aMetrics;
    if (aHasWorkgroup) {
        aMetrics["workgroup"] = "a1;a2";
    }
    // Stage a2 has two records, 999 then 200. The expected 6 uses 200: (100 + 200) × 400 ÷ 200 ÷
    // 100 = 6.
    return {{"s", {Rec({{"upstreamDataSize", "200"}, {"dependents", dependents}, {"workgroup", "s"}})}},
            {"A", {Rec(aMetrics)}},
            {"B", {Rec({{"workgroup", "b1"}})}},
            {"a1", {Rec({{"dataSize", "100"}})}},
            {"a2", {Rec({{"dataSize", "999"}}), Rec({{"dataSize", "200"}})}},
            {"b1", {Rec({{"dataSize", "250"}})}}};
}

TEST(PartitionAlgorithms, RelationWalksDependents)
{
    // The requested upstream of 400 is set against s's history upstream of 200, so each
    // workgroup's data is doubled before it is divided by E.
    const StringMap params = With(kAdaptive, {{"upstreamDataSize", "400"}});
    struct RelationCase {
        std::string dependents;
        bool aHasWorkgroup;
        std::string partitionNum;
    };
    // R 1, E 100, S 400, A 200: the larger of 100+200 and 250 gives 6.
    const std::vector<RelationCase> cases = {
        {"A;B", true, "6"}, {"", true, "0"}, {"A;B", false, "5"}, {"B;A", false, "5"}, {"A;A", true, "6"},
    };
    for (const auto &c : cases) {
        StringMap result;
        EXPECT_EQ(
            RunSteps(Request("RELATION_PARTITION", params), RelationHistory(c.dependents, c.aHasWorkgroup), result), 0u)
            << c.dependents;
        EXPECT_EQ(result["partitionNum"], c.partitionNum) << c.dependents << " " << c.aHasWorkgroup;
    }
    // Built directly so that mRelations can be read. "A; A", with a space after the semicolon,
    // must still produce a single relation.
    RelationPartitionNumberAlgorithm twice(Request("RELATION_PARTITION", params));
    ASSERT_EQ(twice.InitRuntimeParams(params), 0u);
    ASSERT_EQ(twice.CollectHistory(HistoryOf(RelationHistory("A; A", true))), 0u);
    EXPECT_EQ(twice.mRelations.size(), 1u);
}

// An inference reads the history's kept numbers: they follow records
// appended to a list and a list replaced by another, and a record whose
// metric does not read logs why on every inference, not only the first.
TEST(PartitionAlgorithms, KeptNumbersFollowTheHistory)
{
    // One cache is shared by every inference below. Each call of the lambda builds a new algorithm
    // over it, so each result shows what CollectHistory read at that moment.
    Ref<MetricsHistoryCache> history = HistoryOf({{"s", {Rec({{"dataSize", "1000"}, {"upstreamDataSize", "100"}})}}});
    auto infer = [&](const std::string &type) {
        // The requested upstream of 100 equals the history's, so adaptive gives 1000 ÷ 100 = 10,
        // the same as global.
        auto request = Request(type, With(kAdaptive, {{"upstreamDataSize", "100"}}));
        auto algorithm = InferenceAlgorithmFactory::Create(type, request);
        StringMap result;
        EXPECT_EQ(algorithm->InitRuntimeParams(request->mInferInfo.inferParams), 0u);
        EXPECT_EQ(algorithm->CollectHistory(history), 0u);
        EXPECT_EQ(algorithm->Infer(result), 0u);
        return result["partitionNum"];
    };
    EXPECT_EQ(infer("ADAPTIVE_PARTITION_NUM"), "10");
    EXPECT_EQ(infer("GLOBAL_PARTITION_NUM"), "10");
    {
        // The edits are made under an exclusive lock on mMetricsLock. After them, s averages 2000
        // of data, which gives 20, and t's 5000 raises the global result to 50.
        std::unique_lock<std::shared_mutex> guard(history->mMetricsLock);
        history->mMetrics["s"].push_back(Rec({{"dataSize", "3000"}, {"upstreamDataSize", "100"}}));
        history->mMetrics["t"].push_back(Rec({{"dataSize", "5000"}}));
    }
    EXPECT_EQ(infer("ADAPTIVE_PARTITION_NUM"), "20");
    EXPECT_EQ(infer("GLOBAL_PARTITION_NUM"), "50");
    {
        std::unique_lock<std::shared_mutex> guard(history->mMetricsLock);
        // The record holding "x" fits the averaging rule above: it adds nothing to either sum but
        // still counts in the divisor. Data is 600 ÷ 2 = 300, upstream is 100 ÷ 2 = 50, and 300 ×
        // 100 ÷ 50 ÷ 100 = 6.
        history->mMetrics["s"] = {Rec({{"dataSize", "600"}, {"upstreamDataSize", "100"}}),
                                  Rec({{"dataSize", "x"}, {"upstreamDataSize", "100"}})};
    }
    for (int round = 0; round < 2; ++round) {
        ryx::test::LogCapture log;
        EXPECT_EQ(infer("ADAPTIVE_PARTITION_NUM"), "6") << round;
        EXPECT_TRUE(log.HasLineEndingWith("Incorrect type to convert , param is: x target type is double ")) << round;
    }
}

TEST(PartitionAlgorithms, UnknownTypeMakesNoAlgorithm)
{
    ryx::test::LogCapture log;
    // Types are matched by case, so the lower-case name is unknown: the factory logs it and
    // returns null. The request's own type "x" plays no part; Create goes by its first argument.
    EXPECT_EQ(InferenceAlgorithmFactory::Create("adaptive_partition_num", Request("x", {})), nullptr);
    EXPECT_TRUE(log.HasLineEndingWith(
        "Failed to create PartitionNumberAlgorithm, unknown algorithm type: adaptive_partition_num"));
}

}  // namespace
}  // namespace ryx::tuning::test
