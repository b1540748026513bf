// The sort step of sort-mode local blobs: stable order by partition, packed
// offsets, and refusals that leave the blob as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/util/alloc_fault.h"
#include "quarn/sdk/shuffle/base/base_api_shuffle.h"
#include "support/log_capture.h"

namespace {

using ryx::quarn::SortShuffleLocalBlob;

// The result SortShuffleLocalBlob gives for each refused blob in these tests; the cases compare
// against it directly instead of naming it.
constexpr uint32_t INVALID = 2080001;

// Writes value as four big-endian bytes at blob[at, at + 4): b = 0 takes bits 31..24, so
// 0x01020304 lands as 01 02 03 04. There is no bounds check, so the caller keeps at + 4 within the
// blob.
void PutBe(std::vector<char> &blob, size_t at, uint32_t value)
{
    for (int b = 0; b < 4; ++b) {
        blob[at + b] = static_cast<char>(value >> (24 - 8 * b));
    }
}

// Reverses PutBe. The uint8_t cast stops a byte such as 0xFF, held in a signed char, from
// sign-extending over the bits already gathered.
uint32_t GetBe(const std::vector<char> &blob, size_t at)
{
    uint32_t value = 0;
    for (int b = 0; b < 4; ++b) {
        value = (value << 8) | static_cast<uint8_t>(blob[at + b]);
    }
    return value;
}

// One index entry as SortBlob lays it out: three big-endian words, 12 bytes in all.
struct Entry {
    uint32_t partition;
    uint32_t offset;
    uint32_t length;
};

// A blob of size bytes with the given index at its end.
std::vector<char> SortBlob(size_t size, const std::vector<Entry> &entries)
{
    // The '.' fill leaves every byte the test does not set easy to see in a compared string.
    std::vector<char> blob(size, '.');
    size_t n = entries.size();
    PutBe(blob, size - 4, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        // Entry i starts 12 * (n - i) bytes before the count, so the entries run in order and the
        // last one ends where the count begins. With size 100 and n 4, the entries start at 48,
        // 60, 72 and 84, and the count is at 96.
        size_t at = size - 4 - 12 * (n - i);
        PutBe(blob, at, entries[i].partition);
        PutBe(blob, at + 4, entries[i].offset);
        PutBe(blob, at + 8, entries[i].length);
    }
    return blob;
}

int CountLines(ryx::test::LogCapture &logs, const std::string &end)
{
    int n = 0;
    for (const auto &text : logs.Texts()) {
        // Counts the captured lines whose text ends with end.
        n += text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0 ? 1 : 0;
    }
    return n;
}

TEST(SortLocalBlob, ElementsComeOutInStablePartitionOrder)
{
    // Elements "ccc" (p3), "a" (p1), "dddd" (p3), "bb" (p0), written out of order.
    auto blob = SortBlob(100, {{3, 10, 3}, {1, 0, 1}, {3, 20, 4}, {0, 5, 2}});
    std::memcpy(&blob[10], "ccc", 3);
    std::memcpy(&blob[0], "a", 1);
    std::memcpy(&blob[20], "dddd", 4);
    std::memcpy(&blob[5], "bb", 2);
    ASSERT_EQ(SortShuffleLocalBlob(blob.data(), blob.size()), 0U);
    // The sort keeps input order inside a partition and packs the data from offset 0: p0 "bb", p1
    // "a", then p3 "ccc" before "dddd", giving offsets 0, 2, 3 and 6.
    EXPECT_EQ(std::string(blob.data(), 10), "bbacccdddd");
    const Entry want[] = {{0, 0, 2}, {1, 2, 1}, {3, 3, 3}, {3, 6, 4}};
    for (size_t j = 0; j < 4; ++j) {
        size_t at = blob.size() - 4 - 12 * (4 - j);
        EXPECT_EQ(GetBe(blob, at), want[j].partition) << j;
        EXPECT_EQ(GetBe(blob, at + 4), want[j].offset) << j;
        EXPECT_EQ(GetBe(blob, at + 8), want[j].length) << j;
    }
    // The count word stays where it was and keeps its value.
    EXPECT_EQ(GetBe(blob, blob.size() - 4), 4U);
}

TEST(SortLocalBlob, EmptyIndexLeavesTheBlob)
{
    // Four bytes hold only a zero count, so the data region is empty and the call returns 0
    // without touching a byte.
    auto blob = SortBlob(4, {});
    auto before = blob;
    EXPECT_EQ(SortShuffleLocalBlob(blob.data(), blob.size()), 0U);
    EXPECT_EQ(blob, before);
}

TEST(SortLocalBlob, SizeRefusalsAreLoggedByBothPhases)
{
    ryx::test::LogCapture logs;
    std::vector<char> tiny(3, 0);
    EXPECT_EQ(SortShuffleLocalBlob(tiny.data(), 3), INVALID);
    // Each of the two phases writes its own refusal line, and the size 3 is appended to the
    // message.
    EXPECT_EQ(CountLines(logs, "Blob size is too small.3"), 2);

    // 12N + 4 is 4294967308: it must not wrap to 12 and pass.
    std::vector<char> blob(64, 0);
    // 357913942 * 12 is 4294967304 and adding 4 gives 4294967308, so the refusal must come from
    // the full-width sum.
    PutBe(blob, 60, 357913942U);
    EXPECT_EQ(SortShuffleLocalBlob(blob.data(), blob.size()), INVALID);
    EXPECT_EQ(CountLines(logs,
                         "Local blob size should not be zero or less than total size of elements! size:64, "
                         "eleSize:4294967308"),
              2);
    // Null data gets a different result from a refused size.
    EXPECT_EQ(SortShuffleLocalBlob(nullptr, 64), 2000057U);
}

TEST(SortLocalBlob, EntriesOutsideTheDataAreRefusedUntouched)
{
    ryx::test::LogCapture logs;
    // 100 bytes, two entries: data region is [0, 72).
    auto reaching = SortBlob(100, {{1, 0, 10}, {0, 60, 13}});
    auto before = reaching;
    // 60 + 13 = 73 passes the data end at 72 (100 - 4 - 2 * 12), and the refused entry is index 1.
    EXPECT_EQ(SortShuffleLocalBlob(reaching.data(), reaching.size()), INVALID);
    EXPECT_EQ(reaching, before);
    EXPECT_TRUE(logs.HasLineEndingWith("Element is out of range, index: 1, offset: 60, length: 13, data size: 72"));

    // Each entry fits on its own, but 40 + 40 = 80 is more than the 72 data bytes, so overlapping
    // entries are caught by the total.
    auto overlapping = SortBlob(100, {{1, 0, 40}, {0, 10, 40}});
    before = overlapping;
    EXPECT_EQ(SortShuffleLocalBlob(overlapping.data(), overlapping.size()), INVALID);
    EXPECT_EQ(overlapping, before);
    EXPECT_TRUE(logs.HasLineEndingWith("Total length of elements exceeds data size, total: 80, data size: 72"));

    // 60 + 12 = 72 ends exactly at the data end, so only the failed allocation causes the refusal.
    // The unchanged bytes show that the sort allocates before it writes anything.
    auto fine = SortBlob(100, {{1, 0, 10}, {0, 60, 12}});
    before = fine;
    ryx::common::FailNextAllocation();
    EXPECT_EQ(SortShuffleLocalBlob(fine.data(), fine.size()), 2000057U);
    EXPECT_EQ(fine, before);
}

}  // namespace
