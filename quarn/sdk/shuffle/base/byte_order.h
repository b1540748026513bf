// The fixed byte orders of the shuffle client's layouts: index entries are
// big-endian, record headers little-endian, written byte by byte whatever
// the processor.
#pragma once

#include <cstdint>

namespace ryx::quarn {

inline uint32_t LoadBigEndian(const char *at)
{
    const auto *b = reinterpret_cast<const uint8_t *>(at);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

inline void StoreBigEndian(char *at, uint32_t value)
{
    auto *b = reinterpret_cast<uint8_t *>(at);
    b[0] = static_cast<uint8_t>(value >> 24);
    b[1] = static_cast<uint8_t>(value >> 16);
    b[2] = static_cast<uint8_t>(value >> 8);
    b[3] = static_cast<uint8_t>(value);
}

inline uint32_t LoadLittleEndian(const char *at)
{
    const auto *b = reinterpret_cast<const uint8_t *>(at);
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

inline void StoreLittleEndian(char *at, uint32_t value)
{
    auto *b = reinterpret_cast<uint8_t *>(at);
    b[0] = static_cast<uint8_t>(value);
    b[1] = static_cast<uint8_t>(value >> 8);
    b[2] = static_cast<uint8_t>(value >> 16);
    b[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace ryx::quarn
