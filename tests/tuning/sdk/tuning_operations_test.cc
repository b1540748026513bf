// The five operations through a bootstrapped copy of the library, against a
// stub tuning service that answers or refuses (2060205) every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "common/message/heart_beat_message.h"
#include "engine_test_env.h"
#include "tuning/message/tuning_metrics_generated.h"
#include "tuning/rpc/tuning_opcodes.h"
#include "tuning_sdk_fixture.h"

namespace ryx::test {
namespace {

using ryx::tuning::INFER_BY_HISTORY;
using ryx::tuning::InferResult;
using ryx::tuning::RegisterResult;
using ryx::tuning::REPORT_TUNING_METRICS;
using ryx::tuning::SQL_HISTORY_REGISTER;
using ryx::tuning::SQL_HISTORY_UNREGISTER;
using ryx::tuning::TTuningMetrics;
using ryx::tuning::TUNING_HEART_BEAT;
using ryx::tuning::TuningSqlMessage;

// Code the refusing scripts make the stub answer for every scripted call; the library reports it
// as its own codes, 2140003 for register and unregister and 2160003 for report and infer, as
// RefusedCallsGiveTheLibrarysWords checks.
constexpr uint32_t REFUSED = 2060205;
// Start of the library's input-check message; the rejected value follows it, so the tests append
// the offending value (for example "q.1") to build the expected last error.
const std::string PATTERN_TEXT =
    "The length of input should be less than 1024, and it should only contain uppercase and lowercase letters, "
    "numbers, underscores and horizontal lines. input is : ";

// Only registration and inference get scripted result bodies; the tests expect unregister, report
// and heartbeat calls to answer 0 with no fields.
std::vector<std::string> AnsweringScripts()
{
    RegisterResult registered;
    registered.mResult = {{"existHistory", "true"}};
    InferResult inferred;
    inferred.mResult = {{"partitionNum", "12"}};
    return {StubScript(SQL_HISTORY_REGISTER, 0, 0, SerializedBytes(registered)),
            StubScript(INFER_BY_HISTORY, 0, 0, SerializedBytes(inferred))};
}

// Each of the four history and metrics calls is refused with REFUSED; heartbeats get no script
// here.
std::vector<std::string> RefusingScripts()
{
    std::vector<std::string> scripts;
    for (uint16_t opcode : {SQL_HISTORY_REGISTER, SQL_HISTORY_UNREGISTER, REPORT_TUNING_METRICS, INFER_BY_HISTORY}) {
        scripts.push_back(StubScript(opcode, 0, REFUSED));
    }
    return scripts;
}

// With both trailing flags 1 the stub's partitionNum comes back; AnsweredCallsCarryTheirFields
// shows "1 0" still sends the request but answers %N, and "0 1" is stopped by the library as a
// null query.
const std::string INFER_S1 = "infer f a1 q1 ADAPTIVE_PARTITION_NUM s1 {} 1 1";

class TuningOperations : public TuningCase {};

TEST_F(TuningOperations, AnsweredCallsCarryTheirFields)
{
    StartInitialized(AnsweringScripts());
    StubRequest request;

    // The history treatment 3 must reach the stub unchanged, while a registration always carries
    // mIsSuccess false.
    EXPECT_EQ(mClient.Ask("register f a1 q1 3 {}", "REGISTER"), "0 existHistory=true");
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, SQL_HISTORY_REGISTER);
    TuningSqlMessage sql;
    ASSERT_TRUE(DecodeRequest(request, sql));
    EXPECT_EQ(sql.mCommonInfo.field, "f");
    EXPECT_EQ(sql.mCommonInfo.appId, "a1");
    EXPECT_EQ(sql.mCommonInfo.queryIdent, "q1");
    EXPECT_EQ(sql.mHistoryTreatment, 3);
    EXPECT_FALSE(sql.mIsSuccess);

    // Unregistration sends treatment 0 and passes the success flag through, so both values are
    // checked in turn.
    for (bool success : {false, true}) {
        EXPECT_EQ(mClient.Ask(std::string("unregister f a1 q1 ") + (success ? "1" : "0"), "UNREGISTER"), "0");
        ASSERT_TRUE(mStub.NextRequest(request));
        EXPECT_EQ(request.id, SQL_HISTORY_UNREGISTER);
        TuningSqlMessage unregistered;
        ASSERT_TRUE(DecodeRequest(request, unregistered));
        EXPECT_EQ(unregistered.mHistoryTreatment, 0);
        EXPECT_EQ(unregistered.mIsSuccess, success);
    }

