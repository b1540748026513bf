// The compressed hash-blob layout: records and length entries as the daemon
// reads them, refusals that write nothing, no overrun of data not yet
// compressed, and decompression that stays inside the source's data.
#include "quarn/sdk/shuffle/base/blob_compressor.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quarn/sdk/shuffle/base/hash_blob_fixture.h"
#include "support/log_capture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::quarn::BlobCompressor;
using ryx::quarn::IndexCache;
using ryx::quarn::ShuffleBlob;
using ryx::test::GetBe;
using ryx::test::GetLe;
using ryx::test::HashBlob;
using ryx::test::PutBe;

// Builds a compressor over the given index cache, or over none by default, and sets its codec to
// zstd. A failed Initialize marks the test as failed, but the compressor is still returned.
Ref<BlobCompressor> Compressor(const Ref<IndexCache> &cache = Ref<IndexCache>())
{
    Ref<BlobCompressor> compressor = MakeRef<BlobCompressor>(cache);
    std::string codec = "zstd";
    EXPECT_EQ(compressor->Initialize(codec), 0U);
    return compressor;
}

// Compresses the fixture's buffer in place with a fresh compressor, passing its capacity, slot
// count and data offset. total receives the sum of the frame lengths, without the 8-byte record
// headers.
uint32_t Compress(HashBlob &blob, uint32_t &total)
{
    return Compressor()->CompressHashBlob(blob.bytes.data(), blob.capacity, blob.partitions, blob.dataOffset, total);
}

TEST(BlobCompressor, SmallFixtureGivesTwoRecordsFromTheStart)
{
    // The fixture rounds an odd offset down: 65 gives base 64 and width 32, the same layout as 64,
    // so both offsets must compress alike.
    for (uint32_t d : {64U, 65U}) {
        SCOPED_TRACE(d);
        HashBlob blob(144, d, {"0123456789", "abcdef"});
        // Slot 1 holds 6 bytes and ends where its pair ends, at 64 + 2 * 32 = 128, so it starts at
        // 122.
        ASSERT_EQ(blob.Start(1), 122U);
        uint32_t total = 0;
        ASSERT_EQ(Compress(blob, total), 0U);
        // Records are written from byte 0 of the blob, not from the data offset. Each is a
        // little-endian plain length (10 here), a little-endian frame length, then the frame, and
        // the second record follows at 8 + t0.
        EXPECT_EQ(GetLe(&blob.bytes[0]), 10U);
        uint32_t t0 = GetLe(&blob.bytes[4]);
        EXPECT_EQ(GetLe(&blob.bytes[8 + t0]), 6U);
        uint32_t t1 = GetLe(&blob.bytes[12 + t0]);
        // Each big-endian length entry in the tail now holds the whole record size: the frame plus
        // its 8-byte header.
        EXPECT_EQ(blob.Entry(0), t0 + 8);
        EXPECT_EQ(blob.Entry(1), t1 + 8);
        EXPECT_EQ(total, t0 + t1);
        EXPECT_EQ(ryx::test::CheckRecords(blob, total), "");
    }
}

TEST(BlobCompressor, RefusalsBeforeAnyRecordWriteNothing)
{
    ryx::test::LogCapture logs;
    struct Case {
        const char *name;
        HashBlob blob;
        const char *message;
    };
    // With capacity 144 and two slots, the tail starts at 128. In case one, slot 1 of length 65
    // would start at 128 - 65 = 63, before the base 64. In case two, capacity 104 puts the tail at
    // 88, and slot 0 of length 41 starting at 64 would end at 105, as the message says.
    Case cases[] = {
        {"odd slot longer than its room", HashBlob(144, 64, {"", ""}), "nextPartitionOffset:64"},
        {"data running into the index", HashBlob(104, 64, {"", ""}),
         "Region is out of range, end: 105, "
         "index region offset: 88"},
    };
    // Lengths the layout cannot hold, written after the fixture.
    PutBe(&cases[0].blob.bytes[144 - 4], 65);
    // 144 - 4 = 140 is slot 1's length word and 104 - 8 = 96 is slot 0's. Patching them after
    // construction leaves the slots empty, so only the length is bad.
    PutBe(&cases[1].blob.bytes[104 - 8], 41);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A byte-for-byte copy, so the check below proves that a refusal writes nothing at all,
        // not even part of a record.
        auto before = c.blob.bytes;
        uint32_t total = 0;
        EXPECT_EQ(Compress(c.blob, total), 1U);
        EXPECT_EQ(c.blob.bytes, before);
        EXPECT_EQ(total, 0U);
        EXPECT_TRUE(logs.HasLineEndingWith(c.message));
    }
    uint32_t total = 0;
    // A null buffer with an otherwise valid layout is refused as well.
    EXPECT_EQ(Compressor()->CompressHashBlob(nullptr, 144, 2, 64, total), 1U);
}

