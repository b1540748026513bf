/*
 * Draws private random bytes from OpenSSL, polling the generator between failed draws. Builds GCM
 * IVs from a per-thread number and a per-thread counter, with the top bit of the number marking
 * the connection side.
 */
#include "comm/fabrpc_lib/security_layer/security_rand.h"

#include <openssl/rand.h>

#include <atomic>

#include "chkmem.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
constexpr int RAND_ATTEMPTS = 1001;
constexpr int RAND_POLLS = 1000;
constexpr uint32_t TID_START = 1;
// Clears the top bit, which GetGcmIV reserves for the side bit.
constexpr uint32_t TID_MASK = ~SecurityRandGenerator::IV_SIDE_BIT;

std::atomic<uint32_t> gTid{TID_START};
// 0 means this thread has not taken a number yet.
thread_local uint32_t tStaticIv = 0;
thread_local uint64_t tCounter = 0;
}  // namespace

bool SecurityRandGenerator::SslRand(unsigned char *buf, uint64_t len)
{
    if (buf == nullptr || len == 0) {
        return false;
    }
    for (int attempt = 0; attempt < RAND_ATTEMPTS; ++attempt) {
        // Returns at the first successful draw, which fills all len bytes.
        if (RAND_priv_bytes(buf, static_cast<int>(len)) > 0) {
            RYX_LOG_DEBUG("Success get secure random num! Length: " << len);
            return true;
        }
        RYX_LOG_DEBUG("RAND_priv_bytes failed, so RAND_poll and try again");
        int polls = 0;
        // Polls only while the generator reports it is not ready, at most 1000 times per failed
        // draw.
        while (RAND_status() <= 0 && polls < RAND_POLLS) {
            RYX_LOG_DEBUG("Rand start to poll");
            RAND_poll();
            ++polls;
        }
    }
    RYX_LOG_ERROR("RAND_poll " << RAND_ATTEMPTS << "times still can't get random");
    return false;
}

bool SecurityRandGenerator::GetGcmIV(unsigned char *iv, uint64_t len, uint32_t sideBit)
{
    if (tStaticIv == 0) {
        // 31 bits of thread numbers; the masked value is never 0 before 2^31 threads.
        tStaticIv = gTid.fetch_add(1, std::memory_order_relaxed) & TID_MASK;
        // 0 marks an unassigned thread, so a number that masks to 0 is replaced by the next one.
        if (tStaticIv == 0) {
            tStaticIv = gTid.fetch_add(1, std::memory_order_relaxed) & TID_MASK;
        }
    }
    ++tCounter;
    uint32_t staticIv = tStaticIv | (sideBit & IV_SIDE_BIT);
    // Needs len of at least 12. Bytes past the first 12 are left as they were.
    if (len < sizeof(staticIv) + sizeof(tCounter) || memcpy_s(iv, len, &staticIv, sizeof(staticIv)) != 0 ||
        memcpy_s(iv + sizeof(staticIv), len - sizeof(staticIv), &tCounter, sizeof(tCounter)) != 0) {
        return false;
    }
    return true;
}

}  // namespace ryx::rpc
