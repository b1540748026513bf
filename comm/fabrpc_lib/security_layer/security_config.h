// Process-wide settings of the encrypted data path. No lock: the fields are
// plain values, written during start-up; a changed time-out reaches only
// secret rings built afterwards, a changed suite only threads whose cipher
// context is created afterwards.
#pragma once

#include <cstdint>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

constexpr int32_t CIPHER_SUITE_AES_128_GCM = 1;
constexpr int32_t CIPHER_SUITE_AES_256_GCM = 2;

class FABRPC_API SecurityConfig {
public:
    static SecurityConfig &GetInstance();
    void SetSecretTimeout(uint64_t seconds) { mSecretTimeout = seconds; }
    uint64_t GetSecretTimeout() const { return mSecretTimeout; }

    uint64_t mSecretTimeout = 1200;
    bool mHmacEnabled = false;
    int32_t mCipherSuite = CIPHER_SUITE_AES_128_GCM;  // any other value counts as 1
};

}  // namespace ryx::rpc
