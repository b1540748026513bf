/*
 * Serialize writes a base64 header holding the code and the six text lengths, then appends the
 * texts raw. Deserialize reverses this only after checking every length against the text it was
 * given. The class also carries a small base64 codec, used for the header and by callers that
 * encode tokens. EncodedData and DecodedData do the per-group work, and SolveTriple turns four
 * characters into 24 bits.
 */
#include "comm/secured/common/transferable_credential.h"

#include <array>

namespace ryx::rpc {

namespace {
constexpr uint32_t MAX_TEXT_LENGTH = 4096;
constexpr uint64_t MAX_CODED_LENGTH = 1ULL << 30;
// Seven 4-byte words. Base64 of 28 bytes is (28+2)/3*4 = 40 characters, ending in "==" because 28
// % 3 is 1.
constexpr size_t HEADER_BYTES = 28;
constexpr size_t TEXT_COUNT = 6;

// Big-endian: 0x01020304 is written as the bytes 01 02 03 04.
void PutWord(unsigned char *out, uint32_t word)
{
    out[0] = static_cast<unsigned char>(word >> 24);
    out[1] = static_cast<unsigned char>(word >> 16);
    out[2] = static_cast<unsigned char>(word >> 8);
    out[3] = static_cast<unsigned char>(word);
}

uint32_t GetWord(const unsigned char *in)
{
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}
}  // namespace

bool TransferableCredential::Serialize()
{
    // This order fixes both the header slots and the order of the texts, and Deserialize uses the
    // same order.
    const std::string *texts[TEXT_COUNT] = {&mReserved,    &mClientPrincipal,      &mServerToken,
                                            &mClientToken, &mAuthenticationResult, &mAuthorizationResult};
    unsigned char header[HEADER_BYTES];
    PutWord(header, mCode);
    for (size_t i = 0; i < TEXT_COUNT; ++i) {
        // Word 0 is mCode, and words 1-6 are the text lengths in the order above.
        PutWord(header + 4 * (i + 1), static_cast<uint32_t>(texts[i]->size()));
    }
    mSerializedData = Base64Encode(header, HEADER_BYTES);
    for (const std::string *text : texts) {
        mSerializedData += *text;
    }
    return true;
}

bool TransferableCredential::Deserialize(const std::string &text)
{
    // Every check runs before any field is assigned, so a rejected text leaves the object
    // unchanged. For example, lengths 0, 5, 0, 10, 2, 2 need a text of exactly 40 + 19 = 59
    // characters; 58 or 60 characters are rejected.
    if (text.size() < mHeaderTextLength) {
        return false;
    }
    std::string header = Base64Decode(reinterpret_cast<const unsigned char *>(text.data()), mHeaderTextLength);
    if (header.size() != HEADER_BYTES) {
        return false;
    }
    const auto *raw = reinterpret_cast<const unsigned char *>(header.data());
    std::array<uint32_t, TEXT_COUNT> lengths{};
    uint64_t total = mHeaderTextLength;
    for (size_t i = 0; i < TEXT_COUNT; ++i) {
        lengths[i] = GetWord(raw + 4 * (i + 1));
        if (lengths[i] > MAX_TEXT_LENGTH) {
            return false;
        }
        total += lengths[i];
    }
    if (total != text.size()) {
        return false;
    }
    std::string *texts[TEXT_COUNT] = {&mReserved,    &mClientPrincipal,      &mServerToken,
                                      &mClientToken, &mAuthenticationResult, &mAuthorizationResult};
    mCode = GetWord(raw);
    size_t offset = mHeaderTextLength;
    for (size_t i = 0; i < TEXT_COUNT; ++i) {
        texts[i]->assign(text, offset, lengths[i]);
        offset += lengths[i];
    }
    return true;
}

std::string TransferableCredential::Base64Encode(const unsigned char *data, unsigned length)
{
    if (data == nullptr || length == 0) {
        return "";
    }
    // Four characters are produced for each started group of three bytes: 5 bytes give (5+2)/3*4 =
    // 8 characters.
    uint64_t outLength = (static_cast<uint64_t>(length) + 2) / 3 * 4;
    if (outLength > MAX_CODED_LENGTH) {
        return "";
    }
    std::string out;
    // resize can throw when allocation fails; that case becomes an empty result.
    try {
        out.resize(outLength);
    } catch (...) {
        return "";
    }
    EncodedData(data, length, out.data(), out.size());
    return out;
}

void TransferableCredential::EncodedData(const unsigned char *data, unsigned length, char *out, size_t outSize)
{
    size_t pos = 0;
    // Missing bytes in a final short group are taken as zero, and the characters they produce are
    // replaced by padding below.
    for (unsigned i = 0; i < length && pos + 4 <= outSize; i += 3) {
        uint32_t value = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < length) {
            value |= static_cast<uint32_t>(data[i + 1]) << 8;
        }
        if (i + 2 < length) {
            value |= data[i + 2];
        }
        for (int shift = 18; shift >= 0; shift -= 6) {
            out[pos++] = mAlphabet[(value >> shift) & 0x3F];
        }
    }
    // One leftover byte ends the output with two "=", and two leftover bytes end it with one "=",
    // so 5 bytes end with a single "=".
    if (length % 3 == 1 && outSize >= 2) {
        out[outSize - 1] = '=';
        out[outSize - 2] = '=';
    } else if (length % 3 == 2 && outSize >= 1) {
        out[outSize - 1] = '=';
    }
}

std::string TransferableCredential::Base64Decode(const unsigned char *text, unsigned length)
{
    if (text == nullptr || length == 0 || length % 4 != 0) {
        return "";
    }
    // Each trailing "=" drops one output byte, so a 40-character header ending in "==" gives 30 -
    // 2 = 28 bytes.
    uint64_t outLength = static_cast<uint64_t>(length) / 4 * 3;
    if (text[length - 1] == '=') {
        --outLength;
    }
    if (text[length - 2] == '=') {
        --outLength;
    }
    if (outLength > MAX_CODED_LENGTH) {
        return "";
    }
    std::string out;
    try {
        out.resize(outLength);
    } catch (...) {
        return "";
    }
    if (!DecodedData(text, length, reinterpret_cast<unsigned char *>(out.data()), out.size())) {
        return "";
    }
    return out;
}

bool TransferableCredential::DecodedData(const unsigned char *text, unsigned length, unsigned char *out, size_t outSize)
{
    size_t written = 0;
    for (unsigned position = 0; position < length;) {
        uint32_t value = 0;
        if (!SolveTriple(text, position, value)) {
            return false;
        }
        // Stops writing at outSize, so the zero bytes that padding produces in the last group are
        // dropped.
        for (int shift = 16; shift >= 0 && written < outSize; shift -= 8) {
            out[written++] = static_cast<unsigned char>(value >> shift);
        }
    }
    return true;
}

bool TransferableCredential::SolveTriple(const unsigned char *text, unsigned &position, uint32_t &value) const
{
    value = 0;
    // Each character shifts in six bits. "=" adds zeros, and any character outside the alphabet
    // fails the whole decode.
    for (int i = 0; i < 4; ++i, ++position) {
        unsigned char c = text[position];
        value <<= 6;
        if (c == '=') {
            continue;
        }
        size_t index = mAlphabet.find(static_cast<char>(c));
        if (c == '\0' || index == std::string::npos) {
            return false;
        }
        value |= static_cast<uint32_t>(index);
    }
    return true;
}

}  // namespace ryx::rpc
