// The zstd codec: frames that zstd itself reads back, its failures, the
// factory's codec names, and compression contexts that do not pile up.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/compress/compressor.h"
#include "common/compress/zstd_interface.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

using ryx::common::Compressor;
using ryx::common::Ref;

// Repetitive text built from a 69-character phrase; the index (i * 7 + i / 13) % 69 walks it
// irregularly, so for example i = 13 gives 91 + 1 = 92, then 92 % 69 = 23.
std::vector<char> TextBytes(size_t size)
{
    const std::string words = "the quick brown fox jumps over the lazy dog while shuffle blobs move ";
    std::vector<char> out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = words[(i * 7 + i / 13) % words.size()];
    }
    return out;
}

std::vector<char> RandomBytes(size_t size, uint32_t seed)
{
    // A fixed seed makes the bytes the same on every run; the cast keeps the low byte of each
    // draw.
    std::mt19937 rng(seed);
    std::vector<char> out(size);
    for (auto &c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

// Runs of text, zeros and noise.
std::vector<char> MixedBytes(size_t size)
{
    std::vector<char> out;
    auto text = TextBytes(size);
    auto noise = RandomBytes(size, 9);
    // The parts cycle through text, zeros and noise, with lengths 3000, 3017, 3034 and so on, and
    // the last part is cut to what is left of size.
    for (size_t part = 0; out.size() < size; ++part) {
        size_t n = std::min<size_t>(size - out.size(), 3000 + part * 17);
        for (size_t i = 0; i < n; ++i) {
            size_t at = out.size();
            // It takes the byte at the same absolute offset in the text or noise source, so
            // sources of length size always cover every index.
            out.push_back(part % 3 == 0 ? text[at] : part % 3 == 1 ? '\0' : noise[at]);
        }
    }
    return out;
}

Ref<Compressor> MakeZstd()
{
    Ref<Compressor> compressor;
    std::string codec = "zstd";
    // Initialize takes the codec name by non-const reference and may rewrite it, which is why a
    // named string is passed. A failure here only marks the test, so callers check the result for
    // null.
    EXPECT_EQ(Compressor::Initialize(compressor, codec), 0U);
    return compressor;
}

std::vector<char> Compress(Compressor &c, const std::vector<char> &input)
{
    // ZSTD_compressBound gives the largest frame zstd can produce for this input length, so the
    // output buffer is always large enough.
    std::vector<char> frame(ZSTD_compressBound(input.size()));
    int64_t n = c.Compress(frame.data(), frame.size(), input.data(), input.size(), 1);
    EXPECT_GT(n, 0);
    // A non-positive result becomes an empty frame, not a negative size passed to resize.
    frame.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return frame;
}

TEST(ZstdInterface, FramesRoundTripAndZstdReadsThem)
{
    ryx::test::TempDir dir;
    Ref<Compressor> c = MakeZstd();
    ASSERT_NE(c, nullptr);
    const std::vector<std::pair<std::string, std::vector<char>>> inputs = {
        {"one byte", {'x'}},
        {"4 KiB text", TextBytes(4096)},
        {"64 KiB random", RandomBytes(65536, 1)},
        {"1 MiB mixed", MixedBytes(1 << 20)},
    };
    for (const auto &[name, input] : inputs) {
        SCOPED_TRACE(name);
        auto frame = Compress(*c, input);
        std::vector<char> back(input.size());
        EXPECT_EQ(c->Decompress(back.data(), back.size(), frame.data(), frame.size()),
                  static_cast<int64_t>(input.size()));
        EXPECT_EQ(back, input);
        // GetDecompressSize reads the size from the frame alone, so it has to match the input
        // length without decompressing.
        EXPECT_EQ(c->GetDecompressSize(frame.data(), frame.size()), static_cast<int64_t>(input.size()));

        ZSTD_frameHeader header{};
        ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0U);
        // The frame records its content size, carries no checksum and uses no dictionary; the last
        // two are checked as zero.
        EXPECT_EQ(header.frameContentSize, input.size());
        EXPECT_EQ(header.checksumFlag, 0U);
        EXPECT_EQ(header.dictID, 0U);

        std::string path = dir / "frame.zst";
        std::ofstream(path, std::ios::binary).write(frame.data(), static_cast<std::streamsize>(frame.size()));
        // The standalone zstd program must decode the file to the same bytes, which shows the
        // frame is plain zstd and not a private format.
        auto run = ryx::test::RunProcess({RYX_ZSTD_PROGRAM, "-d", "-c", "-q", path}, {});
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out == std::string(input.begin(), input.end()));
    }
}

TEST(ZstdInterface, FailuresAreLoggedAndGiveMinusOne)
{
    ryx::test::LogCapture logs;
    Ref<Compressor> c = MakeZstd();
    auto input = TextBytes(4096);
    auto frame = Compress(*c, input);
    // One byte short of the original size, so decompression cannot fit and has to return -1.
    std::vector<char> back(input.size() - 1);
    EXPECT_EQ(c->Decompress(back.data(), back.size(), frame.data(), frame.size()), -1);
    EXPECT_TRUE(logs.HasLineEndingWith("Failed to decompress as Destination buffer is too small"));

    // Plain text has no zstd frame header, so the size query fails and logs.
    std::string plain = "not a frame at all";
    EXPECT_EQ(c->GetDecompressSize(plain.data(), plain.size()), -1);
    EXPECT_TRUE(logs.HasLineEndingWith("Failed decompress as src not compressed by zstd"));
}

TEST(Compressor, UnknownCodecNamesBecomeZstd)
{
    for (std::string name : {"", "lz4"}) {
        Ref<Compressor> c;
        EXPECT_EQ(Compressor::Initialize(c, name), 0U);
        // The empty name and an unknown name are both rewritten in place to "zstd".
        EXPECT_EQ(name, "zstd");
        EXPECT_NE(dynamic_cast<ryx::common::ZstdInterface *>(c.Get()), nullptr);
    }
}

// One commit per Initialize: the thread's context is reused, and freed with
// the thread. The fresh process ends through exit, so LeakSanitizer looks.
TEST(Compressor, RepeatedInitialisationLeavesNoContextBehind)
{
    RYX_CLUSTER_FRESH_PROCESS({
        auto input = TextBytes(1000);
        for (int i = 0; i < 10000; ++i) {
            Ref<Compressor> c;
            std::string codec = "zstd";
            ASSERT_EQ(Compressor::Initialize(c, codec), 0U);
            if (i % 1000 == 0) {
                EXPECT_GT(Compress(*c, input).size(), 0U);
            }
        }
        for (int t = 0; t < 200; ++t) {
            // Each thread is joined before the next one starts, so at most one extra thread exists
            // at a time and each thread's context must be freed when that thread ends.
            std::thread([&] {
                Ref<Compressor> c;
                std::string codec = "zstd";
                EXPECT_EQ(Compressor::Initialize(c, codec), 0U);
                EXPECT_GT(Compress(*c, input).size(), 0U);
            }).join();
        }
    });
}

}  // namespace
