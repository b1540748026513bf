// The byte a test writes at offset i of object id, so a reader can check
// what it got back without keeping a copy.
#pragma once

#include <cstdint>

namespace ryx::test {

inline uint8_t PatternByte(uint64_t id, uint64_t i)
{
    return static_cast<uint8_t>((id * 131 + i * 7 + (i >> 11)) & 0xFF);
}

}  // namespace ryx::test
