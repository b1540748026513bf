/*
 * Keeps the two-slot secret ring. Update fills the slot after mCurrent with fresh random keys and
 * the next index byte, Serialize copies the current slot out for the peer, and Deserialize
 * installs a received slot in the same way. Every writer clears the slot's filled flag, writes the
 * slot, sets the flag and only then moves mCurrent, so a reader that loads mCurrent sees either
 * the old slot or a complete new one. GetSecretIndex picks the slot to encrypt with, and
 * FindSecret maps a received index byte back to a filled slot.
 */
#include "comm/fabrpc_lib/security_layer/secret_data.h"

#include "chkmem.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "comm/fabrpc_lib/security_layer/security_rand.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

uint64_t SecretNowMs()
{
    // Integer division truncates, so 1999 µs gives 1 ms.
    return RyxRpcNowUs() / 1000;
}

SecretData::SecretData()
{
    constexpr double MS_PER_S = 1000.0;
    // With the default 1200 s time-out and ratio 0.1, the delay is 1200 × 1000 × 0.1 = 120000 ms.
    mActivateDelay = static_cast<uint64_t>(static_cast<double>(SecurityConfig::GetInstance().GetSecretTimeout()) *
                                           MS_PER_S * mActivateRatio);
}

bool SecretData::SetSecret1Length(uint64_t len)
{
    if (len > mMaxSecretLen) {
        RYX_LOG_ERROR("Invalid secret1Len.");
        return false;
    }
    mSecret1Len = len;
    return true;
}

bool SecretData::SetSecret2Length(uint64_t len)
{
    if (len > mMaxSecretLen) {
        RYX_LOG_ERROR("Invalid secret2Len.");
        return false;
    }
    mSecret2Len = len;
    return true;
}

bool SecretData::Update()
{
    int32_t current = mCurrent.load();
    if (current < 0 || current >= mSlotCount) {
        RYX_LOG_ERROR("Invalid index!");
        return false;
    }
    // With two slots, current 0 gives next 1 and current 1 gives next 0.
    int32_t next = (mCurrent.load() + 1) % mSlotCount;
    if (next < 0 || next >= mSlotCount) {
        RYX_LOG_ERROR("Invalid index!");
        return false;
    }
    // Lookups of the old index in this slot miss while it is rewritten.
    mFilled[next].store(false);
    // The index byte wraps through the uint8_t cast, so 255 is followed by 0.
    mIndex[next] = static_cast<uint8_t>(mIndex[current] + 1);
    if (mSecret1Len > mMaxSecretLen) {
        RYX_LOG_ERROR("Invalid secret1Len.");
        return false;
    }
    if (!SecurityRandGenerator::SslRand(mSecret1[next], mSecret1Len)) {
        RYX_LOG_ERROR("Update secret1 failed");
        return false;
    }
    if (mSecret2Len > mMaxSecretLen) {
        RYX_LOG_ERROR("Invalid secret2Len.");
        return false;
    }
    if (!SecurityRandGenerator::SslRand(mSecret2[next], mSecret2Len)) {
        RYX_LOG_ERROR("Update secret2 failed");
        return false;
    }
    // A failure above returns with the slot unfilled and mCurrent unchanged, so the old slot stays
    // in use. Once this succeeds, GetSecretIndex still prefers the previous filled slot until this
    // time passes.
    mActivateTime[next].store(SecretNowMs() + mActivateDelay);
    mFilled[next].store(true);
    mCurrent.store(next);
    return true;
}

bool SecretData::Serialize(unsigned char *out) const
{
    if (out == nullptr) {
        RYX_LOG_ERROR("Serialize params error!");
        return false;
    }
    int32_t current = mCurrent.load();
    if (current < 0 || current >= mSlotCount) {
        RYX_LOG_ERROR("Invalid index!");
        return false;
    }
    // Layout: index byte, then mSecret1Len key bytes, then mSecret2Len key bytes. By default that
    // is 1 + 32 + 32 = 65 bytes, which out must hold (GetSerilizeLen).
    out[0] = mIndex[current];
    if (mSecret1Len > mMaxSecretLen || mSecret2Len > mMaxSecretLen ||
        memcpy_s(out + 1, mSecret1Len, mSecret1[current], mSecret1Len) != 0 ||
        memcpy_s(out + 1 + mSecret1Len, mSecret2Len, mSecret2[current], mSecret2Len) != 0) {
        RYX_LOG_ERROR("memcpy_s() failed!");
        return false;
    }
    return true;
}

bool SecretData::Deserialize(const unsigned char *in)
{
    if (in == nullptr) {
        RYX_LOG_ERROR("Deserilize params error!");
        return false;
    }
    // Key lengths come from this ring, so both ends must use the same ones. The slot's activation
    // time is not touched here.
    int32_t slot = (mCurrent.load() + 1) % mSlotCount;
    if (slot < 0 || slot >= mSlotCount) {
        RYX_LOG_ERROR("Invalid index!");
        return false;
    }
    mFilled[slot].store(false);
    mIndex[slot] = in[0];
    if (memcpy_s(mSecret1[slot], mMaxSecretLen, in + 1, mSecret1Len) != 0 ||
        memcpy_s(mSecret2[slot], mMaxSecretLen, in + 1 + mSecret1Len, mSecret2Len) != 0) {
        RYX_LOG_ERROR("memcpy_s() failed!");
        return false;
    }
    mFilled[slot].store(true);
    mCurrent.store(slot);
    return true;
}

int32_t SecretData::GetSecretIndex(uint8_t &index) const
{
    int32_t slot = mCurrent.load();
    if (slot < 0 || slot >= mSlotCount) {
        RYX_LOG_ERROR("Invalid index!");
        return 0;
    }
    uint64_t activate = mActivateTime[slot].load();
    // Example: current slot 0 with activation still pending and slot 1 filled gives slot 1 and its
    // index. An activation time of 0 never holds a slot back.
    int32_t previous = (slot + mSlotCount - 1) % mSlotCount;
    if (activate != 0 && SecretNowMs() < activate && mFilled[previous].load()) {
        slot = previous;
    }
    if (!mFilled[slot].load()) {
        return -1;
    }
    index = mIndex[slot];
    return slot;
}

unsigned char *SecretData::FindSecret(uint8_t index, unsigned char (*secrets)[MAX_SECRET_LEN])
{
    if (secrets == nullptr) {
        RYX_LOG_ERROR("Secret is nullptr.");
        return nullptr;
    }
    // An index older than both slots matches nothing and gives nullptr.
    for (int32_t slot = 0; slot < mSlotCount && slot < SLOTS; ++slot) {
        if (mFilled[slot].load() && mIndex[slot] == index) {
            return secrets[slot];
        }
    }
    RYX_LOG_WARN("Find secret failed! Please check sn");
    return nullptr;
}

}  // namespace ryx::rpc
