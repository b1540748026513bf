/*
 * Seals and opens single messages with AES-GCM into a block laid out as IV, an optional random AAD
 * field, an optional tag, then ciphertext as long as the plaintext. Encrypt and Decrypt take the
 * calling thread's EVP context from GetCtx, which picks the suite from SecurityConfig only when it
 * creates that context; each call then re-keys it with the caller's key and the block's IV.
 * EnableUseAad and EnableUseTag recompute the offsets that both ends read. Any failed OpenSSL step
 * goes through CipherFail, which frees the thread's context so the next call builds a new one.
 */
#include "comm/fabrpc_lib/security_layer/aes_gcm.h"

#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "comm/fabrpc_lib/security_layer/security_rand.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Thread-local, so each thread's ~AesGcmContext frees its own context when the thread exits.
thread_local AesGcmContext tCipher;
}  // namespace

AesGcmContext::~AesGcmContext()
{
    if (mCtx != nullptr) {
        EVP_CIPHER_CTX_free(mCtx);
        mCtx = nullptr;
    }
}

// ivLen and the suite apply only when a context is created; a cached context keeps its first IV
// length and suite until Drop.
EVP_CIPHER_CTX *AesGcmContext::GetCtx(int32_t ivLen)
{
    if (tCipher.mCtx != nullptr) {
        return tCipher.mCtx;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return nullptr;
    }
    const EVP_CIPHER *cipher = nullptr;
    if (SecurityConfig::GetInstance().mCipherSuite == CIPHER_SUITE_AES_256_GCM) {
        RYX_LOG_DEBUG("Cipher use EVP_AES_256_GCM");
        cipher = EVP_aes_256_gcm();
    } else {
        RYX_LOG_DEBUG("Cipher use EVP_AES_128_GCM");
        cipher = EVP_aes_128_gcm();
    }
    // Initialised with the cipher alone so the IV length can be set; the per-message inits then
    // pass only the key and the IV.
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ivLen, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    tCipher.mCtx = ctx;
    return ctx;
}

void AesGcmContext::Drop()
{
    if (tCipher.mCtx != nullptr) {
        EVP_CIPHER_CTX_free(tCipher.mCtx);
        tCipher.mCtx = nullptr;
    }
}

// Defaults are IV 12, AAD 16 and tag 16 bytes: AAD alone gives a tag offset of 28 and a header of
// 28, and AAD with a tag gives a header of 44.
void AesGcm256::EnableUseAad()
{
    if (mUseAad) {
        return;
    }
    mUseAad = true;
    mAadOffset = static_cast<uint64_t>(mIvLen);
    mTagOffset = static_cast<uint64_t>(mIvLen) + static_cast<uint64_t>(mAadLen);
    mHeaderLen = mTagOffset + (mUseTag ? static_cast<uint64_t>(mTagLen) : 0);
}

void AesGcm256::EnableUseTag()
{
    if (mUseTag) {
        return;
    }
    mUseTag = true;
    // Without AAD, mAadOffset still holds its default 12, the end of the IV, so the tag follows
    // the IV directly: a tag alone gives a header of 12 + 16 = 28.
    mTagOffset = mAadOffset + static_cast<uint64_t>(mAadLen);
    mHeaderLen = mTagOffset + static_cast<uint64_t>(mTagLen);
}

namespace {
// Every failed OpenSSL step leaves the thread without a context.
bool CipherFail(const char *text)
{
    RYX_LOG_ERROR(text);
    AesGcmContext::Drop();
    return false;
}
}  // namespace

