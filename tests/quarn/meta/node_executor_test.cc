// The executor reply message and the manager's heart-beat operations on the
// process-wide registry.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cluster/heart_beat_manager.h"
#include "quarn/meta/node_executor.h"
#include "quarn/meta/shuffle_metadata_manager.h"
#include "support/log_capture.h"

namespace ryx::quarn {
namespace {

using test::LogCapture;

// Copies the serialized buffer into a string, so it can be fed to a second message on its own.
std::string Bytes(const NodeExecutor &message)
{
    return std::string(reinterpret_cast<const char *>(message.SerializedData()), message.SerializedDataSize());
}

// Feeds the bytes to the message and then deserializes them. 1 stands for a refusal of the raw
// input and is kept apart from the codes Deserialize returns, which the tests compare against.
RyxResult ReadInto(NodeExecutor &message, std::string bytes)
{
    if (message.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true) != 0) {
        return 1;
    }
    return message.Deserialize();
}

TEST(NodeExecutorTest, RoundTripsTheList)
{
    // Zero and the largest uint32 test both ends of the range. The empty list must come back empty
    // and be accepted rather than refused.
    for (const auto &ids : {std::vector<uint32_t>{9, 0, 4294967295u}, std::vector<uint32_t>{}}) {
        NodeExecutor out(ids);
        ASSERT_EQ(out.Serialize(), 0u);
        NodeExecutor in;
        ASSERT_EQ(ReadInto(in, Bytes(out)), 0u);
        EXPECT_EQ(in.mExecutors, ids);
    }
}

TEST(NodeExecutorTest, RefusedBytesNameWhatIsMissing)
{
    flatbuffers::FlatBufferBuilder builder;
    // Builds a well-formed TExecutors table that has no executors vector.
    builder.Finish(CreateTExecutors(builder));  // a table without the field
    std::string withoutField(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());
    struct Row {
        const char *name;
        std::string bytes;
        const char *label;
    } rows[] = {
        {"without executors", withoutField, "Unexpected nullptr value (executors)"},
        {"garbage", std::string("\x07\x00\x00", 3), "Unexpected nullptr value (instance)"},
        {"offset past the end", std::string("\xff\xff\x00\x00\x00\x00\x00\x00", 8),
         "Unexpected nullptr value (instance)"},
    };
    // Each malformed buffer must fail with the same code and leave mExecutors empty. Only the
    // logged label tells apart a missing table from a missing field.
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        NodeExecutor in;
        EXPECT_EQ(ReadInto(in, row.bytes), 2020015u);
        EXPECT_TRUE(log.HasLineEndingWith(row.label));
        EXPECT_TRUE(in.mExecutors.empty());
    }
    // A message that was never given input fails with the same code as malformed bytes.
    NodeExecutor none;
    EXPECT_EQ(none.Deserialize(), 2020015u);
}

// Whole seconds on the wall clock, the unit the heart-beat entries store.
int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(ManagerHeartBeatTest, UpdateRefreshesAndStopRemovesTheEntryOfThisApplication)
{
    // The two managers share the service type and process name and differ only in application id,
    // which shows that the registry keeps one entry per application.
    Ref<ShuffleMetadataManager> manager = new ShuffleMetadataManager();
    manager->mAppId = "app_hb_1";
    Ref<ShuffleMetadataManager> other = new ShuffleMetadataManager();
    other->mAppId = "app_hb_2";

    int64_t before = Now();
    manager->UpdateHeartBeat(3, "exec1");
    other->UpdateHeartBeat(3, "exec1");
    auto entry = cluster::HeartBeatManager::GetOrCreateManager(3, "app_hb_1", "exec1");
    ASSERT_NE(entry, nullptr);
    EXPECT_GE(entry->mLastHeartBeatTime.load(), before);
    EXPECT_LE(entry->mLastHeartBeatTime.load(), Now());

    // A refresh writes the same entry.
    entry->mLastHeartBeatTime.store(before - 300);
    // The entry was set 300 seconds back, so the refresh can be seen: its time must climb back to
    // at least before.
    manager->UpdateHeartBeat(3, "exec1");
    EXPECT_GE(entry->mLastHeartBeatTime.load(), before);
    // The same pointer shows that UpdateHeartBeat rewrote the existing entry instead of adding
    // one.
    EXPECT_EQ(cluster::HeartBeatManager::GetOrCreateManager(3, "app_hb_1", "exec1").Get(), entry.Get());

    {
        LogCapture log;
        manager->StopHeartBeat(3, "exec1");
        EXPECT_TRUE(log.HasLineEndingWith(
            "Shuffle metadata manager stop heart beat of app: app_hb_1 serviceType: 3 processName: exec1"));
    }
    // Only that entry went: asking again makes a new one; the other application keeps its own.
    auto renewed = cluster::HeartBeatManager::GetOrCreateManager(3, "app_hb_1", "exec1");
    // A different pointer shows that StopHeartBeat removed app_hb_1's entry, so the lookup built a
    // new one.
    EXPECT_NE(renewed.Get(), entry.Get());
    EXPECT_GE(cluster::HeartBeatManager::GetOrCreateManager(3, "app_hb_2", "exec1")->mLastHeartBeatTime.load(), before);
    // The registry is process-wide, so both prefixes are cleared to keep these entries away from
    // other tests.
    cluster::HeartBeatManager::RemoveManagersByPrefix("app_hb_1");
    cluster::HeartBeatManager::RemoveManagersByPrefix("app_hb_2");
}

}  // namespace
}  // namespace ryx::quarn
