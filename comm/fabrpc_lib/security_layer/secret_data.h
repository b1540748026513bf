// The data-path secrets of one TLS out-of-band connection: a ring of two
// slots, each an index byte, an AES key and an HMAC key. The rotating side
// (TLS server) fills the next slot with Update and sends it with Serialize;
// the receiving side installs it with Deserialize. Messages carry the index
// byte, so either slot decrypts.
//
// Only a slot filled by a completed Update or Deserialize counts: an unfilled
// slot matches no index and is never chosen for sending, so the all-zero
// secrets of a fresh ring never protect anything.
//
// No lock: writers (the out-of-band thread) touch only the slot that is not
// current and publish it through the atomic mCurrent; readers on any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

class FABRPC_API SecretData {
public:
    static constexpr int32_t SLOTS = 2;
    static constexpr uint64_t MAX_SECRET_LEN = 256;

    SecretData();

    unsigned char *GetSecret1(int32_t slot) { return mSecret1[slot]; }
    unsigned char *GetSecret2(int32_t slot) { return mSecret2[slot]; }
    // Refuse lengths above MAX_SECRET_LEN (false, nothing changed).
    bool SetSecret1Length(uint64_t len);
    bool SetSecret2Length(uint64_t len);
    uint64_t GetSerilizeLen() const { return 1 + mSecret1Len + mSecret2Len; }
    bool Serialize(unsigned char *out) const;
    bool Deserialize(const unsigned char *in);
    // The slot to encrypt with and its index byte; -1 (index untouched) while
    // no slot is filled.
    int32_t GetSecretIndex(uint8_t &index) const;
    unsigned char *FindSecret(uint8_t index, unsigned char (*secrets)[MAX_SECRET_LEN]);
    unsigned char *FindSecret1(uint8_t index) { return FindSecret(index, mSecret1); }
    unsigned char *FindSecret2(uint8_t index) { return FindSecret(index, mSecret2); }
    bool Update();
    bool IsFilled(int32_t slot) const { return mFilled[slot].load(); }

    uint8_t mIndex[SLOTS] = {0, 0};
    unsigned char mSecret1[SLOTS][MAX_SECRET_LEN] = {};
    unsigned char mSecret2[SLOTS][MAX_SECRET_LEN] = {};
    std::atomic<int32_t> mCurrent{0};
    int32_t mSlotCount = SLOTS;
    uint64_t mSecret1Len = 32;
    uint64_t mSecret2Len = 32;
    uint64_t mMaxSecretLen = MAX_SECRET_LEN;
    uint64_t mActivateDelay = 0;  // ms
    double mActivateRatio = 0.1;
    std::atomic<uint64_t> mActivateTime[SLOTS] = {{0}, {0}};  // ms; 0 = at once
    std::atomic<bool> mFilled[SLOTS] = {{false}, {false}};
};

// Milliseconds of the library's monotonic clock.
FABRPC_API uint64_t SecretNowMs();

}  // namespace ryx::rpc
