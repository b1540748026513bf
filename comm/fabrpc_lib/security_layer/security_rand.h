// Private random bytes from OpenSSL and the 12-byte GCM IVs of this process.
#pragma once

#include <cstdint>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

class FABRPC_API SecurityRandGenerator {
public:
    // Up to 1001 draws, polling the generator between them; false when all fail.
    static bool SslRand(unsigned char *buf, uint64_t len);
    // Thread number (4 bytes, host order) and the thread's incremented
    // invocation counter (8 bytes, host order). The top bit of the thread
    // number is sideBit (0 or IV_SIDE_BIT): the two ends of one connection
    // share its keys, so each end draws its nonces from its own half.
    static bool GetGcmIV(unsigned char *iv, uint64_t len, uint32_t sideBit);

    static constexpr uint32_t IV_SIDE_BIT = 0x80000000U;
};

}  // namespace ryx::rpc
