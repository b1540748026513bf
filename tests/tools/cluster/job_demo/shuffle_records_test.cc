// The demo shuffle's records and local-blob layouts: what a map task writes
// in each layout comes back whole where the reduce side finds it, through
// the client's own compressor for the compressed layout and through the
// daemon's slot rule for the plain one, and the sort writer's runs.
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "common/util/ref.h"
#include "quarn/sdk/shuffle/base/blob_compressor.h"
#include "tools/cluster/job_demo/shuffle_records.h"
#include "tools/cluster/job_demo/sort_writer.h"

namespace {

using namespace ryx::tools;

uint32_t Be32(const char *at)
{
    uint32_t value = 0;
    for (int b = 0; b < 4; ++b) {
        value = (value << 8) | static_cast<uint8_t>(at[b]);
    }
    return value;
}

uint32_t Le32(const char *at)
{
    uint32_t value = 0;
    for (int b = 3; b >= 0; --b) {
        value = (value << 8) | static_cast<uint8_t>(at[b]);
    }
    return value;
}

// One map task's records split by partition, and their tallies.
struct MapOutput {
    std::vector<std::string> slots = std::vector<std::string>(SHUFFLE_PARTITIONS);
    std::vector<RecordTally> tallies = std::vector<RecordTally>(SHUFFLE_PARTITIONS);

