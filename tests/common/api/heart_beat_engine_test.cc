// The heartbeat senders with real engines against stub services: type 1
// beats reach the tuning stub, type 0 beats the metadata stub.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "common/api/base_api_util.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/opcodes.h"
#include "common/util/alloc_fault.h"
#include "engine_test_env.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "tuning/rpc/tuning_opcodes.h"
#include "tuning/rpc/tuning_rpc_engine.h"

extern char **environ;

namespace ryx::common {
namespace {

using Clock = std::chrono::steady_clock;
using ryx::test::HasLine;
using ryx::test::StubRequest;

void SetLeader(const std::string &ip)
{
    auto record = MetaNodeInfo::GetInstance();
    std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
    record->mLeaderIp = ip;
}

void NoSleep(uint32_t) {}

uint16_t ChildPort(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? static_cast<uint16_t>(std::atoi(value)) : ryx::test::FreePort();
}

struct Beat {
    HeartBeatMessage message;
    Clock::time_point at;
};

class HeartBeatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A child run of the exit test takes the parent's stubs.
        mTuningPort = ChildPort("RYX_HB_TUNING_PORT");
        mMetaPort = ChildPort("RYX_HB_META_PORT");
        ASSERT_TRUE(ryx::test::LoadRegistry(mHome, {"ryx.tuning.rpc.server.port = " + std::to_string(mTuningPort),
                                                    "ryx.quarn.rpc.shuffle_meta.port = " + std::to_string(mMetaPort)}));
        SetLeader("127.0.0.1");
        tuning::TuningRpcEngine::mRetrySleep = NoSleep;
        quarn::ShuffleMetaRPCEngine::mRetrySleep = NoSleep;
    }

    void StartTuning()
    {
        ASSERT_TRUE(mTuningStub.Start(mTuningPort, {}));
        auto engine = tuning::TuningRpcEngine::CreateInstance(1000, true);
        ASSERT_EQ(engine->Initialize(), RYX_OK);
    }

    bool NextBeat(ryx::test::EngineStub &stub, uint16_t id, Beat &beat, int limitMs = 15000)
    {
        StubRequest request;
        if (!stub.NextRequest(request, limitMs)) {
            return false;
        }
        beat.at = Clock::now();
        EXPECT_EQ(request.id, id);
        std::string bytes = request.bytes;
        return beat.message.SetInputRawData(bytes.data(), bytes.size(), true) == RYX_OK &&
               beat.message.Deserialize() == RYX_OK;
    }

    ryx::test::LogCapture mLog;
    ryx::test::TestRyxHome mHome;
    ryx::test::EngineStub mTuningStub;
    ryx::test::EngineStub mMetaStub;
    uint16_t mTuningPort = 0;
    uint16_t mMetaPort = 0;
};

