// The heartbeat senders with real engines against stub services: type 1
// beats reach the tuning stub, type 0 beats the metadata stub.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "common/api/base_api_util.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/opcodes.h"
#include "engine_test_env.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "tuning/rpc/tuning_opcodes.h"
#include "tuning/rpc/tuning_rpc_engine.h"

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

struct Beat {
    HeartBeatMessage message;
    Clock::time_point at;
};

class HeartBeatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mTuningPort = ryx::test::FreePort();
        mMetaPort = ryx::test::FreePort();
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
    auto previous = beat.at;
    ASSERT_TRUE(NextBeat(mTuningStub, tuning::TUNING_HEART_BEAT, beat));
    EXPECT_GT(beat.at - previous, std::chrono::milliseconds(1500));
    EXPECT_LT(beat.at - previous, std::chrono::milliseconds(3500));

    // A stop in the middle of the wait does not wait it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto stopping = Clock::now();
    ASSERT_EQ(BaseApiUtil::StopHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(1));
    ASSERT_TRUE(NextBeat(mTuningStub, tuning::TUNING_HEART_BEAT, beat));
    EXPECT_FALSE(beat.message.mFlag);
    EXPECT_TRUE(HasLine(mLog, "app_1 with process name proc stop to send heart beat"));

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
    mTuningStub.Kill(SIGKILL);
    rpc::OobSetRetrySleep([](uint32_t) {});
    ASSERT_EQ(BaseApiUtil::StartHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
    const std::string failed = "Failed to send shuffle heartBeat as appName: app_1 processType: 1, process name: proc";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ryx::test::CountLines(mLog, failed) < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(ryx::test::CountLines(mLog, failed), 3u);
    EXPECT_EQ(BaseApiUtil::StopHeartBeat("app_1", 1, "proc", "c"), RYX_OK);
}

}  // namespace
}  // namespace ryx::common
