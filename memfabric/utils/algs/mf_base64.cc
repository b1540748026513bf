// Base64 (RFC 4648 alphabet, "=" padding) of object ids.
#include "memfabric/utils/algs/mf_base64.h"

#include <string.h>

#include "memfabric/common/mf_log.h"

namespace {

// Index i holds the character for sextet value i, so ALPHABET[0] is 'A' and ALPHABET[63] is '/'.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';

// Characters outside the alphabet count as 0.
uint32_t SextetOf(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return static_cast<uint32_t>(c - 'A');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<uint32_t>(c - 'a') + 26;
    }
    if (c >= '0' && c <= '9') {
        return static_cast<uint32_t>(c - '0') + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    // Padding '=' also lands here, so a padded slot adds zero bits, and the byte count in the
    // decoder then drops them.
    return 0;
}

}  // namespace

extern "C" void MfBase64EncodeUuid(const uint8_t *data, char *text, int32_t dataLen, int32_t textSize)
{
    if (text == nullptr || (data == nullptr && dataLen > 0)) {
        return;
    }
    // A negative length is treated as 0, so the loop is skipped and only the NUL is written.
    int64_t len = dataLen > 0 ? dataLen : 0;
    // Every started 3-byte group gives 4 characters: 44 bytes give (44 + 2) / 3 * 4 = 60, and 1
    // more for the NUL makes 61.
    int64_t need = (len + 2) / 3 * 4;
    if (textSize < need + 1) {
        MF_LOG_ERR("Base64 encode uuid check len failed, dataLen %d, baseLen %d, checkLen %d.", dataLen, textSize,
                   static_cast<int>(need + 1));
        return;
    }
    char *out = text;
    for (int64_t i = 0; i < len; i += 3) {
        uint32_t b0 = data[i];
        // Missing tail bytes read as 0; for 44 bytes the last group starts at i = 42 with two real
        // bytes, so only its fourth character becomes '='.
        uint32_t b1 = i + 1 < len ? data[i + 1] : 0;
        uint32_t b2 = i + 2 < len ? data[i + 2] : 0;
        uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        *out++ = ALPHABET[(group >> 18) & 0x3F];
        *out++ = ALPHABET[(group >> 12) & 0x3F];
        *out++ = i + 1 < len ? ALPHABET[(group >> 6) & 0x3F] : PAD;
        *out++ = i + 2 < len ? ALPHABET[group & 0x3F] : PAD;
    }
    *out = '\0';
}

extern "C" void MfBase64DecodeUuid(const char *text, uint8_t *uuid)
{
    if (text == nullptr || uuid == nullptr) {
        return;
    }
    // Work on a copy: callers hand over texts of any length, some read-only.
    char copy[MF_UUID_TEXT_LEN + 1] = {0};
    // strnlen stops at 60, so longer texts are cut and the copy stays NUL-terminated in its
    // 61-byte buffer.
    size_t len = strnlen(text, MF_UUID_TEXT_LEN);
    memcpy(copy, text, len);
    if (len == MF_UUID_TEXT_LEN) {
        copy[MF_UUID_TEXT_LEN - 1] = PAD;
    }
    // A 60-character text gives 60 / 4 * 3 = 45, and the forced final '=' brings it to 44, which
    // passes the size check.
    int64_t decodedLen = static_cast<int64_t>(len / 4 * 3);
    if (strstr(copy, "==") != nullptr) {
        decodedLen -= 2;
    } else if (strchr(copy, PAD) != nullptr) {
        decodedLen -= 1;
    }
    if (decodedLen > MF_UUID_LEN) {
        MF_LOG_ERR("Base64 decode %s check len failed, baseLen %d, uuidBufLen %d, checkLen %d.", copy,
                   static_cast<int>(len), MF_UUID_LEN, static_cast<int>(decodedLen));
        return;
    }
    memset(uuid, 0, MF_UUID_LEN);
    size_t pos = 0;
    for (size_t i = 0; i < len && pos < MF_UUID_LEN; i += 4) {
        // A trailing group of fewer than 4 characters yields chars - 1 bytes; for example, 3
        // characters give 2 bytes.
        size_t chars = len - i < 4 ? len - i : 4;
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            group = (group << 6) | (k < chars ? SextetOf(copy[i + k]) : 0);
        }
        uint8_t bytes[3] = {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                            static_cast<uint8_t>(group)};
        size_t count = chars > 1 ? chars - 1 : 0;
        // An '=' in the third slot keeps 1 byte of the group, and an '=' in the fourth slot keeps
        // 2.
        if (chars > 2 && copy[i + 2] == PAD) {
            count = 1;
        } else if (chars > 3 && copy[i + 3] == PAD) {
            count = 2;
        }
        for (size_t k = 0; k < count && pos < MF_UUID_LEN; ++k) {
            uuid[pos++] = bytes[k];
        }
    }
}