TEST_F(HeartBeatTest, TuningBeatsAtStartEveryTwoSecondsAndAtStop)
{
    StartTuning();
    auto started = Clock::now();
    ASSERT_EQ(BaseApiUtil::StartHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
    Beat beat;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(NextBeat(mTuningStub, tuning::TUNING_HEART_BEAT, beat));
        EXPECT_LT(beat.at - started, std::chrono::milliseconds(500));
        EXPECT_EQ(beat.message.mNs, "app_1");
        EXPECT_EQ(beat.message.mProcessType, 1);
        EXPECT_EQ(beat.message.mProcessName, "proc");
        EXPECT_EQ(beat.message.mContent, "c");
        EXPECT_TRUE(beat.message.mFlag);
    }
    EXPECT_TRUE(HasLine(mLog, "app_1 with process name proc start to send heart beat"));

    // Another type and name for the same application: refused, rate kept.
    EXPECT_EQ(BaseApiUtil::StartHeartBeat("app_1", 0, "other", "c"), RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "Heart beat of appName: app_1 processType: 0, process name: other has already started."));
    for (int i = 0; i < 3; ++i) {
        auto previous = beat.at;
        ASSERT_TRUE(NextBeat(mTuningStub, tuning::TUNING_HEART_BEAT, beat));
        EXPECT_GT(beat.at - previous, std::chrono::milliseconds(1500));
        EXPECT_LT(beat.at - previous, std::chrono::milliseconds(3500));
        EXPECT_TRUE(beat.message.mFlag);
    }

    // A stop in the middle of the wait does not wait it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto stopping = Clock::now();
    ASSERT_EQ(BaseApiUtil::StopHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(1));
    ASSERT_TRUE(NextBeat(mTuningStub, tuning::TUNING_HEART_BEAT, beat));
    EXPECT_FALSE(beat.message.mFlag);
    EXPECT_TRUE(HasLine(mLog, "app_1 with process name proc stop to send heart beat"));
    // The flag-false beat is the last one.
    size_t seen = mTuningStub.SeenRequests();
    mTuningStub.Drain();
    EXPECT_EQ(mTuningStub.SeenRequests(), seen);

    EXPECT_EQ(BaseApiUtil::StopHeartBeat("app_1", 1, "proc", "c"), RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "Heart beat of appName: app_1 processType: 1, process name: proc is already stopped."));
    EXPECT_EQ(BaseApiUtil::StopHeartBeat("never", 1, "proc", "c"), RYX_FAIL);

    // A restart sends again.
    ASSERT_EQ(BaseApiUtil::StartHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
    ASSERT_TRUE(NextBeat(mTuningStub, tuning::TUNING_HEART_BEAT, beat));
    EXPECT_TRUE(beat.message.mFlag);
    ASSERT_EQ(BaseApiUtil::StopHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
}

TEST_F(HeartBeatTest, ShuffleBeatsReachTheLeader)
{
    ASSERT_TRUE(mMetaStub.Start(mMetaPort, {}));
    auto engine = quarn::ShuffleMetaRPCEngine::CreateInstance(1000, true, Ref<quarn::ShuffleServerRPCEngine>());
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    ASSERT_EQ(BaseApiUtil::StartHeartBeat("app_0", 0, "exec", "c"), RYX_OK);
    Beat beat;
    ASSERT_TRUE(NextBeat(mMetaStub, HEART_BEAT, beat));
    EXPECT_EQ(beat.message.mNs, "app_0");
    EXPECT_EQ(beat.message.mProcessType, 0);
    ASSERT_EQ(BaseApiUtil::StopHeartBeat("app_0", 0, "exec", "c"), RYX_OK);
}

TEST_F(HeartBeatTest, OtherTypesAndMissingEnginesSendNothing)
{
    ASSERT_TRUE(mTuningStub.Start(mTuningPort, {}));
    // No tuning engine made yet: type 1 sends nothing, logs nothing.
    ASSERT_EQ(BaseApiUtil::StartHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
    ASSERT_EQ(BaseApiUtil::StartHeartBeat("app_2", 2, "proc", "c"), RYX_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(BaseApiUtil::StopHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
    EXPECT_EQ(BaseApiUtil::StopHeartBeat("app_2", 2, "proc", "c"), RYX_OK);
    for (const auto &[level, text] : mLog.Lines()) {
        EXPECT_LT(level, static_cast<int>(spdlog::level::err)) << text;
    }
    EXPECT_EQ(mTuningStub.SeenRequests(), 0u);
}

TEST_F(HeartBeatTest, FailedBeatsAreLoggedAndTheCyclesGoOn)
{
    StartTuning();
    ASSERT_EQ(BaseApiUtil::StartHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
    mTuningStub.Kill(SIGKILL);
    rpc::OobSetRetrySleep([](uint32_t) {});
    const std::string failed = "Failed to send shuffle heartBeat as appName: app_1 processType: 1, process name: proc";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ryx::test::CountLines(mLog, failed) < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(ryx::test::CountLines(mLog, failed), 3u);
    // The last beat, on the caller's thread, fails too: the caller is told.
    EXPECT_EQ(BaseApiUtil::StopHeartBeat("app_1", 1, "proc", "c"), RYX_ERR_META_CALL);
}

// The beats sent on the caller's thread report what the leader answered: a
// refused first beat starts nothing (a retry sends again), a refused last
// beat still stops the sender.
TEST_F(HeartBeatTest, RefusedBeatsOnTheCallersThreadFailTheCall)
{
    // Answers in turn: the first start's beat and the thread's first beat,
    // then a refusal for every beat after.
    ASSERT_TRUE(
        mMetaStub.Start(mMetaPort, {ryx::test::StubScript(HEART_BEAT, 0, 0), ryx::test::StubScript(HEART_BEAT, 0, 0),
                                    ryx::test::StubScript(HEART_BEAT, 0, 2060203)}));
    auto engine = quarn::ShuffleMetaRPCEngine::CreateInstance(1000, true, Ref<quarn::ShuffleServerRPCEngine>());
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    ASSERT_EQ(BaseApiUtil::StartHeartBeat("app_0", 0, "exec", "c"), RYX_OK);
    Beat beat;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(NextBeat(mMetaStub, HEART_BEAT, beat));
        EXPECT_TRUE(beat.message.mFlag);
    }
    EXPECT_EQ(BaseApiUtil::StopHeartBeat("app_0", 0, "exec", "c"), RYX_ERR_META_CALL);
    do {
        ASSERT_TRUE(NextBeat(mMetaStub, HEART_BEAT, beat));
    } while (beat.message.mFlag);
    EXPECT_EQ(BaseApiUtil::StopHeartBeat("app_0", 0, "exec", "c"), RYX_FAIL);

    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(BaseApiUtil::StartHeartBeat("app_0", 0, "exec", "c"), RYX_ERR_META_CALL) << start;
        ASSERT_TRUE(NextBeat(mMetaStub, HEART_BEAT, beat)) << start;
        EXPECT_TRUE(beat.message.mFlag);
    }
    EXPECT_EQ(BaseApiUtil::StopHeartBeat("app_0", 0, "exec", "c"), RYX_FAIL);
    // No thread beats for the refused starts.
    size_t seen = mMetaStub.SeenRequests();
    mMetaStub.Drain(500);
    EXPECT_EQ(mMetaStub.SeenRequests(), seen);
}

TEST_F(HeartBeatTest, AllocationFailuresAndARestartAfterAFailedThreadStart)
{
    StartTuning();
    FailNextAllocation();
    EXPECT_EQ(BaseApiUtil::StartHeartBeat("app_1", 1, "proc", "c"), RYX_ERR_NULLPTR);
    EXPECT_TRUE(HasLine(mLog, "Unexpected nullptr value threadPtr"));
    EXPECT_EQ(mTuningStub.SeenRequests(), 0u);

    // The thread cannot be made: the immediate beat went out, and the
    // sender stays registered and running until it is stopped.
    Ref<HeartBeatThread> sender(new HeartBeatThread("app_1", 1, "proc", "c"));
    ASSERT_EQ(BaseApiUtil::PutIfAbsent("app_1", sender), RYX_OK);
    FailNextAllocation();
    EXPECT_EQ(sender->Start(), RYX_ERR_NULLPTR);
    EXPECT_TRUE(HasLine(mLog, "Unexpected nullptr value mHbThread"));
    EXPECT_TRUE(sender->mRunning);
    Beat beat;
    ASSERT_TRUE(NextBeat(mTuningStub, tuning::TUNING_HEART_BEAT, beat));
    EXPECT_TRUE(beat.message.mFlag);
    EXPECT_EQ(BaseApiUtil::StartHeartBeat("app_1", 1, "proc", "c"), RYX_FAIL);
    ASSERT_EQ(BaseApiUtil::StopHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
    ASSERT_TRUE(NextBeat(mTuningStub, tuning::TUNING_HEART_BEAT, beat));
    EXPECT_FALSE(beat.message.mFlag);
    EXPECT_FALSE(sender->mRunning);

    // A fresh start beats at once and from its thread.
    ASSERT_EQ(BaseApiUtil::StartHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(NextBeat(mTuningStub, tuning::TUNING_HEART_BEAT, beat));
        EXPECT_TRUE(beat.message.mFlag);
    }
    ASSERT_EQ(BaseApiUtil::StopHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
}

// Processes that exit with both kinds of senders running, at moments spread
// over a beat period: the senders stop before the engines they use go.
TEST_F(HeartBeatTest, RunningSendersStopAtExit)
{
    if (const char *delay = std::getenv("RYX_HB_EXIT_DELAY_MS")) {
        // Only the process-wide handles keep the engines: exit destroys no
        // local of this frame.
        bool ready = false;
        {
            auto meta = quarn::ShuffleMetaRPCEngine::CreateInstance(1000, true, Ref<quarn::ShuffleServerRPCEngine>());
            auto tuning = tuning::TuningRpcEngine::CreateInstance(1000, true);
            ready = meta->Initialize() == RYX_OK && tuning->Initialize() == RYX_OK;
        }
        // Runs after the senders' own exit step and before the handles go.
        std::atexit([] {
            std::lock_guard<std::mutex> lock(BaseApiUtil::heartBeatLock);
            if (!BaseApiUtil::g_HeartBeatFlag.empty()) {
                std::fputs("senders still registered at exit\n", stderr);
                std::_Exit(4);
            }
        });
        if (!ready || BaseApiUtil::StartHeartBeat("app_0", 0, "exec", "c") != RYX_OK ||
            BaseApiUtil::StartHeartBeat("app_1", 1, "proc", "c") != RYX_OK) {
            std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
        std::exit(0);
    }
    // Slow answers keep the senders inside their calls when a child exits.
    ASSERT_TRUE(mTuningStub.Start(mTuningPort, {ryx::test::StubScript(tuning::TUNING_HEART_BEAT, 300, 0)}));
    ASSERT_TRUE(mMetaStub.Start(mMetaPort, {ryx::test::StubScript(HEART_BEAT, 300, 0)}));
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    env.push_back("RYX_HB_TUNING_PORT=" + std::to_string(mTuningPort));
    env.push_back("RYX_HB_META_PORT=" + std::to_string(mMetaPort));
    // Five children at a time, exit moments spread over 0 to 2.1 s.
    for (int batch = 0; batch < 4; ++batch) {
        std::vector<std::future<ryx::test::ProcessResult>> runs;
        for (int run = batch * 5; run < batch * 5 + 5; ++run) {
            std::vector<std::string> childEnv = env;
            childEnv.push_back("RYX_HB_EXIT_DELAY_MS=" + std::to_string(run * 2100 / 19));
            std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>&1",
                                          "sh",      self, "--gtest_filter=HeartBeatTest.RunningSendersStopAtExit"};
            runs.push_back(std::async(std::launch::async, ryx::test::RunProcess, argv, childEnv));
        }
        for (auto &run : runs) {
            auto result = run.get();
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_EQ(result.out.find("Sanitizer"), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("runtime error"), std::string::npos) << result.out;
        }
        // Keeps the stubs' output pipes from filling up.
        mTuningStub.Drain(50);
        mMetaStub.Drain(50);
    }
    // Every child reached both stubs.
    mTuningStub.Drain();
    mMetaStub.Drain();
    EXPECT_GE(mTuningStub.SeenRequests(), 20u);
    EXPECT_GE(mMetaStub.SeenRequests(), 20u);
}

}  // namespace
}  // namespace ryx::common
