// The tuning bridge in a java process: its natives over the bridge's own
// tuning state, against a stub tuning service, with the bridge and the
// libraries it loads in the case's install tree.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include "common/message/heart_beat_message.h"
#include "engine_test_env.h"
#include "tuning/message/tuning_metrics_generated.h"
#include "tuning/rpc/tuning_opcodes.h"
#include "support/jvm_sanitizer_env.h"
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

// The error code every refusing stub script returns. The bridge's replies in
// FailedCallsGiveTheirWords show its own codes, not this one.
constexpr uint32_t REFUSED = 2060205;
// The text logged for an empty identification. Tests count it to check how many refusals were
// logged, and where: with the "] " prefix, counts cover only logger lines.
const std::string EMPTY_PARAM = "Input param invalid, can't be empty.";

// A stub script that answers one registration with an existHistory entry set to value.
// AReplyTextThatDoesNotConvertFailsOnlyThatCall passes a byte that is not valid UTF-8.
std::string Registered(const std::string &value)
{
    RegisterResult registered;
    registered.mResult = {{"existHistory", value}};
    return StubScript(SQL_HISTORY_REGISTER, 0, 0, SerializedBytes(registered));
}

// The scripts for a working service: a registration answers existHistory=true and an inference
// answers partitionNum=12.
std::vector<std::string> AnsweringScripts()
{
    InferResult inferred;
    inferred.mResult = {{"partitionNum", "12"}};
    return {Registered("true"), StubScript(INFER_BY_HISTORY, 0, 0, SerializedBytes(inferred))};
}

class TuningJni : public TuningCase {
protected:
    void TearDown() override
    {
        // -Xcheck:jni warnings and uncaught Java exceptions both show up in the joined output
        // lines, so any of them fails the case.
        for (const auto &line : mClient.mLines) {
            EXPECT_EQ(line.find("WARNING in native method"), std::string::npos) << line;
            EXPECT_EQ(line.find("Exception in thread"), std::string::npos) << line;
        }
        TuningCase::TearDown();
    }

    // Tree with the bridge beside the client's libraries, leader record,
    // stub, and the probe class in a java process (output and log joined).
    void StartJvm(const std::vector<std::string> &stubArgs)
    {
        // The home, leader record and stub must all exist before the JVM starts, because the
        // bridge reads them on its first call.
        MakeHome();
        WriteLeader("127.0.0.1");
        StartStub(stubArgs);
        std::string bridge = mLibDir + "/libryx_tuning_jni.so";
        // The bridge is copied into the tree's library directory so that it sits beside the
        // libraries it loads.
        std::filesystem::copy_file(RYX_TUNING_JNI_LIBRARY, bridge);
        // The shell merges standard error into standard output and then execs env with the
        // remaining arguments. env sets mEnv and the sanitizer variables and runs java, so one
        // stream carries both the probe's replies and the log.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/env"};
        argv.insert(argv.end(), mEnv.begin(), mEnv.end());
        // A JVM that dies must not leave a core or an error file behind.
        struct rlimit none {};
        // The core limit of zero is set on this process and inherited by the launched child.
        setrlimit(RLIMIT_CORE, &none);
        std::vector<std::string> sanitizer = JvmSanitizerEnv();
        argv.insert(argv.end(), sanitizer.begin(), sanitizer.end());
        argv.insert(argv.end(),
                    {RYX_JAVA, "-Xcheck:jni", "-Xbatch", "-XX:ErrorFile=" + mScratch.Path() + "/hs_err_%p.log", "-cp",
                     RYX_JVM_CLASSES, "TuningJniProbe"});
        argv.push_back(bridge);
        ASSERT_TRUE(mClient.Launch(argv, true));
        ASSERT_TRUE(mClient.WaitFor("READY ", 60000));
    }