TEST(BlobCompressor, LocalBlobNeedsAMappedHashRecord)
{
    ryx::test::LogCapture logs;
    Ref<IndexCache> cache = MakeRef<IndexCache>();
    // Blob 1 is in sort mode and blob 2 in hash mode, but neither gets an address.
    ASSERT_EQ(cache->InsertBlobRecord(1, "sorted", 144, ryx::quarn::SORT), 0U);
    ASSERT_EQ(cache->InsertBlobRecord(2, "unmapped", 144, ryx::quarn::HASH), 0U);
    auto compressor = Compressor(cache);
    uint32_t total = 0;
    EXPECT_EQ(compressor->CompressLocalBlob(1, 2, 64, total), 1U);
    EXPECT_TRUE(logs.HasLineEndingWith("Don't support sort mode"));
    // Blob 2 fails only because it has no address; blob 3 was never inserted.
    EXPECT_EQ(compressor->CompressLocalBlob(2, 2, 64, total), 1U);
    EXPECT_EQ(compressor->CompressLocalBlob(3, 2, 64, total), 1U);
    EXPECT_TRUE(logs.HasLineEndingWith("can't find local blob information for blobId 3"));

    HashBlob blob(144, 64, {"0123456789", "abcdef"});
    ASSERT_EQ(cache->InsertBlobRecord(4, "mapped", 144, ryx::quarn::HASH), 0U);
    // The record's address is set to the fixture's buffer, so the in-place result can be read back
    // through blob.bytes. The capacity comes from the record's size of 144.
    cache->GetBlobInfo(4)->mAddress = blob.bytes.data();
    EXPECT_EQ(compressor->CompressLocalBlob(4, 2, 64, total), 0U);
    EXPECT_EQ(ryx::test::CheckRecords(blob, total), "");
}

TEST(BlobCompressor, CodecSwitchOffAndBackOnRestoresZstd)
{
    bool enabled = true;
    std::string name = "zstd";
    // "disable" turns compression off and clears the name.
    BlobCompressor::SetCompressCodec("disable", enabled, name);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(name, "");
    // Any other value, here "x", turns compression on and sets the name to zstd, not to the value
    // given.
    BlobCompressor::SetCompressCodec("x", enabled, name);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(name, "zstd");
}

// Random layouts: each compresses wholly, or is refused where a record would
// overtake data not yet compressed, with that data intact. Runs under ASan in
// buffers of exactly the capacity, so no write or read leaves the blob.
TEST(BlobCompressor, RandomBlobsNeverOverrunTheirData)
{
    ryx::test::LogCapture logs(3);
    // A fixed seed, so a failing round can be replayed by its number.
    std::mt19937 rng(20261214);
    int refused = 0;
    for (int round = 0; round < 2000; ++round) {
        uint32_t p = 1 + rng() % 512;
        // Width keeps p * width within 65536 bytes. Since p is at most 512, the divisor is at
        // least 128, and the max only guards against zero.
        uint32_t width = 1 + rng() % std::max<uint32_t>(1, (1U << 16) / p);
        // Adding 0 or 1 does not change the fixture's layout: base is d rounded down, which is 2 *
        // width, and d / 2 is width either way.
        uint32_t d = 2 * width + rng() % 2;
        // The slot pairs end at 2 * width + p * width. After them come the 8 * p bytes of ids and
        // length entries plus up to 63 spare bytes, so the tail never overlaps a slot.
        uint32_t c = 2 * width + p * width + 8 * p + rng() % 64;
        // Random bytes barely compress, while three letters compress well, so some rounds succeed
        // and others reach the overlap refusal.
        bool noisy = rng() % 2 == 0;
        std::vector<std::string> slots(p);
        for (uint32_t i = 0; i < p; i += 2) {
            // A pair of slots shares 2 * width bytes; a last even slot with no partner has only
            // width.
            uint32_t room = i + 1 < p ? 2 * width : width;
            uint32_t a = rng() % 4 == 0 ? 0 : rng() % (room + 1);
            // The odd slot gets at most what the even one left, so the two never overlap. A lone
            // last slot keeps b at 0.
            uint32_t b = i + 1 < p && rng() % 4 != 0 ? rng() % (room - a + 1) : 0;
            for (auto [slot, len] : {std::pair{i, a}, std::pair{i + 1, b}}) {
                // Skips the partner of a last even slot, since that partner would lie past p.
                if (slot >= p) {
                    continue;
                }
                std::string s(len, '\0');
                for (auto &ch : s) {
                    ch = noisy ? static_cast<char>(rng()) : static_cast<char>('a' + rng() % 3);
                }
                slots[slot] = std::move(s);
            }
        }
        HashBlob blob(c, d, slots);
        uint32_t total = 0;
        // Lines logged before this round are skipped, so the refusal's reason is the first new
        // line.
        size_t linesBefore = logs.Texts().size();
        uint32_t ret = Compress(blob, total);
        if (ret == 0) {
            ASSERT_EQ(ryx::test::CheckRecords(blob, total), "") << "round " << round;
            continue;
        }
        ASSERT_EQ(ret, 1U) << "round " << round;
        auto texts = logs.Texts();
        ASSERT_GT(texts.size(), linesBefore);
        const std::string &why = texts[linesBefore];
        const std::string prefix = "Compressed region overlaps uncompressed data, partition index: ";
        auto at = why.find(prefix);
        ASSERT_NE(at, std::string::npos) << why;
        // stoul reads the digits after the prefix and stops at the first non-digit.
        uint32_t failed = static_cast<uint32_t>(std::stoul(why.substr(at + prefix.size())));
        // Records may overwrite slots that are already compressed, but every slot from the failed
        // one onward must still hold its bytes at its original start.
        for (uint32_t i = failed; i < p; ++i) {
            ASSERT_EQ(std::string(&blob.bytes[blob.Start(i)], slots[i].size()), slots[i]) << "round " << round;
        }
        ++refused;
    }
    // Ensures the refusal path was reached at least once over the 2000 rounds.
    EXPECT_GT(refused, 0);
}

