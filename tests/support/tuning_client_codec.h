// The text form of the tuning_client harness's commands and answers: texts
// are percent-encoded ("%20"), "%E" is the empty text and "%N" a null one;
// a map is "{}" or "k=v,k=v" with encoded keys and values.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace ryx::test {

using StringMap = std::map<std::string, std::string>;

// Returns -1 for any non-hex character, which Decode treats as "not an escape".
inline int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

inline std::string Decode(const std::string &token)
{
    // Only the whole token "%E" means empty text; "%E" inside a longer token is copied as-is.
    if (token == "%E") {
        return "";
    }
    std::string text;
    for (size_t i = 0; i < token.size(); ++i) {
        // A '%' not followed by two hex digits is kept literally, e.g. "%4" stays "%4" while
        // "a%20b" becomes "a b".
        if (token[i] == '%' && i + 2 < token.size() && HexValue(token[i + 1]) >= 0 && HexValue(token[i + 2]) >= 0) {
            text.push_back(static_cast<char>(HexValue(token[i + 1]) * 16 + HexValue(token[i + 2])));
            i += 2;
        } else {
            text.push_back(token[i]);
        }
    }
    return text;
}

inline std::string Encode(const std::string &text)
{
    if (text.empty()) {
        return "%E";
    }
    static const char *digits = "0123456789ABCDEF";
    std::string token;
    for (unsigned char c : text) {
        // Whitespace, control and non-ASCII bytes and the map delimiters are escaped, so a token
        // never contains a space, e.g. ',' (0x2C) becomes "%2C".
        if (c <= ' ' || c >= 0x7f || c == '%' || c == '=' || c == ',' || c == '{' || c == '}') {
            token += '%';
            token += digits[c >> 4];
            token += digits[c & 15];
        } else {
            token += static_cast<char>(c);
        }
    }
    return token;
}

inline StringMap DecodeMap(const std::string &token)
{
    StringMap map;
    if (token == "{}") {
        return map;
    }
    std::istringstream pairs(token);
    // A pair without '=' maps its key to empty text; a repeated key keeps its last value.
    for (std::string pair; std::getline(pairs, pair, ',');) {
        size_t eq = pair.find('=');
        map[Decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : Decode(pair.substr(eq + 1));
    }
    return map;
}

inline std::string EncodeMap(const StringMap &map)
{
    if (map.empty()) {
        return "{}";
    }
    std::string token;
    // Pairs come out in the map's sorted key order; since Encode never returns an empty string,
    // token is empty only before the first pair.
    for (const auto &[key, value] : map) {
        token += (token.empty() ? "" : ",") + Encode(key) + "=" + Encode(value);
    }
    return token;
}

}  // namespace ryx::test
