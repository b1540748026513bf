// Hex text of byte strings, as the engine stub prints and reads them.
#pragma once

#include <string>

namespace ryx::test {

inline std::string ToHex(const std::string &bytes)
{
    // Two lowercase digits per byte, high nibble first. Byte 0x3a becomes "3a".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 0xF]);
    }
    return text;
}

// Takes only lowercase digits and an even length, so "0aff" gives bytes 0x0a and 0xff while "0AFF"
// is refused. bytes is cleared first and may hold a partial result when false is returned.
inline bool FromHex(const std::string &text, std::string &bytes)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = nibble(text[i]);
        int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return true;
}

}  // namespace ryx::test
