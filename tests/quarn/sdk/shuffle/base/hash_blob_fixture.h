// Hash-mode local blobs for the compressor's tests: the map task's layout
// written into a buffer, and the check of the compressed records against it.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ryx::test {

// Writes the value most significant byte first, the order used for the tail's ids and length
// entries.
inline void PutBe(char *at, uint32_t value)
{
    for (int b = 0; b < 4; ++b) {
        at[b] = static_cast<char>(value >> (24 - 8 * b));
    }
}

inline uint32_t GetBe(const char *at)
{
    uint32_t value = 0;
    for (int b = 0; b < 4; ++b) {
        value = (value << 8) | static_cast<uint8_t>(at[b]);
    }
    return value;
}

// Reads from byte 3 down, so byte 0 ends least significant; this is the order of the record
// headers.
inline uint32_t GetLe(const char *at)
{
    uint32_t value = 0;
    for (int b = 3; b >= 0; --b) {
        value = (value << 8) | static_cast<uint8_t>(at[b]);
    }
    return value;
}

// A hash-mode local blob; by default in a heap buffer of exactly its capacity.
struct HashBlob {
    uint32_t capacity;
    uint32_t partitions;
    uint32_t dataOffset;
    std::vector<std::string> slots;  // what each slot holds
    // Starts filled with one repeated byte rather than zeros, so regions that were never written
    // are not mistaken for zeroed ones.
    std::vector<char> bytes;

    HashBlob(uint32_t c, uint32_t d, std::vector<std::string> data)
        : capacity(c),
          partitions(static_cast<uint32_t>(data.size())),
          dataOffset(d),
          slots(std::move(data)),
          bytes(c, '\x5a')
    {
        // d is rounded down to even for the base and halved for the width: d = 65 gives base 64
        // and width 32.
        uint32_t base = d & ~1U;
        uint32_t width = d / 2;
        for (uint32_t i = 0; i < partitions; ++i) {
            const std::string &s = slots[i];
            // Slots pair up over 2 * width bytes from base + i * width: the even slot starts at
            // the front and the odd one ends at the back. So slot 1 of size 6, with base 64 and
            // width 32, starts at 122.
            uint32_t start = i % 2 == 0 ? base + i * width : base + (i + 1) * width - static_cast<uint32_t>(s.size());
            if (!s.empty()) {
                std::memcpy(&bytes[start], s.data(), s.size());
            }
            // The tail holds p big-endian ids at capacity - 8p, then p big-endian lengths at
            // capacity - 4p. The ids 1000 + i let CheckRecords see whether the compressor touched
            // them.
            PutBe(&bytes[c - 8 * partitions + 4 * i], 1000 + i);
            PutBe(&bytes[c - 4 * partitions + 4 * i], static_cast<uint32_t>(s.size()));
        }
    }
    uint32_t Entry(uint32_t i) const { return GetBe(&bytes[capacity - 4 * partitions + 4 * i]); }
    uint32_t Id(uint32_t i) const { return GetBe(&bytes[capacity - 8 * partitions + 4 * i]); }
    // Where slot i's data starts before compression.
    uint32_t Start(uint32_t i) const
    {
        // Must match the constructor's placement, since tests read the original bytes back from
        // here.
        uint32_t base = dataOffset & ~1U;
        uint32_t width = dataOffset / 2;
        return i % 2 == 0 ? base + i * width : base + (i + 1) * width - static_cast<uint32_t>(slots[i].size());
    }
};

// "" when the records decompress back to every slot.
inline std::string CheckRecords(const HashBlob &blob, uint32_t total)
{
    // 64-bit, so sums of frame lengths read from the buffer cannot wrap.
    uint64_t at = 0;
    uint64_t frames = 0;
    for (uint32_t i = 0; i < blob.partitions; ++i) {
        if (blob.Id(i) != 1000 + i) {
            return "partition id " + std::to_string(i) + " changed";
        }
        const std::string &want = blob.slots[i];
        // An empty slot has no record and must keep a length entry of 0. The next record starts
        // where the previous one ended.
        if (want.empty()) {
            if (blob.Entry(i) != 0) {
                return "empty slot " + std::to_string(i) + " got a length";
            }
            continue;
        }
        uint32_t u = GetLe(&blob.bytes[at]);
        uint32_t t = GetLe(&blob.bytes[at + 4]);
        // The header must give the slot's plain size, and the tail entry must give the frame
        // length plus 8.
        if (u != want.size() || blob.Entry(i) != t + 8) {
            return "record " + std::to_string(i) + " header or entry wrong";
        }
        std::string back(u, '\0');
        // Decompresses exactly t frame bytes, and both the returned size and the content must
        // match.
        if (ZSTD_decompress(back.data(), u, &blob.bytes[at + 8], t) != u || back != want) {
            return "record " + std::to_string(i) + " does not decompress back";
        }
        at += 8 + t;
        frames += t;
    }
    // total must equal the frame lengths alone, with headers excluded.
    return frames == total ? "" : "total differs";
}

}  // namespace ryx::test
