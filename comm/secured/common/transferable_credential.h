// The record a secured client and server exchange once per connection: the
// client's principal and Kerberos token one way, the verdicts and the
// server's token back. Text form: a 28-byte header of seven big-endian words
// (code and the six text lengths) in base64 (40 characters), then the six
// texts raw, in field order. Each text is at most 4096 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "comm/secured/common/secured_api.h"

namespace ryx::rpc {

class SAFEWIRE_API TransferableCredential {
public:
    TransferableCredential() = default;
    TransferableCredential(const TransferableCredential &other) = default;
    TransferableCredential &operator=(const TransferableCredential &other) = default;

    // Always true; the text goes to mSerializedData.
    bool Serialize();
    // False (fields unchanged) unless text is one whole, valid record.
    bool Deserialize(const std::string &text);

    // "" for null or empty input, or output above 2^30 characters.
    std::string Base64Encode(const unsigned char *data, unsigned length);
    // "" for a length that is not a multiple of 4, any character outside the
    // alphabet and "=", or output above 2^30 bytes.
    std::string Base64Decode(const unsigned char *text, unsigned length);
    void EncodedData(const unsigned char *data, unsigned length, char *out, size_t outSize);
    bool DecodedData(const unsigned char *text, unsigned length, unsigned char *out, size_t outSize);
    bool SolveTriple(const unsigned char *text, unsigned &position, uint32_t &value) const;

    std::string mReserved;
    std::string mClientPrincipal;
    std::string mServerToken;
    std::string mClientToken;
    uint32_t mCode = 1;
    std::string mAuthenticationResult;
    std::string mAuthorizationResult;
    std::string mSerializedData;
    uint32_t mHeaderTextLength = 40;
    uint32_t mHeaderWordCount = 7;
    std::string mAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
};

}  // namespace ryx::rpc
