// Blob contents in the compressed record layout the read side takes apart:
// {u32 LE plain length, u32 LE frame length, zstd frame} per entry.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ryx::test {

// Noise that zstd cannot shrink much, so frames stay long.
inline std::string Noise(size_t length, uint32_t seed)
{
    std::string text(length, '\0');
    uint32_t state = seed * 2654435761U + 1;
    for (auto &ch : text) {
        state = state * 1103515245U + 12345U;
        ch = static_cast<char>(state >> 16);
    }
    return text;
}

// The records of plain, one entry each; frames grows by their frame lengths.
inline std::string Records(const std::vector<std::string> &plain, uint32_t &frames)
{
    std::string bytes;
    for (const auto &p : plain) {
        std::string frame(ZSTD_compressBound(p.size()), '\0');
        size_t t = ZSTD_compress(frame.data(), frame.size(), p.data(), p.size(), 1);
        for (int b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<char>(p.size() >> (8 * b)));
        }
        for (int b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<char>(t >> (8 * b)));
        }
        bytes.append(frame.data(), t);
        frames += static_cast<uint32_t>(t);
    }
    return bytes;
}

}  // namespace ryx::test
