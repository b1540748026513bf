// AES-GCM blocks of the encrypted data path: IV, optional random AAD field,
// optional tag, ciphertext. One cipher context per thread, re-keyed per call.
// An AesGcm256 is set up once by its owner (switches, side) and then only read,
// so one object serves every thread.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

// The thread's cipher context; the suite is fixed when it is created.
class FABRPC_API AesGcmContext {
public:
    ~AesGcmContext();
    // Null when OpenSSL cannot make or set up a context.
    static EVP_CIPHER_CTX *GetCtx(int32_t ivLen);
    // Frees the thread's context after a failed OpenSSL step.
    static void Drop();

    EVP_CIPHER_CTX *mCtx = nullptr;
};

class FABRPC_API AesGcm256 {
public:
    void EnableUseAad();
    void EnableUseTag();
    // Which end of a connection encrypts: nonces of the two ends never meet.
    void SetIvSide(bool accepting) { mIvSide = accepting ? 0x80000000U : 0; }
    uint64_t EstimatedEncryptLen(uint64_t n) const { return n + mHeaderLen; }
    uint64_t GetRawLen(uint64_t n) const { return n > mHeaderLen ? n - mHeaderLen : 0; }

    // key: 32 bytes (AES-128 uses the first 16); out holds at least inLen + header bytes.
    bool Encrypt(const unsigned char *key, const unsigned char *in, uint64_t inLen, unsigned char *out,
                 uint64_t &outLen) const;
    bool Encrypt(const void *key, const void *in, uint64_t inLen, void *out, uint64_t &outLen) const;
    // out holds at least inLen - header bytes.
    bool Decrypt(const unsigned char *key, const unsigned char *in, uint64_t inLen, unsigned char *out,
                 uint64_t &outLen) const;
    bool Decrypt(const void *key, const void *in, uint64_t inLen, void *out, uint64_t &outLen) const;

    bool mUseAad = false;
    bool mUseTag = false;
    uint64_t mIvOffset = 0;
    uint64_t mAadOffset = 12;
    uint64_t mTagOffset = 12;
    uint64_t mHeaderLen = 12;
    int32_t mIvLen = 12;
    int32_t mAadLen = 16;
    int32_t mTagLen = 16;
    uint32_t mIvSide = 0;
};

}  // namespace ryx::rpc