TEST(BlobCompressor, FullSlotsOfNoiseAreRefused)
{
    ryx::test::LogCapture logs;
    std::mt19937 rng(5);
    // 64 slots of 128 random bytes with offset 256 give width 128 and base 256. The capacity of
    // 256 + 8192 + 512 leaves no spare byte.
    std::vector<std::string> slots(64, std::string(128, '\0'));
    for (auto &s : slots) {
        for (auto &ch : s) {
            ch = static_cast<char>(rng());
        }
    }
    // Records start 256 bytes ahead of the data, but random bytes do not shrink and each record
    // adds an 8-byte header. Records therefore gain on the slots until one would reach data not
    // yet compressed.
    HashBlob blob(256 + 64 * 128 + 8 * 64, 256, slots);
    uint32_t total = 0;
    EXPECT_EQ(Compress(blob, total), 1U);
    bool seen = false;
    // Other lines may be logged too, so every line is searched for the reason.
    for (const auto &text : logs.Texts()) {
        seen = seen || text.find("Compressed region overlaps uncompressed data") != std::string::npos;
    }
    EXPECT_TRUE(seen);
}

// A shuffle blob over a heap buffer of exactly length bytes.
Ref<ShuffleBlob> Blob(std::vector<char> &buffer, uint32_t length, uint32_t capacity, bool header = false)
{
    Ref<ShuffleBlob> blob = MakeRef<ShuffleBlob>();
    // An empty buffer gives a null address, which is the unmapped case below.
    blob->mAddress = buffer.empty() ? nullptr : buffer.data();
    // The blob size is the data length, excluding the 8-byte lead when header is set; the total
    // size is the buffer's capacity.
    blob->SetBlobSize(length);
    blob->SetTotalSize(capacity);
    blob->mWithHeader = header;
    return blob;
}

// Three compressed records behind an 8-byte header.
struct Records {
    std::vector<std::string> plain{std::string(3000, 'a'), std::string(2000, 'b'), std::string(1500, 'c')};
    // Starts with 8 zero bytes ahead of the first record: the header that a blob with mWithHeader
    // skips.
    std::vector<char> bytes = std::vector<char>(8);
    uint32_t frames = 0;
    Records()
    {
        for (const auto &p : plain) {
            // ZSTD_compressBound gives the worst-case frame size, so compression cannot run out of
            // room.
            std::vector<char> frame(ZSTD_compressBound(p.size()));
            size_t t = ZSTD_compress(frame.data(), frame.size(), p.data(), p.size(), 1);
            char header[8];
            // Each record's header is the plain length followed by the frame length, both 4 bytes
            // little-endian.
            for (int b = 0; b < 4; ++b) {
                header[b] = static_cast<char>(p.size() >> (8 * b));
                header[4 + b] = static_cast<char>(t >> (8 * b));
            }
            bytes.insert(bytes.end(), header, header + 8);
            bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<long>(t));
            // frames sums the frame lengths only, which is the figure consumed is checked against.
            frames += static_cast<uint32_t>(t);
        }
    }
    uint32_t DataLength() const { return static_cast<uint32_t>(bytes.size() - 8); }
};