    // The probe command takes the field "f", the application "a1", the query, the configuration
    // path, the treatment and the caller's map text; the reply follows the REGISTER word.
    std::string Register(const std::string &query, const std::string &conf, int treatment, const std::string &map)
    {
        return mClient.Ask("register f a1 " + query + " " + conf + " " + std::to_string(treatment) + " " + map,
                           "REGISTER");
    }

    TempDir mScratch;

    // Nothing reached the stub beyond `expected` requests.
    void ExpectSeen(size_t expected)
    {
        // Drain runs first so that requests still in flight are counted before the total is
        // compared.
        mStub.Drain();
        EXPECT_EQ(mStub.SeenRequests(), expected);
    }
};

TEST_F(TuningJni, RefusalsBeforeAnyCallAndTheInitializePathRule)
{
    StartJvm(AnsweringScripts());
    // Empty identifications and null holders: 1, nothing sent. The register
    // and unregister lines go to standard output, before any logger exists.
    EXPECT_EQ(Register("%N", mEmptyDir.Path(), 0, "{}"), "1 {}");
    EXPECT_EQ(Register("%E", mEmptyDir.Path(), 0, "{}"), "1 {}");
    EXPECT_EQ(Register("q1", mEmptyDir.Path(), 0, "%N"), "1 %N");
    EXPECT_EQ(mClient.Ask("register %B a1 q1 " + mEmptyDir.Path() + " 0 {}", "REGISTER"), "1 {}");
    EXPECT_EQ(mClient.Ask("unregister %B a1 q1 0", "UNREGISTER"), "1");
    EXPECT_EQ(mClient.Ask("unregister f a1 %N 0", "UNREGISTER"), "1");
    // Six refusals so far, each logging the empty-parameter text once.
    EXPECT_EQ(mClient.Count(EMPTY_PARAM), 6u);
    for (const char *command :
         {"report %B a1 q1 shuffle st1 {}", "infer %B a1 q1 T s1 {} {}", "heartbeat %B a1 q1 1 driver c1 1",
          "report f a1 %N shuffle st1 %N", "infer f a1 q1 T s1 %N %N"}) {
        // Each reply word is the command's first word in upper case, for example "report" gives
        // "REPORT".
        std::string word = std::string(command).substr(0, std::string(command).find(' '));
        for (auto &c : word) {
            c = static_cast<char>(toupper(c));
        }
        // Only the first character is compared, since some replies carry a map after the status.
        EXPECT_EQ(mClient.Ask(command, word).substr(0, 1), "1") << command;
    }

    // A configuration path that does not exist fails Initialize.
    EXPECT_EQ(Register("q1", mEmptyDir.Path() + "/missing", 0, "x=y"), "1 existHistory=false,x=y");
    EXPECT_EQ(mClient.Count("Failed to initialize base api of : q1"), 1u);
    ExpectSeen(0);

    // After a bootstrap a missing path still fails, before the guard.
    EXPECT_EQ(Register("q1", mEmptyDir.Path(), 0, "{}"), "0 existHistory=true");
    EXPECT_EQ(Register("q1", mEmptyDir.Path() + "/missing", 0, "{}"), "1 existHistory=false");
    ExpectSeen(1);
}