    MapOutput(uint32_t shuffleId, uint64_t bytes)
    {
        RecordGenerator generator(shuffleId, 2, bytes);
        std::string record;
        uint32_t partition = 0;
        while (generator.Next(record, partition)) {
            slots[partition] += record;
            tallies[partition].Add(record.data(), record.size());
        }
    }
};

TEST(DemoShuffleRecords, GeneratorIsDeterministicAndEveryRecordParsesBackToItsPartition)
{
    const uint64_t bytes = 300000;
    MapOutput one(0, bytes);
    MapOutput again(0, bytes);
    MapOutput other(1, bytes);
    uint64_t total = 0;
    for (uint32_t p = 0; p < SHUFFLE_PARTITIONS; ++p) {
        EXPECT_EQ(one.slots[p], again.slots[p]);
        EXPECT_NE(one.slots[p], other.slots[p]);
        EXPECT_GT(one.tallies[p].count, 0U) << "partition " << p;
        RecordTally parsed;
        EXPECT_EQ(TallyRecords(one.slots[p].data(), one.slots[p].size(), p, parsed), "");
        EXPECT_TRUE(parsed == one.tallies[p]);
        total += one.tallies[p].bytes;
    }
    EXPECT_EQ(total, bytes);
    std::vector<RecordTally> expected = ExpectedTallies(0, 3, bytes);
    EXPECT_TRUE(expected[5].count > one.tallies[5].count);
}

TEST(DemoShuffleRecords, DamagedRecordsAreNamed)
{
    MapOutput out(0, 4000);
    const std::string &data = out.slots[3];
    ASSERT_GT(data.size(), 40U);
    RecordTally tally;
    EXPECT_NE(TallyRecords(data.data(), 5, 3, tally).find("header is cut"), std::string::npos);
    EXPECT_NE(TallyRecords(data.data(), 20, 3, tally).find("runs past the data"), std::string::npos);
    EXPECT_NE(TallyRecords(data.data(), data.size(), 4, tally).find("a record of partition 3"), std::string::npos);
    std::string changed = data;
    changed[RECORD_HEADER + 1] ^= 1;
    RecordTally good;
    RecordTally bad;
    ASSERT_EQ(TallyRecords(data.data(), data.size(), 3, good), "");
    ASSERT_EQ(TallyRecords(changed.data(), changed.size(), 3, bad), "");
    EXPECT_EQ(good.count, bad.count);
    EXPECT_NE(good.checksum, bad.checksum);
}

// Full slots in a 4 MiB blob, compressed by the client's compressor: the
// records decompress back to each partition's data.
TEST(DemoShuffleRecords, CompressedLayoutRoundTripsThroughTheClientCompressor)
{
    const uint64_t capacity = 4 * 1024 * 1024;
    HashLayout layout(capacity, SHUFFLE_PARTITIONS, true);
    EXPECT_EQ(layout.mDataOffset % 2, 0U);
    EXPECT_LE(layout.mBase + SHUFFLE_PARTITIONS * layout.mSlotWidth, capacity - 8 * SHUFFLE_PARTITIONS);
    MapOutput out(0, 2 * 1024 * 1024);
    for (auto &slot : out.slots) {
        ASSERT_LE(slot.size(), layout.mSlotWidth);
    }
    std::vector<char> blob(capacity, '\x7f');
    layout.Write(blob.data(), out.slots);
    auto compressor = ryx::common::MakeRef<ryx::quarn::BlobCompressor>(ryx::common::Ref<ryx::quarn::IndexCache>());
    std::string codec = "zstd";
    ASSERT_EQ(compressor->Initialize(codec), 0U);
    uint32_t total = 0;
    ASSERT_EQ(compressor->CompressHashBlob(blob.data(), static_cast<uint32_t>(capacity), SHUFFLE_PARTITIONS,
                                           layout.mDataOffset, total),
              0U);
    uint64_t at = 0;
    const char *lengths = blob.data() + capacity - 4 * SHUFFLE_PARTITIONS;
    for (uint32_t p = 0; p < SHUFFLE_PARTITIONS; ++p) {
        EXPECT_EQ(Be32(blob.data() + capacity - 8 * SHUFFLE_PARTITIONS + 4 * p), p);
        uint32_t plain = Le32(&blob[at]);
        uint32_t frame = Le32(&blob[at + 4]);
        EXPECT_EQ(Be32(lengths + 4 * p), frame + 8);
        std::string back(plain, '\0');
        ASSERT_EQ(ZSTD_decompress(back.data(), plain, &blob[at + 8], frame), plain);
        RecordTally tally;
        EXPECT_EQ(TallyRecords(back.data(), back.size(), p, tally), "");
        EXPECT_TRUE(tally == out.tallies[p]) << "partition " << p;
        at += 8 + frame;
    }
}

// The daemon reads slot i of a plain blob at i * width, an odd slot's data
// ending at the slot's end; the index region ends the blob.
TEST(DemoShuffleRecords, PlainLayoutPutsEachSlotWhereTheDaemonReadsIt)
{
    const uint64_t capacity = 1 << 20;
    HashLayout layout(capacity, SHUFFLE_PARTITIONS, false);
    EXPECT_EQ(layout.mDataOffset, 0U);
    EXPECT_EQ(layout.mSlotWidth, (capacity - 8 * SHUFFLE_PARTITIONS) / SHUFFLE_PARTITIONS);
    MapOutput out(1, 600000);
    std::vector<char> blob(capacity, '\0');
    layout.Write(blob.data(), out.slots);
    const char *lengths = blob.data() + capacity - 4 * SHUFFLE_PARTITIONS;
    for (uint32_t p = 0; p < SHUFFLE_PARTITIONS; ++p) {
        uint32_t length = Be32(lengths + 4 * p);
        ASSERT_EQ(length, out.slots[p].size());
        uint64_t start = p % 2 == 0 ? p * layout.mSlotWidth : (p + 1) * layout.mSlotWidth - length;
        EXPECT_EQ(std::string(&blob[start], length), out.slots[p]) << "partition " << p;
    }
}

// The sort writer: records by partition then key (equal keys in their
// order), cut into blobs whose slots each take the next run that fits, every
// record in exactly one blob, each run where the daemon reads its slot.
TEST(DemoShuffleRecords, SortWriterCutsSortedRunsIntoPlainBlobs)
{
    const uint32_t partitions = 3;
    const uint64_t capacity = partitions * (30 + 8);  // slots of 30 bytes
    HashLayout layout(capacity, partitions, false);
    ASSERT_EQ(layout.mSlotWidth, 30U);
    // {partition, size, key}: partition 1 needs two blobs, 2 is empty.
    const std::vector<std::vector<uint64_t>> input{{1, 10, 5}, {0, 12, 9}, {1, 10, 3}, {1, 10, 5},
                                                   {0, 12, 1}, {1, 10, 4}, {1, 10, 7}, {1, 10, 5}};
    std::vector<std::string> bytes;
    for (size_t i = 0; i < input.size(); ++i) {
        bytes.push_back(std::string(input[i][1], static_cast<char>('a' + i)));
    }
    std::vector<SortEntry> entries;
    for (size_t i = 0; i < input.size(); ++i) {
        entries.push_back(
            {static_cast<uint32_t>(input[i][0]), static_cast<uint32_t>(input[i][1]), input[i][2], bytes[i].data()});
    }
    SortEntries(entries);
    std::string order;
    for (const auto &entry : entries) {
        order += entry.bytes[0];
    }
    EXPECT_EQ(order, "ebcfadhg");
    SortedBlobCutter cutter(entries, partitions, layout.mSlotWidth);
    std::vector<SortRun> runs;
    std::vector<std::vector<std::string>> blobs;
    while (cutter.Next(runs)) {
        std::vector<char> blob(capacity, '\0');
        WriteSortedRuns(layout, blob.data(), entries, runs);
        std::vector<std::string> slots;
        for (uint32_t p = 0; p < partitions; ++p) {
            uint32_t length = Be32(blob.data() + capacity - 4 * partitions + 4 * p);
            EXPECT_EQ(Be32(blob.data() + capacity - 8 * partitions + 4 * p), p);
            slots.emplace_back(&blob[layout.SlotStart(p, length)], length);
        }
        blobs.push_back(slots);
    }
    EXPECT_EQ(cutter.Left(), 0U);
    const std::vector<std::vector<std::string>> expected{
        {bytes[4] + bytes[1], bytes[2] + bytes[5] + bytes[0], ""},
        {"", bytes[3] + bytes[7] + bytes[6], ""},
    };
    EXPECT_EQ(blobs, expected);

    // A record larger than a slot is never handed out.
    std::string big(31, 'z');
    std::vector<SortEntry> oversized{{0, 31, 0, big.data()}};
    SortedBlobCutter stuck(oversized, partitions, layout.mSlotWidth);
    EXPECT_FALSE(stuck.Next(runs));
    EXPECT_EQ(stuck.Left(), 1U);
}

}  // namespace
