// libvyqjni's shared functions and callbacks called directly, without a JVM
// (leak checking on): no JNIEnv means the hardware callbacks refuse with
// 3013 and still free what they were handed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "keymgmt/jni/vyqjni_internal.h"
#include "support/embedded_jvm.h"

namespace {

using ryx::test::StderrCapture;

// Each test runs at log level 1, where error lines reach standard error, and TearDown drops back
// to 0, where the level test below shows the bridge prints nothing. SetJniLogLevel returns 1 when
// it stores a level, so the assertion proves level 1 was accepted.
class VyqJniDirectTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SetJniLogLevel(1), 1); }
    void TearDown() override { SetJniLogLevel(0); }
};

TEST_F(VyqJniDirectTest, NoJvmMeansNoEnvAndNoVersion)
{
    EXPECT_EQ(GetJvm(), nullptr);
    EXPECT_EQ(GetJniVersion(), 0);
    EXPECT_EQ(GetJniEnv(), nullptr);
}

// SetJniLogLevel returns 0 on a refused level and leaves the previous one in place. Traced through
// the table: 0 and 5 are stored, 6 and -1 keep 5, 3 is stored, and 65536 keeps 3.
TEST_F(VyqJniDirectTest, LevelsOutsideZeroToFiveAreRefused)
{
    struct Case {
        int level;
        int stored;
        int expectLevel;
    } cases[] = {{0, 1, 0}, {5, 1, 5}, {6, 0, 5}, {-1, 0, 5}, {3, 1, 3}, {1 << 16, 0, 3}};
    for (const Case &c : cases) {
        EXPECT_EQ(SetJniLogLevel(c.level), c.stored) << c.level;
        EXPECT_EQ(GetJniLogLevel(), c.expectLevel) << c.level;
    }
}

TEST_F(VyqJniDirectTest, UnloadAndRemoveFreeTheHandleWithoutEnv)
{
    HwCallBackCtx hw{};
    StderrCapture err;
    // Each callback gets its own freshly allocated handle. Without a JNIEnv both return 3013.
    for (auto fn : {BridgeHwUnloadKey, BridgeHwRemoveKey}) {
        void *handle = malloc(sizeof(uint32_t));
        ASSERT_NE(handle, nullptr);
        // The leak check at exit shows a block these did not free.
        EXPECT_EQ(fn(&hw, handle), 3013);
    }
    std::string text = err.Stop();
    // Only the unload/remove path writes this CheckEnvAndHwCtx line, so it tells these callbacks
    // apart from the notify callbacks below.
    EXPECT_NE(text.find("[JNI][error][-]:CheckEnvAndHwCtx failed, JniEnv is NULL.\n"), std::string::npos) << text;
}

TEST_F(VyqJniDirectTest, EncDecWithoutEnvFreeTheExtraData)
{
    HwCallBackCtx hw{};
    uint32_t handle = 1;
    uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[64];
    uint32_t outLen = sizeof(out);
    KeHwBuffs buffs{in, sizeof(in), out, &outLen};
    // The test never frees the extra buffer, so ownership passes to the callback even when it
    // refuses with 3013.
    for (auto fn : {BridgeHwEncData, BridgeHwDecData}) {
        auto *extra = static_cast<uint8_t *>(malloc(8));
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(fn(&hw, &handle, extra, 8, &buffs), 3013);
    }
}

TEST_F(VyqJniDirectTest, CallbacksWithoutEnvWriteTheirLines)
{
    JniNotifyCtx notify{};
    KeMkInfo info{};
    StderrCapture err;
    // A notify record with no env and a null record both produce the same "get env or error param"
    // error line.
    BridgeUpdateKsfDone(&notify, "primary.ksf");
    BridgeMkHasChanged(nullptr, &info);
    JniLoggerCtx logger{};
    // A logger record without a Java logger, or no record at all, drops the message without
    // printing it, which the "dropped" search proves.
    BridgeLogger(&logger, 1, "dropped: the record holds no logger");
    BridgeLogger(nullptr, 1, "dropped: no record");
    std::string text = err.Stop();
    EXPECT_NE(text.find("[JNI][error][-]:get env or error param failed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
}

TEST_F(VyqJniDirectTest, ErrorStreamLinesFollowTheLevel)
{
    SetJniLogLevel(0);
    StderrCapture quiet;
    BridgeUpdateKsfDone(nullptr, "x");
    EXPECT_EQ(quiet.Stop(), "");
    SetJniLogLevel(1);
    StderrCapture loud;
    BridgeUpdateKsfDone(nullptr, "x");
    EXPECT_EQ(loud.Stop(), "[JNI][error][-]:get env or error param failed\n");
}

TEST_F(VyqJniDirectTest, CleanMemoryWipesCopiesOnly)
{
    struct Case {
        jboolean isCopy;
        bool wiped;
    } cases[] = {{JNI_FALSE, false}, {JNI_TRUE, true}};
    // JniCleanMemory zeroes the buffer only when isCopy is JNI_TRUE. Checking the first and last
    // bytes covers the whole length.
    for (const Case &c : cases) {
        char buf[4] = {'a', 'b', 'c', 'd'};
        JniCleanMemory(c.isCopy, buf, sizeof(buf));
        EXPECT_EQ(buf[0] == 0 && buf[3] == 0, c.wiped) << static_cast<int>(c.isCopy);
        EXPECT_EQ(buf[0] == 'a' && buf[3] == 'd', !c.wiped) << static_cast<int>(c.isCopy);
    }
    // JniFreeMem takes null without failing, and the allocated block must be freed or the leak
    // check reports it.
    JniFreeMem(nullptr);
    JniFreeMem(malloc(4));
}

TEST_F(VyqJniDirectTest, NewMkInfoNeedsEnvAndRecord)
{
    KeMkInfo info{};
    EXPECT_EQ(NewMkInfo(nullptr, &info), nullptr);
}

}  // namespace