    // Metrics "z=1,a=2.5" arrive sorted by name, so key 0 is "a" with value "2.5" and key 1 is
    // "z"; an ident with '.' and ';' such as "st.1;a" passes the checks.
    EXPECT_EQ(mClient.Ask("report f a1 q1 %E shuffle st.1;a z=1,a=2.5", "REPORT"), "0");
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, REPORT_TUNING_METRICS);
    auto *table = flatbuffers::GetRoot<TTuningMetrics>(request.bytes.data());
    ASSERT_NE(table->metricsKey(), nullptr);
    ASSERT_EQ(table->metricsKey()->size(), 2u);
    EXPECT_EQ(table->metricsKey()->Get(0)->str(), "a");
    EXPECT_EQ(table->metricsKey()->Get(1)->str(), "z");
    EXPECT_EQ(table->metricsVal()->Get(0)->str(), "2.5");
    EXPECT_EQ(table->metricsType()->str(), "shuffle");
    EXPECT_EQ(table->metricsIdent()->str(), "st.1;a");

    EXPECT_EQ(mClient.Ask(INFER_S1, "INFER"), "0 partitionNum=12");
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, INFER_BY_HISTORY);
    EXPECT_EQ(mClient.Ask("infer f a1 q1 ADAPTIVE_PARTITION_NUM s1 {} 1 0", "INFER"), "0 %N");
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, INFER_BY_HISTORY);

    // Empty handles that are tested go no further.
    EXPECT_EQ(mClient.Ask("register f a1 q1 3 %N", "REGISTER"), "2000057 %N");
    EXPECT_EQ(mClient.Count("Unexpected nullptr value result"), 1u);
    EXPECT_EQ(mClient.Ask("infer f a1 q1 ADAPTIVE_PARTITION_NUM s1 {} 0 1", "INFER"), "2000057 {}");
    EXPECT_EQ(mClient.Count("Unexpected nullptr value query"), 1u);
    mStub.Drain();
    // Six requests reached the stub: one register, two unregisters, one report and two infers; the
    // two null-handle calls sent nothing.
    EXPECT_EQ(mStub.SeenRequests(), 6u);
}

TEST_F(TuningOperations, RefusedCallsGiveTheLibrarysWords)
{
    StartInitialized(RefusingScripts());

    // Even when refused, registration answers existHistory=false.
    EXPECT_EQ(mClient.Ask("register f a1 q1 3 x=y", "REGISTER"), "2140003 existHistory=false");
    EXPECT_EQ(LastError(), "Failed to register sql history of q1");
    // Recorded and logged: two lines.
    EXPECT_EQ(mClient.Count("] Failed to register sql history of q1"), 2u);

    EXPECT_EQ(mClient.Ask("unregister f a1 q1 1", "UNREGISTER"), "2140003");
    EXPECT_EQ(LastError(), "Failed to unregister sql history of q1");

    // A report or an inference that fails leaves the last error alone.
    EXPECT_EQ(mClient.Ask("report f a1 q.1 %E shuffle s1 {}", "REPORT"), "2160001");
    // Only the refused report is logged; the earlier q.1 report was stopped by the input check,
    // which set the last error that the refusal keeps.
    EXPECT_EQ(mClient.Ask("report f a1 q1 %E shuffle s1 {}", "REPORT"), "2160003");
    EXPECT_EQ(mClient.Count("Failed to report tuning metrics of q1"), 1u);
    EXPECT_EQ(LastError(), PATTERN_TEXT + "q.1");

    EXPECT_EQ(mClient.Ask(INFER_S1, "INFER"), "2160003 {}");
    EXPECT_EQ(mClient.Count("Failed to infer"), 1u);
    // The failure line names the query ident, the inference type and the stage.
    EXPECT_EQ(mClient.Count("Failed to infer, identification: q1, metrics: ADAPTIVE_PARTITION_NUM s1"), 1u);
    EXPECT_EQ(LastError(), PATTERN_TEXT + "q.1");
}

// One row of the input checks: a command, its answer and the last error it
// leaves ("" when the row passes and is sent).
struct InputRow {
    std::string command;
    std::string answer;
    std::string lastError;
};

