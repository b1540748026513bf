// The tuning messages beyond the shared message table: scalars left out at
// their defaults, the map's two lists, and the refusals a reader must survive.
#include "tuning/message/tuning_message.h"

#include <gtest/gtest.h>

#include "common/util/ref.h"
#include "support/log_capture.h"
#include "tuning/message/tuning_metrics.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::RYX_ERR_MESSAGE;
using ryx::test::LogCapture;
using namespace ryx::tuning;  // NOLINT

// Serializes the message and returns its bytes. A nonzero Serialize result fails the test, but the
// bytes are still returned.
std::string Bytes(ryx::common::BaseMessage &message)
{
    EXPECT_EQ(message.Serialize(), 0u);
    return std::string(reinterpret_cast<const char *>(message.SerializedData()), message.SerializedDataSize());
}

// Only SetInputRawData's success is asserted here. Deserialize's code is returned so tests can
// expect failures.
uint32_t ReadInto(ryx::common::BaseMessage &message, std::string &bytes)
{
    EXPECT_EQ(message.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true), 0u);
    return message.Deserialize();
}

// A TInferResult with the given lists, either of them left out when null.
std::string ResultBytes(const std::vector<std::string> *keys, const std::vector<std::string> *values)
{
    // Builds the table by hand so the key and value lists can be uneven or left out.
    flatbuffers::FlatBufferBuilder builder;
    // The vectors are created before the table builder starts, since flatbuffers cannot build a
    // vector while a table is under construction.
    auto keyList = keys ? builder.CreateVectorOfStrings(*keys) : 0;
    auto valueList = values ? builder.CreateVectorOfStrings(*values) : 0;
    TInferResultBuilder table(builder);
    if (values) {
        table.add_values(valueList);
    }
    if (keys) {
        table.add_keys(keyList);
    }
    builder.Finish(table.Finish());
    return std::string(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());
}

TEST(TuningMessageTest, ScalarsAtTheirDefaultsAreLeftOutAndReadBack)
{
    // 0 is the default for both scalars. 3 and 255 are not, and 255 is the top of uint8_t.
    for (int treatment : {0, 3, 255}) {
        SCOPED_TRACE(treatment);
        auto sent = MakeRef<TuningSqlMessage>();
        sent->mCommonInfo = {"", "", ""};
        sent->mHistoryTreatment = static_cast<uint8_t>(treatment);
        sent->mIsSuccess = treatment != 0;
        std::string bytes = Bytes(*sent);
        const auto *table = flatbuffers::GetRoot<flatbuffers::Table>(bytes.data());
        // CheckField is true only for a written field. At default values the serializer leaves
        // both fields out.
        EXPECT_EQ(table->CheckField(TTuningSqlMessage::VT_HISTORYTREATMENT), treatment != 0);
        EXPECT_EQ(table->CheckField(TTuningSqlMessage::VT_ISSUCCESS), treatment != 0);
        auto got = MakeRef<TuningSqlMessage>();
        // These are preset to non-defaults, so reading a buffer without the fields must still set
        // them back to 0 and false.
        got->mHistoryTreatment = 9;
        got->mIsSuccess = true;
        ASSERT_EQ(ReadInto(*got, bytes), 0u);
        EXPECT_EQ(got->mHistoryTreatment, treatment);
        EXPECT_EQ(got->mIsSuccess, treatment != 0);
        EXPECT_EQ(got->mCommonInfo.appId, "");
    }
}

TEST(TuningMessageTest, RepeatedKeyKeepsItsFirstValueAndTheMapIsNotCleared)
{
    // With "k" repeated, the first value must win, so a later key does not overwrite it. "old"
    // stays too, because the map is not cleared before reading.
    std::vector<std::string> keys = {"k", "k", "j"};
    std::vector<std::string> values = {"first", "second", "j1"};
    std::string bytes = ResultBytes(&keys, &values);
    auto got = MakeRef<InferResult>();
    got->mResult = {{"old", "1"}};
    ASSERT_EQ(ReadInto(*got, bytes), 0u);
    EXPECT_EQ(got->mResult, (StringMap{{"old", "1"}, {"k", "first"}, {"j", "j1"}}));
}

