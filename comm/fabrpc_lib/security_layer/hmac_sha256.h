// HMAC-SHA256 under a 32-byte key, one EVP_MAC context per thread.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

class FABRPC_API HmacContext {
public:
    ~HmacContext();
    // Null when OpenSSL cannot make one.
    static EVP_MAC_CTX *GetCtx();
    static void Drop();

    EVP_MAC_CTX *mCtx = nullptr;
};

class FABRPC_API HmacSha256 {
public:
    static constexpr uint64_t KEY_LEN = 32;
    static constexpr uint64_t SIG_LEN = 32;
    static uint64_t GetKeyLen() { return KEY_LEN; }
    static uint64_t GetSigLen() { return SIG_LEN; }

    // Always computes.
    static bool Hmac(const unsigned char *key, const unsigned char *data, uint64_t len, unsigned char *sig,
                     uint64_t &sigLen);
    // Obeys the HMAC switch: while it is off, true without touching sig or sigLen.
    static bool Hmac(const void *key, const void *data, uint64_t len, void *sig, uint64_t &sigLen);
    // True while the switch is off; otherwise a comparison of len (32) bytes
    // in constant time.
    static bool HmacCheck(const unsigned char *sigA, const unsigned char *sigB, uint64_t len);
};

}  // namespace ryx::rpc
