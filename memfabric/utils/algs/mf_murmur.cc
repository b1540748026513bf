// MurmurHash3 x86_32 over unsigned bytes, blocks read little-endian.
#include "memfabric/utils/algs/mf_murmur.h"

namespace {

constexpr uint32_t C1 = 0xcc9e2d51;
constexpr uint32_t C2 = 0x1b873593;

uint32_t Rotl(uint32_t x, int r)
{
    return (x << r) | (x >> (32 - r));
}

uint32_t MixBlock(uint32_t k)
{
    k *= C1;
    k = Rotl(k, 15);
    return k * C2;
}

}  // namespace

extern "C" uint32_t MurmurHash32(const void *data, int len)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    // A negative len hashes like an empty buffer: with n 0 nothing is mixed and finalising 0 stays
    // 0, so both give 0.
    uint32_t n = len > 0 ? static_cast<uint32_t>(len) : 0;
    uint32_t h = 0;
    uint32_t blocks = n / 4;
    for (uint32_t i = 0; i < blocks; ++i) {
        const uint8_t *b = bytes + i * 4;
        // Assembled byte by byte, so the result is the same on hosts of either byte order and
        // needs no aligned read.
        uint32_t k = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                     (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
        h ^= MixBlock(k);
        h = Rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const uint8_t *tail = bytes + blocks * 4;
    uint32_t k = 0;
    // The 1 to 3 bytes after the last full block are mixed once; for example, len 7 gives one
    // block and a 3-byte tail.
    switch (n & 3) {
        case 3:
            k ^= static_cast<uint32_t>(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            k ^= static_cast<uint32_t>(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            h ^= MixBlock(k);
            break;
        default:
            break;
    }
    // Trailing zero bytes leave k at 0 and mix in nothing, so folding in the length is what keeps
    // such inputs apart.
    h ^= n;
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}