// An inLen above INT32_MAX is refused because OpenSSL's update call takes an int length.
bool AesGcm256::Encrypt(const unsigned char *key, const unsigned char *in, uint64_t inLen, unsigned char *out,
                        uint64_t &outLen) const
{
    if (key == nullptr || in == nullptr || out == nullptr || inLen == 0 || inLen > INT32_MAX) {
        RYX_LOG_ERROR("Invalid params");
        return false;
    }
    EVP_CIPHER_CTX *ctx = AesGcmContext::GetCtx(mIvLen);
    if (ctx == nullptr) {
        RYX_LOG_ERROR("EVP_CIPHER_CTX_new() alloc memory failed!");
        return false;
    }
    // The IV is generated straight into the block's header, where Decrypt reads it back; mIvSide
    // is passed to the generator.
    unsigned char *iv = out + mIvOffset;
    if (!SecurityRandGenerator::GetGcmIV(iv, static_cast<uint64_t>(mIvLen), mIvSide)) {
        return CipherFail("Generate IV failed");
    }
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) < 1) {
        return CipherFail("EVP_EncryptInit_ex() failed");
    }
    int len = 0;
    if (mUseAad) {
        // Random bytes are written into the header and fed as authenticated-only data, so Decrypt
        // must feed the identical bytes taken from the block.
        if (!SecurityRandGenerator::SslRand(out + mAadOffset, static_cast<uint64_t>(mAadLen))) {
            return CipherFail("Generate ADD failed");
        }
        if (EVP_EncryptUpdate(ctx, nullptr, &len, out + mAadOffset, mAadLen) != 1) {
            return CipherFail("EVP_EncryptUpdate() AAD failed");
        }
    }
    if (EVP_EncryptUpdate(ctx, out + mHeaderLen, &len, in, static_cast<int>(inLen)) != 1) {
        return CipherFail("EVP_EncryptUpdate() raw data failed");
    }
    int finalLen = 0;
    // GCM writes nothing at Final, so any non-zero finalLen is rejected below.
    if (EVP_EncryptFinal_ex(ctx, out + mHeaderLen + inLen, &finalLen) != 1) {
        return CipherFail("EVP_EncryptFinal_ex() raw data failed");
    }
    if (finalLen != 0) {
        RYX_LOG_ERROR("Out length is not zero.");
        return false;
    }
    // Example: 100 plaintext bytes with AAD and tag on give 100 + 44 = 144.
    outLen = EstimatedEncryptLen(inLen);
    // The tag exists only after Final; it goes into its header slot, ahead of the ciphertext.
    if (mUseTag && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, mTagLen, out + mTagOffset) != 1) {
        return CipherFail("Generate TAG failed");
    }
    RYX_LOG_DEBUG("Encypt data rawLen :" << inLen << " cipherLen: " << outLen);
    return true;
}

bool AesGcm256::Encrypt(const void *key, const void *in, uint64_t inLen, void *out, uint64_t &outLen) const
{
    return Encrypt(static_cast<const unsigned char *>(key), static_cast<const unsigned char *>(in), inLen,
                   static_cast<unsigned char *>(out), outLen);
}

// Reads IV, AAD and tag at this object's offsets, so both ends need the same switches.
bool AesGcm256::Decrypt(const unsigned char *key, const unsigned char *in, uint64_t inLen, unsigned char *out,
                        uint64_t &outLen) const
{
    if (key == nullptr || in == nullptr || out == nullptr || inLen == 0) {
        RYX_LOG_ERROR("Invalid params");
        return false;
    }
    // A block no longer than the header holds no ciphertext, and the upper bound keeps the int
    // cast below exact.
    if (inLen <= mHeaderLen || inLen - mHeaderLen > INT32_MAX) {
        return false;
    }
    EVP_CIPHER_CTX *ctx = AesGcmContext::GetCtx(mIvLen);
    if (ctx == nullptr) {
        RYX_LOG_ERROR("EVP_CIPHER_CTX_new() alloc memory failed!");
        return false;
    }
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, in + mIvOffset) < 1) {
        return CipherFail("EVP_DecryptInit_ex() failed");
    }
    int len = 0;
    if (mUseAad && EVP_DecryptUpdate(ctx, nullptr, &len, in + mAadOffset, mAadLen) != 1) {
        return CipherFail("EVP_DecryptUpdate() AAD failed");
    }
    // Example: a 144-byte block with a 44-byte header yields 100 bytes, which is the room out
    // needs.
    uint64_t rawLen = GetRawLen(inLen);
    if (EVP_DecryptUpdate(ctx, out, &len, in + mHeaderLen, static_cast<int>(rawLen)) != 1) {
        return CipherFail("EVP_DecryptUpdate() raw data failed");
    }
    // The tag is only read by OpenSSL; its API takes a non-const pointer.
    if (mUseTag &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, mTagLen, const_cast<unsigned char *>(in + mTagOffset)) != 1) {
        return CipherFail("Set TAG failed");
    }
    int finalLen = 0;
    // Final checks the tag set above; its result counts only while the tag is on.
    int ret = EVP_DecryptFinal_ex(ctx, out + rawLen, &finalLen);
    if (mUseTag && ret < 1) {
        return CipherFail("EVP_DecryptFinal_ex() cipher data failed");
    }
    if (finalLen != 0) {
        RYX_LOG_ERROR("Out length is not zero.");
        return false;
    }
    outLen = rawLen;
    RYX_LOG_DEBUG("Decrypt data rawLen :" << outLen << " cipherLen: " << inLen);
    return true;
}

bool AesGcm256::Decrypt(const void *key, const void *in, uint64_t inLen, void *out, uint64_t &outLen) const
{
    return Decrypt(static_cast<const unsigned char *>(key), static_cast<const unsigned char *>(in), inLen,
                   static_cast<unsigned char *>(out), outLen);
}

}  // namespace ryx::rpc