TEST_F(TuningJni, NativesCarryTheirArgumentsToTheService)
{
    StartJvm(AnsweringScripts());
    StubRequest request;
    // Only the low 8 bits of the treatment count; the caller's entries stay.
    EXPECT_EQ(Register("q1", mEmptyDir.Path(), 257, "x=y"), "0 existHistory=true,x=y");
    ASSERT_TRUE(mStub.NextRequest(request));
    TuningSqlMessage sql;
    ASSERT_TRUE(DecodeRequest(request, sql));
    EXPECT_EQ(sql.mCommonInfo.field, "f");
    EXPECT_EQ(sql.mCommonInfo.appId, "a1");
    EXPECT_EQ(sql.mCommonInfo.queryIdent, "q1");
    EXPECT_EQ(sql.mHistoryTreatment, 1);

    EXPECT_EQ(mClient.Ask("unregister f a1 q1 0", "UNREGISTER"), "0");
    ASSERT_TRUE(mStub.NextRequest(request));
    ASSERT_EQ(request.id, SQL_HISTORY_UNREGISTER);
    TuningSqlMessage unregistered;
    ASSERT_TRUE(DecodeRequest(request, unregistered));
    EXPECT_FALSE(unregistered.mIsSuccess);

    // Null keys and values are not sent; the rest go in key order.
    EXPECT_EQ(mClient.Ask("report f a1 q1 shuffle st1 z=1,a=2.5,%N=x,k=%N", "REPORT"), "0");
    ASSERT_TRUE(mStub.NextRequest(request));
    ASSERT_EQ(request.id, REPORT_TUNING_METRICS);
    auto *table = flatbuffers::GetRoot<TTuningMetrics>(request.bytes.data());
    ASSERT_NE(table->metricsKey(), nullptr);
    ASSERT_EQ(table->metricsKey()->size(), 2u);
    EXPECT_EQ(table->metricsKey()->Get(0)->str(), "a");
    EXPECT_EQ(table->metricsKey()->Get(1)->str(), "z");
    // The metrics type is the library's to check; the identification the bridge's.
    EXPECT_EQ(mClient.Ask("report f a1 q1 %E st1 {}", "REPORT"), "2160001");
    EXPECT_EQ(mClient.Ask("report f a1 q1 shuffle %E {}", "REPORT"), "1");
    EXPECT_EQ(mClient.Count("] " + EMPTY_PARAM), 1u);

    EXPECT_EQ(mClient.Ask("infer f a1 q1 ADAPTIVE_PARTITION_NUM s1 {} {}", "INFER"), "0 partitionNum=12");
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, INFER_BY_HISTORY);

    // 257 arrives as process type 1, the low 8 bits, as with the treatment.
    EXPECT_EQ(mClient.Ask("heartbeat f a1 q1 257 driver c1 1", "HEARTBEAT"), "0");
    common::HeartBeatMessage beat;
    ASSERT_TRUE(mStub.NextRequest(request));
    ASSERT_EQ(request.id, TUNING_HEART_BEAT);
    ASSERT_TRUE(DecodeRequest(request, beat));
    EXPECT_EQ(beat.mProcessType, 1);
    EXPECT_EQ(beat.mProcessName, "driver");
    EXPECT_EQ(beat.mContent, "c1");
    // The same heartbeat a second time is answered with 2080011 instead of 0.
    EXPECT_EQ(mClient.Ask("heartbeat f a1 q1 257 driver c1 1", "HEARTBEAT"), "2080011");
    // An empty content is refused with 1.
    EXPECT_EQ(mClient.Ask("heartbeat f a1 q1 1 driver %E 1", "HEARTBEAT"), "1");
    // The last argument at 0 still gives 0.
    EXPECT_EQ(mClient.Ask("heartbeat f a1 q1 1 driver c1 0", "HEARTBEAT"), "0");
}

// The stub refuses each of the three opcodes. The bridge answers with its own codes, logs each
// failure, and returns the caller's map without additions.
TEST_F(TuningJni, FailedCallsGiveTheirWords)
{
    std::vector<std::string> scripts;
    for (uint16_t opcode : {SQL_HISTORY_REGISTER, SQL_HISTORY_UNREGISTER, INFER_BY_HISTORY}) {
        scripts.push_back(StubScript(opcode, 0, REFUSED));
    }
    StartJvm(scripts);
    EXPECT_EQ(Register("q1", mEmptyDir.Path(), 0, "{}"), "2140003 existHistory=false");
    EXPECT_EQ(mClient.Count("Failed to register SQL history of : q1 ret is: 2140003"), 1u);
    EXPECT_EQ(mClient.Ask("unregister f a1 q1 0", "UNREGISTER"), "2140003");
    EXPECT_EQ(mClient.Count("] Failed to unregister SQL query of identification: q1 ret is: 2140003"), 1u);
    // A failed inference is no success, and the map gains nothing.
    EXPECT_EQ(mClient.Ask("infer f a1 q1 ADAPTIVE_PARTITION_NUM s1 {} {}", "INFER"), "2160003 {}");
}

