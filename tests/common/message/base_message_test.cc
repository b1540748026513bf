// The message base through the heartbeat message: input hand-over, the
// thread-local builders, and the heartbeat's own text rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "common/message/heart_beat_message.h"
#include "common/util/result.h"
#include "support/log_capture.h"

namespace ryx::common {
namespace {

using test::LogCapture;

// Copies the serialized bytes into a string, so the comparisons below keep their value even after
// a later Serialize reuses the thread's builder.
std::string Bytes(const BaseMessage &message)
{
    return std::string(reinterpret_cast<const char *>(message.SerializedData()), message.SerializedDataSize());
}

TEST(BaseMessageTest, RefusedInputLeavesTheMessageWithoutInput)
{
    char byte = 0;
    struct Case {
        char *data;
        uint32_t size;
        const char *log;
    };
    // One case passes a null pointer with a nonzero size, the other a real pointer with size 0.
    // Each case expects its own log line, ending with the size it refused.
    const Case cases[] = {{nullptr, 16, "] set_input_raw_data input rawData is null."},
                          {&byte, 0, "] set_input_raw_data input size <= 0. size:0"}};
    for (const auto &c : cases) {
        LogCapture capture;
        auto message = MakeRef<HeartBeatMessage>();
        EXPECT_EQ(message->SetInputRawData(c.data, c.size), RYX_ERR_MESSAGE);
        EXPECT_TRUE(capture.HasLineEndingWith(c.log));
        // Once the input is refused, no input pointer is stored, so Deserialize stops at its null
        // check and logs the instance line.
        EXPECT_EQ(message->InputRawData(), nullptr);
        EXPECT_EQ(message->Deserialize(), RYX_ERR_MESSAGE);
        EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value (instance)"));
    }
}

TEST(BaseMessageTest, InputMayBeFreedOnceReadOrWhenCopied)
{
    auto original =
        MakeRef<HeartBeatMessage>(std::string("app"), uint8_t{1}, std::string("proc"), std::string("text"), true);
    ASSERT_EQ(original->Serialize(), 0u);
    // Runs once borrowing the caller's buffer (copy false) and once letting the message copy it
    // (copy true).
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        auto input = std::make_unique<char[]>(original->SerializedDataSize());
        std::memcpy(input.get(), original->SerializedData(), original->SerializedDataSize());
        auto message = MakeRef<HeartBeatMessage>();
        ASSERT_EQ(message->SetInputRawData(input.get(), original->SerializedDataSize(), copy), 0u);
        EXPECT_EQ(message->InputRawDataSize(), original->SerializedDataSize());
        // A copied input is freed before Deserialize. A borrowed one has to stay alive until
        // Deserialize returns and is only freed at the next reset. Reading the fields after that
        // shows the message holds its own strings.
        if (copy) {
            input.reset();  // the message owns its copy
        }
        ASSERT_EQ(message->Deserialize(), 0u);
        input.reset();
        EXPECT_EQ(message->mNs, "app");
        EXPECT_EQ(message->mContent, "text");
        EXPECT_TRUE(message->mFlag);
    }
}

TEST(BaseMessageTest, HeartBeatTextsAreCutAtTheirFirstNul)
{
    // Passing explicit lengths keeps the embedded NULs, for example 5 bytes for "app\0x". The
    // round trip is expected to give back only the text before the first NUL, here "app", "exec"
    // and "c".
    auto message = MakeRef<HeartBeatMessage>(std::string("app\0x", 5), uint8_t{0}, std::string("exec\0-1", 7),
                                             std::string("c\0", 2), false);
    ASSERT_EQ(message->Serialize(), 0u);
    std::string bytes = Bytes(*message);
    auto back = MakeRef<HeartBeatMessage>();
    // Not copied: bytes is a local that outlives the Deserialize below.
    back->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(back->Deserialize(), 0u);
    EXPECT_EQ(back->mNs, "app");
    EXPECT_EQ(back->mProcessName, "exec");
    EXPECT_EQ(back->mContent, "c");
}

// A's bytes live in the thread's builder until B is built there.
TEST(BaseMessageTest, BuilderHoldsOnlyTheLastMessageBuiltInIt)
{
    auto a = MakeRef<HeartBeatMessage>(std::string("a"), uint8_t{1}, std::string("pa"), std::string("ca"), true);
    auto b = MakeRef<HeartBeatMessage>(std::string("b"), uint8_t{2}, std::string("pb"), std::string("cb"), false);
    // The same thread-local 256 builder that Serialize uses on this thread, read directly to see
    // what it holds.
    auto &builder = BaseMessage::ThreadBuilders().fbBuilder256;
    auto inBuilder = [&] {
        return std::string(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());
    };
    ASSERT_EQ(a->Serialize(), 0u);
    const std::string bytesA = Bytes(*a);
    ASSERT_EQ(b->Serialize(), 0u);
    const std::string bytesB = Bytes(*b);
    // After b is built, the builder holds b's bytes. Serializing a again rebuilds a's bytes in it,
    // identical to the first time.
    EXPECT_EQ(inBuilder(), bytesB);
    EXPECT_NE(bytesA, bytesB);
    ASSERT_EQ(a->Serialize(), 0u);
    EXPECT_EQ(inBuilder(), bytesA);
    EXPECT_EQ(Bytes(*a), bytesA);
}

TEST(BaseMessageTest, ThreadsSerializeInTheirOwnBuilders)
{
    // Counts failed serializations and round trips that come back with the wrong text. It is
    // atomic because both threads add to it.
    std::atomic<int> mismatches{0};
    auto work = [&](const std::string &name) {
        // The two names differ in length, so a builder shared between the threads would mix one
        // thread's text into the other's round trip.
        auto message = MakeRef<HeartBeatMessage>(name, uint8_t{7}, name, name, true);
        for (int i = 0; i < 2000; ++i) {
            if (message->Serialize() != 0) {
                ++mismatches;
                continue;
            }
            auto back = MakeRef<HeartBeatMessage>();
            // const_cast only adapts the type to SetInputRawData's char pointer. The data is
            // borrowed, not copied; it stays unchanged because this thread serializes nothing else
            // before Deserialize.
            back->SetInputRawData(reinterpret_cast<char *>(const_cast<uint8_t *>(message->SerializedData())),
                                  message->SerializedDataSize());
            if (back->Deserialize() != 0 || back->mNs != name || back->mContent != name) {
                ++mismatches;
            }
        }
    };
    std::thread first(work, "first-thread");
    std::thread second(work, "second");
    first.join();
    second.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Expects the shared null-pointer flag to still be unset after both threads finish.
    EXPECT_FALSE(BaseMessage::gNullPtr);
}

}  // namespace
}  // namespace ryx::common