TEST(TuningMessageTest, ListsOfDifferentLengthFailWithStringsSetAndMapUnchanged)
{
    flatbuffers::FlatBufferBuilder builder;
    auto fields = builder.CreateVectorOfStrings(std::vector<std::string>{"x", "y"});
    auto vals = builder.CreateVectorOfStrings(std::vector<std::string>{"1"});
    builder.Finish(CreateTTuningMetrics(builder, builder.CreateString("f"), builder.CreateString("a"),
                                        builder.CreateString("q"), builder.CreateString("t"), builder.CreateString("m"),
                                        fields, vals));
    std::string uneven(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());

    LogCapture capture;
    auto got = MakeRef<TuningMetrics>();
    got->mMetricsInfo.metrics = {{"keep", "me"}};
    // The return here is 1, not RYX_ERR_MESSAGE. The strings are already set when the list lengths
    // are compared, while the map keeps its old contents.
    EXPECT_EQ(ReadInto(*got, uneven), 1u);
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed to deserialize as map key size different with value size."));
    EXPECT_EQ(got->mMetricsInfo.appId, "a");
    EXPECT_EQ(got->mMetricsInfo.metricsIdent, "m");
    EXPECT_EQ(got->mMetricsInfo.metrics, (StringMap{{"keep", "me"}}));

    std::vector<std::string> two = {"a", "b"};
    std::vector<std::string> one = {"1"};
    std::string reply = ResultBytes(&two, &one);
    auto result = MakeRef<RegisterResult>();
    // The same uneven lists in a RegisterResult also return 1 and leave its map empty.
    EXPECT_EQ(ReadInto(*result, reply), 1u);
    EXPECT_TRUE(result->mResult.empty());
}

TEST(TuningMessageTest, SendersDatetimeArrivesEmpty)
{
    auto sent = MakeRef<TuningMetrics>();
    // The sender's datetime, the fourth member, does not travel. The receiver even replaces its
    // stale value with an empty string.
    sent->mMetricsInfo = {"f", "a", "q", "2026-01-01 00:00:00", "t", "m", {}};
    std::string bytes = Bytes(*sent);
    auto got = MakeRef<TuningMetrics>();
    got->mMetricsInfo.datetime = "stale";
    ASSERT_EQ(ReadInto(*got, bytes), 0u);
    EXPECT_EQ(got->mMetricsInfo.datetime, "");
    EXPECT_EQ(got->mMetricsInfo.queryIdent, "q");
    EXPECT_TRUE(got->mMetricsInfo.metrics.empty());
}

TEST(TuningMessageTest, FirstMissingFieldIsNamedEvenWhenLaterOnesAreMissingToo)
{
    // Only field is set, so appId and every later string are absent.
    flatbuffers::FlatBufferBuilder builder;
    auto field = builder.CreateString("f");
    TInferIdentificationBuilder table(builder);
    table.add_field(field);
    builder.Finish(table.Finish());
    std::string bytes(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());
    LogCapture capture;
    auto got = MakeRef<InferIdentification>();
    // The checks stop at appId, the first missing field, so only one line is logged.
    EXPECT_EQ(ReadInto(*got, bytes), RYX_ERR_MESSAGE);
    EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value (instance->appId())"));
    EXPECT_EQ(got->mInferInfo.field, "");  // nothing copied before the checks pass
    EXPECT_EQ(capture.Texts().size(), 1u);
}

TEST(TuningMessageTest, UnreadableBuffersFailAsInstance)
{
    auto sent = MakeRef<InferIdentification>();
    sent->mInferInfo = {"f", "a", "q", "t", "i", {{"p", "v"}}};
    std::string whole = Bytes(*sent);
    std::string corrupt = whole;
    corrupt[0] = '\x7f';  // root offset far past the end
    // Three inputs that cannot be read as a table. Each must be logged as a null instance, not by
    // what is wrong with it.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"truncated", whole.substr(0, whole.size() / 2)}, {"corrupt", corrupt}, {"one byte", whole.substr(0, 1)}};
    // bytes is taken by copy because ReadInto needs a non-const reference.
    for (auto [name, bytes] : inputs) {
        SCOPED_TRACE(name);
        LogCapture capture;
        auto got = MakeRef<InferIdentification>();
        EXPECT_EQ(ReadInto(*got, bytes), RYX_ERR_MESSAGE);
        EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value (instance)"));
    }
}

TEST(TuningMessageTest, BuildKeyJoinsWithUnderscores)
{
    EXPECT_EQ((TuningCommonInfo{"f", "a", "q"}.BuildKey()), "f_a_q");
    // Underscores inside the parts make different infos give the same key: {"a_b","c","d"} and
    // {"a","b_c","d"} both yield "a_b_c_d".
    EXPECT_EQ((TuningCommonInfo{"a_b", "c", "d"}.BuildKey()), (TuningCommonInfo{"a", "b_c", "d"}.BuildKey()));
}

}  // namespace