// Commands use %E for an empty argument, %N for a null handle, and %-escapes such as %20 and %2C,
// which the expected errors show decoded as a space and a comma.
TEST_F(TuningOperations, InputChecksRefuseBeforeSending)
{
    StartInitialized(AnsweringScripts());
    // Length 1024 is accepted and 1025 rejected, so the limit is inclusive.
    const std::string field1024(1024, 'f');
    const std::string field1025(1025, 'f');
    const std::string badQuery = PATTERN_TEXT + "q.1";
    const std::string empty = "Invalid input params whose length is 0";
    const std::vector<InputRow> rows = {
        {"register f a1 q.1 0 {}", "2160001 {}", badQuery},
        {"unregister f a1 q.1 1", "2160001", badQuery},
        {"report f a1 q.1 %E shuffle s1 {}", "2160001", badQuery},
        {"infer f a1 q.1 T s1 {} 1 1", "2160001 {}", badQuery},
        {"heartbeat f a1 q.1 1 driver c1 1", "2160001", badQuery},
        {"register f %E q1 0 {}", "2160001 {}", empty},
        {"unregister f %E q1 1", "2160001", empty},
        {"report f %E q1 %E shuffle s1 {}", "2160001", empty},
        {"infer f %E q1 T s1 {} 1 1", "2160001 {}", empty},
        {"heartbeat f %E q1 1 driver c1 1", "2160001", empty},
        {"register " + field1024 + " a1 q1 0 {}", "0 existHistory=true", ""},
        {"register " + field1025 + " a1 q1 0 {}", "2160001 {}", PATTERN_TEXT + field1025},
        {"report f a1 q1 %E shuffle a;b.c {}", "0", ""},
        {"infer f a1 q1 T a;b.c {} 1 1", "0 partitionNum=12", ""},
        {"report f a1 q1 %E t;x s1 {}", "2160001", PATTERN_TEXT + "t;x"},
        {"report f a1 q1 2024-01-01%2010:00 shuffle s1 {}", "2160001", PATTERN_TEXT + "2024-01-01 10:00"},
        {"report f a1 q1 %E shuffle s1 m=%E,n=1.5;2", "0", ""},
        {"report f a1 q1 %E shuffle s1 %E=1", "2160001", empty},
        {"report f a1 q1 %E shuffle s1 m=1%2C5", "2160001", PATTERN_TEXT + "1,5"},
        {"infer f a1 q1 T s1 p.x=1 1 1", "2160001 {}", PATTERN_TEXT + "p.x"},
        {"infer f a1 q1 T s1 p=%E 1 1", "0 partitionNum=12", ""},
        {"heartbeat f a1 q1 1 p.1 c1 1", "2160001", PATTERN_TEXT + "p.1"},
        {"report f a1 q.1 %E t;x s1 {}", "2160001", badQuery},
        // Pairs are checked in name order, name before value.
        {"report f a1 q1 %E shuffle s1 b=1%2C5,a.x=1", "2160001", PATTERN_TEXT + "a.x"},
    };
    // Counts, per opcode, the rows that passed the checks and so must have reached the stub; only
    // register, report and infer rows pass, so any other verb is taken as infer.
    std::map<uint16_t, size_t> sent;
    for (const auto &row : rows) {
        const std::string verb = row.command.substr(0, row.command.find(' '));
        // The harness tags each answer with the upper-cased verb, for example "REPORT" for
        // "report".
        std::string word = verb;
        for (auto &c : word) {
            c = static_cast<char>(toupper(c));
        }
        EXPECT_EQ(mClient.Ask(row.command, word), row.answer) << row.command;
        if (!row.lastError.empty()) {
            EXPECT_EQ(LastError(), row.lastError) << row.command;
        } else {
            uint16_t opcode = verb == "register" ? SQL_HISTORY_REGISTER
                              : verb == "report" ? REPORT_TUNING_METRICS
                                                 : INFER_BY_HISTORY;
            ++sent[opcode];
        }
    }
    // An empty content passes; the process name alone is checked.
    EXPECT_EQ(mClient.Ask("heartbeat f a1 q1 1 driver %E 1", "HEARTBEAT"), "0");
    EXPECT_EQ(mClient.Ask("heartbeat f a1 q1 1 driver %E 0", "HEARTBEAT"), "0");
    mStub.Drain();
    std::map<uint16_t, size_t> seen;
    for (const auto &line : mStub.mLines) {
        if (line.rfind("REQ ", 0) == 0) {
            // The id follows "REQ "; stoul stops at the next space.
            uint16_t id = static_cast<uint16_t>(std::stoul(line.substr(4)));
            // Heartbeats repeat on their own schedule, so they are left out of the comparison.
            if (id != TUNING_HEART_BEAT) {
                ++seen[id];
            }
        }
    }
    // Equal maps mean every rejected row sent nothing and every accepted row sent exactly one
    // request: here one register, two reports and two infers.
    EXPECT_EQ(seen, sent);
}