// A getter that throws: each native gives 1, nothing is sent and nothing
// reaches Java (TearDown finds no "Exception in thread").
TEST_F(TuningJni, AJavaExceptionInsideANativeIsItsFailure)
{
    // %T makes a getter throw inside the native. Each native returns 1, the stub sees nothing, and
    // the last registration succeeds, so those failures left no state that blocks later calls.
    StartJvm(AnsweringScripts());
    EXPECT_EQ(mClient.Ask("register %T a1 q1 " + mEmptyDir.Path() + " 0 {}", "REGISTER"), "1 {}");
    EXPECT_EQ(mClient.Ask("unregister %T a1 q1 0", "UNREGISTER"), "1");
    EXPECT_EQ(mClient.Ask("report %T a1 q1 shuffle st1 {}", "REPORT"), "1");
    EXPECT_EQ(mClient.Ask("infer %T a1 q1 T s1 {} {}", "INFER"), "1 {}");
    EXPECT_EQ(mClient.Ask("heartbeat %T a1 q1 1 driver c1 1", "HEARTBEAT"), "1");
    ExpectSeen(0);
    EXPECT_EQ(Register("q1", mEmptyDir.Path(), 0, "{}"), "0 existHistory=true");
}

TEST(TuningJniShape, ExportsExactlyItsNames)
{
    // nm lists the defined dynamic symbols and awk keeps their names. c++filt demangles them, sed
    // cuts off the parameter lists and sort orders them, so the output compares as plain text.
    // PATH is limited to the system directories.
    ProcessResult r = RunProcess({"/bin/sh", "-c",
                                  std::string("nm -D --defined-only ") + RYX_TUNING_JNI_LIBRARY +
                                      " | awk '{print $3}' | c++filt | sed 's/(.*//' | sort"},
                                 {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string natives;
    for (const char *name :
         {"HeartBeat", "InferByHistory", "RegisterSqlHistory", "ReportTuningMetrics", "UnRegisterSqlHistory"}) {
        natives += std::string("Java_com_tarvek_ryx_tuning_NativeTuning_native") + name + "\n";
    }
    // The list is exact: one extra or missing export fails. It holds the C entry points, the five
    // JNI natives and the ryx::common conversions.
    std::string expected = "ConvertInfo\nGetLastErrorMessage\nHeartBeat\nInferByHistory\nInitialize\n" + natives +
                           "RegisterSqlHistory\nReportTuningMetrics\nRyxTuningJniVersion\nUnRegisterSqlHistory\n"
                           "ryx::common::CheckParamsEmpty\nryx::common::JavaStringToString[abi:cxx11]\n"
                           "ryx::common::ParseJavaMapToMap[abi:cxx11]\nryx::common::ParseMapToJavaMap\n"
                           "ryx::common::StringToJavaString\nryx::common::UTF16StringToUTF8String[abi:cxx11]\n"
                           "ryx::common::UTF8StringToUTF16String\n";
    EXPECT_EQ(r.out, expected);
}

TEST_F(TuningJni, AReplyTextThatDoesNotConvertFailsOnlyThatCall)
{
    // The first registration answer carries a value that does not convert to a Java string; the
    // second answer is a normal one.
    StartJvm({Registered("\xff"), Registered("true")});
    EXPECT_EQ(Register("q1", mEmptyDir.Path(), 0, "{}"), "1 {}");
    // Only the failed call is reported, logged once; the following registration still returns
    // existHistory=true.
    EXPECT_EQ(mClient.Count("] The tuning bridge failed: "), 1u);
    EXPECT_EQ(Register("q1", mEmptyDir.Path(), 0, "{}"), "0 existHistory=true");
}

}  // namespace
}  // namespace ryx::test