TEST(BlobCompressor, DecompressStopsWhenTheDestinationIsFull)
{
    Records records;
    // The source data is the three records after the 8-byte lead, and the capacity covers the lead
    // too.
    Ref<ShuffleBlob> src = Blob(records.bytes, records.DataLength(), records.DataLength() + 8, true);
    // 5000 bytes hold the first two records exactly (3000 + 2000) but not the third.
    std::vector<char> small(5000);
    Ref<ShuffleBlob> dst = Blob(small, 0, 5000);
    auto compressor = Compressor();
    char *cursor = records.bytes.data() + 8;
    uint32_t needed = 0;
    uint32_t consumed = 0;
    // Returns 2080025 rather than 0 when the next record does not fit the destination.
    ASSERT_EQ(compressor->Decompress(src, dst, cursor, needed, consumed), 2080025U);
    // t0 is the first record's frame-length word at 8 + 4; t1 sits 4 bytes into the second record,
    // at 8 + 8 + t0 + 4.
    uint32_t t0 = GetLe(records.bytes.data() + 12);
    uint32_t t1 = GetLe(records.bytes.data() + 8 + 8 + t0 + 4);
    // The cursor stops at 8 + (8 + t0) + (8 + t1), the third record's header, which is left for
    // the next call.
    EXPECT_EQ(cursor, records.bytes.data() + 8 + 16 + t0 + t1);  // on the third record
    // needed gives the plain length of the record that did not fit.
    EXPECT_EQ(needed, 1500U);
    EXPECT_EQ(dst->GetBlobSize(), 5000U);
    EXPECT_EQ(std::string(small.data(), 3000), records.plain[0]);

    std::vector<char> fresh(2000);
    Ref<ShuffleBlob> next = Blob(fresh, 0, 2000);
    // The same cursor resumes in a fresh 2000-byte destination, and the call returns 0 once the
    // data is used up.
    ASSERT_EQ(compressor->Decompress(src, next, cursor, needed, consumed), 0U);
    EXPECT_EQ(std::string(fresh.data(), 1500), records.plain[2]);
    // consumed is carried over both calls and ends at the sum of all three frame lengths.
    EXPECT_EQ(consumed, records.frames);
}

TEST(BlobCompressor, DecompressRefusesRecordsOutsideTheData)
{
    ryx::test::LogCapture logs;
    auto compressor = Compressor();
    std::vector<char> out(10000);
    Ref<ShuffleBlob> dst = Blob(out, 0, 10000);
    uint32_t needed = 0;
    uint32_t consumed = 0;

    std::vector<char> none;
    // Size 100 with no buffer: the null address alone must cause the refusal.
    Ref<ShuffleBlob> unmapped = Blob(none, 100, 100);
    char dummy = 0;
    // The cursor points at a real byte, so the only thing missing is the blob's address.
    char *cursor = &dummy;
    EXPECT_EQ(compressor->Decompress(unmapped, dst, cursor, needed, consumed), 1U);
    EXPECT_TRUE(logs.HasLineEndingWith("ShuffleBlob's local address is null"));

    Records records;
    // Each source is a buffer of exactly its data: the frame length of the
    // first record reaches one byte past it, or the data ends inside a header.
    std::vector<char> longFrame(records.bytes.begin() + 8, records.bytes.end());
    uint32_t t0 = GetLe(&longFrame[4]);
    // Keeps only the first record, 8 + t0 bytes, in a buffer of exactly that size.
    longFrame.resize(8 + t0);
    // The frame length becomes t0 + 1 by rewriting its two low bytes. Since t0 is below
    // compressBound(3000), the two high bytes stay zero.
    longFrame[4] = static_cast<char>((t0 + 1) & 0xFF);
    longFrame[5] = static_cast<char>((t0 + 1) >> 8);
    // Five bytes, so the data ends inside the first record's 8-byte header.
    std::vector<char> cutHeader(longFrame.begin(), longFrame.begin() + 5);
    for (auto *bytes : {&longFrame, &cutHeader}) {
        // The capacity of 100000 is far above both sizes, so the data length alone bounds the
        // read.
        Ref<ShuffleBlob> src = Blob(*bytes, static_cast<uint32_t>(bytes->size()), 100000);
        cursor = bytes->data();
        EXPECT_EQ(compressor->Decompress(src, dst, cursor, needed, consumed), 1U);
    }
    // 8 + t0 + 1 is one byte past the data length of 8 + t0.
    EXPECT_TRUE(logs.HasLineEndingWith("Compressed record is out of range, offset: 0, frame length: " +
                                       std::to_string(t0 + 1) + ", data length: " + std::to_string(8 + t0)));
    EXPECT_TRUE(
        logs.HasLineEndingWith("Compressed record is out of range, offset: 0, frame length: 0, data length: 5"));
}

}  // namespace