// What a heartbeat carried.
struct Beat {
    std::string key;
    uint32_t processType = 0;
    std::string processName;
    std::string content;
    bool alive = false;
};

bool DecodeBeat(const StubRequest &request, Beat &beat)
{
    common::HeartBeatMessage message;
    if (!DecodeRequest(request, message)) {
        return false;
    }
    // The heartbeat's namespace becomes the key (for example "f_a1_q1"), and its flag tells
    // whether the sender is still alive.
    beat = {message.mNs, message.mProcessType, message.mProcessName, message.mContent, message.mFlag};
    return true;
}

// The next heartbeat the stub got.
bool NextBeat(EngineStub &stub, Beat &beat, int limitMs)
{
    StubRequest request;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The remaining time is clamped at 0 so a passed deadline never becomes a negative wait.
        if (!stub.NextRequest(request, static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
            return false;
        }
        if (request.id == TUNING_HEART_BEAT) {
            return DecodeBeat(request, beat);
        }
    }
}

TEST_F(TuningOperations, HeartBeatStartsAndStopsOneSenderPerKey)
{
    StartInitialized(AnsweringScripts());
    const std::string start = "heartbeat f a1 q1 1 driver c1 1";
    const std::string stop = "heartbeat f a1 q1 1 driver c1 0";
    EXPECT_EQ(mClient.Ask(start, "HEARTBEAT"), "0");
    auto started = std::chrono::steady_clock::now();
    // The first beat went out before the call returned: ahead of a
    // registration sent after it.
    EXPECT_EQ(mClient.Ask("register f a1 q1 0 {}", "REGISTER"), "0 existHistory=true");
    StubRequest first;
    // The heartbeat must be the first request the stub saw, ahead of the registration that was
    // sent after the start call returned.
    ASSERT_TRUE(mStub.NextRequest(first));
    ASSERT_EQ(first.id, TUNING_HEART_BEAT);
    Beat beat;
    ASSERT_TRUE(DecodeBeat(first, beat));
    EXPECT_EQ(beat.key, "f_a1_q1");
    EXPECT_EQ(beat.processType, 1u);
    EXPECT_EQ(beat.processName, "driver");
    EXPECT_EQ(beat.content, "c1");
    EXPECT_TRUE(beat.alive);
    ASSERT_TRUE(NextBeat(mStub, beat, 6000));
    ASSERT_TRUE(NextBeat(mStub, beat, 6000));
    // Two more beats have to arrive within six seconds of the start.
    EXPECT_LE(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    EXPECT_TRUE(beat.alive);

    // A second start for a key that already has a sender is refused with 2080011, and so is a stop
    // for a key that has none.
    EXPECT_EQ(mClient.Ask(start, "HEARTBEAT"), "2080011");
    EXPECT_EQ(mClient.Ask(stop, "HEARTBEAT"), "0");
    // The stop's beat is the last one: none follows within two periods.
    mStub.Drain(4500);
    Beat last;
    // Takes every beat already buffered and keeps the last one.
    while (NextBeat(mStub, beat, 0)) {
        last = beat;
    }
    EXPECT_EQ(last.key, "f_a1_q1");
    EXPECT_FALSE(last.alive);
    EXPECT_EQ(mClient.Ask(stop, "HEARTBEAT"), "2080011");
    // After a stop the same key can be started again, and it begins beating with alive true.
    EXPECT_EQ(mClient.Ask(start, "HEARTBEAT"), "0");
    ASSERT_TRUE(NextBeat(mStub, beat, 5000));
    EXPECT_TRUE(beat.alive);

    // A null process name or content is rejected with 2000057, and each is logged once.
    EXPECT_EQ(mClient.Ask("heartbeat f a1 q1 1 %N c1 1", "HEARTBEAT"), "2000057");
    EXPECT_EQ(mClient.Count("Unexpected nullptr value processName"), 1u);
    EXPECT_EQ(mClient.Ask("heartbeat f a1 q1 1 driver %N 1", "HEARTBEAT"), "2000057");
    EXPECT_EQ(mClient.Count("Unexpected nullptr value content"), 1u);
}

}  // namespace
}  // namespace ryx::test
