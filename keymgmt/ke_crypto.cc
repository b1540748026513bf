// Domain encryption, HMAC, password protection, random keys and base64.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "chkmem.h"
#include "keymgmt/ke_internal.h"
#include "qnd.h"

namespace ryx::keymgmt {
namespace {

// Accepts the same ids that AlgIdsOk accepts at initialisation.
bool QndAlgOk(uint32_t id)
{
    return id == 5 || (id >= 7 && id <= 11);
}

// Encrypts under the given domain with the context's algorithm and returns base64 text in a new
// buffer that the caller must free.
uint32_t EncryptWithKMSKey(KeContext *ctx, uint32_t domain, const uint8_t *plain, int32_t plainLen, char **cipher,
                           uint32_t *cipherLen)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    // plainLen 0 with a non-null plain is accepted and encrypted as empty input.
    if (cipher == nullptr || cipherLen == nullptr || plain == nullptr || plainLen < 0) {
        KeLog(t, kLevelError, "EncryptWithKMSKey cipherText or plainText check failed.");
        return KE_RET_INVALID_PARAM;
    }
    if (!QndAlgOk(ctx->qndAlgId)) {
        KeLog(t, kLevelError, "qnd alg id not match %u avaliable alg id: %i %i %i %i %i %i", ctx->qndAlgId, 5, 7, 8, 9,
              10, 11);
        return KE_RET_FAILURE;
    }
    uint32_t len = 0;
    // Works in two passes: the library first gives the ciphertext size for plainLen, then
    // QndEncryptMul writes into that buffer and updates len to the count written.
    uint32_t ret = QndGetCipherDataLenMul(ctx->instance, static_cast<uint32_t>(plainLen), &len);
    if (ret != 0 || len == 0) {
        KeLog(t, kLevelError, "QNDGetCipherDataLenEx failed, ret=%lu", static_cast<unsigned long>(ret));
        return KE_RET_FAILURE;
    }
    auto *buf = static_cast<uint8_t *>(calloc(1, len));
    if (buf == nullptr) {
        KeLog(t, kLevelError, "malloc cipher failed.");
        return KE_RET_FAILURE;
    }
    ret = QndEncryptMul(ctx->instance, domain, ctx->qndAlgId, plain, static_cast<uint32_t>(plainLen), buf, &len);
    if (ret != 0) {
        KeLog(t, kLevelError, "QND_Encrypt failed, ret=%lu.", static_cast<unsigned long>(ret));
        free(buf);
        return ConvertToKeErrorCode(t, ret);
    }
    // len must fit an int32; a value with the top bit set is refused.
    if (static_cast<int32_t>(len) < 0) {
        KeLog(t, kLevelError, "QND_Encrypt failed, ret=%lu.", 0ul);
        free(buf);
        return KE_RET_LENGTH_RANGE;
    }
    // Only the base64 text reaches the caller; the binary ciphertext is freed here.
    ret = EncodeBase64(t, buf, len, cipher, cipherLen);
    free(buf);
    if (ret != 0) {
        KeLog(t, kLevelError, "EncodeBase64 failed");
        return KE_RET_FAILURE;
    }
    return KE_RET_SUCCESS;
}

uint32_t DecryptWithKMSKey(KeContext *ctx, uint32_t domain, const char *cipher, int32_t cipherLen, uint8_t **plain,
                           int32_t *plainLen)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    // A cipherLen of 0 passes this check but fails in DecodeBase64, which needs at least 3
    // characters.
    if (plain == nullptr || plainLen == nullptr || cipher == nullptr || cipherLen < 0) {
        KeLog(t, kLevelError, "DecryptWithKMSKey plainText or cipherText check failed.");
        return KE_RET_INVALID_PARAM;
    }
    uint8_t *bytes = nullptr;
    uint32_t byteLen = 0;
    uint32_t ret = DecodeBase64(t, cipher, static_cast<uint32_t>(cipherLen), &bytes, &byteLen);
    if (ret != 0) {
        KeLog(t, kLevelError, "Decode b64 failed.");
        return ret;
    }
    // The plaintext buffer is sized to the base64 text length, and that size goes in through len
    // as the capacity. ReEncrypt relies on this size when wiping.
    uint32_t size = static_cast<uint32_t>(cipherLen);
    auto *buf = static_cast<uint8_t *>(calloc(1, size));
    if (buf == nullptr) {
        KeLog(t, kLevelError, "Failed to allocate memory to store the target plain text bufferSize=%u.", size);
        free(bytes);
        return KE_RET_FAILURE;
    }
    uint32_t len = size;
    ret = QndDecryptMul(ctx->instance, domain, bytes, byteLen, buf, &len);
    free(bytes);
    // Both failure paths wipe the buffer and null *plain, leaving *plainLen unchanged.
    if (ret == 0 && static_cast<int32_t>(len) < 0) {
        WipeFree(buf, size);
        *plain = nullptr;
        KeLog(t, kLevelError, "exceed int max data range");
        return KE_RET_LENGTH_RANGE;
    }
    if (ret != 0) {
        WipeFree(buf, size);
        *plain = nullptr;
        return ConvertToKeErrorCode(t, ret);
    }
    *plain = buf;
    *plainLen = static_cast<int32_t>(len);
    return KE_RET_SUCCESS;
}

uint32_t ReEncrypt(KeContext *ctx, uint32_t domain, const char *cipher, int32_t cipherLen, char **newCipher,
                   uint32_t *newLen)
{
    KE_CHECK_CONTEXT(ctx);
    uint8_t *plain = nullptr;
    int32_t plainLen = 0;
    uint32_t ret = DecryptWithKMSKey(ctx, domain, cipher, cipherLen, &plain, &plainLen);
    if (ret != 0) {
        return ret;
    }
    ret = EncryptWithKMSKey(ctx, domain, plain, plainLen, newCipher, newLen);
    // Wipes with cipherLen because that is the size DecryptWithKMSKey allocated. The plaintext is
    // wiped whether or not re-encryption succeeded.
    WipeFree(plain, static_cast<size_t>(cipherLen));
    return ret;
}

uint32_t HmacInternal(KeContext *ctx, int version, uint32_t domain, const uint8_t *data, int32_t len, char **mac,
                      uint64_t *macLen)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (mac == nullptr || macLen == nullptr) {
        KeLog(t, kLevelError, "KeHmacByDomainInternal hmacData or hmacDateLen param check failed.");
        return KE_RET_INVALID_PARAM;
    }
    if (data == nullptr || len < 0) {
        KeLog(t, kLevelError, "plainText is NULL.");
        return KE_RET_INVALID_PARAM;
    }
    if (ctx->hmacAlgId < 2052 || ctx->hmacAlgId > 2055) {
        KeLog(t, kLevelError, "hmac alg id not match %u avaliable alg id: %i %i %i", ctx->hmacAlgId, 2052, 2053, 2054);
        return KE_RET_FAILURE;
    }
    uint32_t outLen = 0;
    // Version 1 uses the plain HMAC length and call, and any other version uses the Ex ones; the
    // public V2 entry points pass 2.
    uint32_t ret = version == 1 ? QndGetHmacLenMul(ctx->instance, &outLen) : QndGetHmacLenExMul(ctx->instance, &outLen);
    if (ret != 0 || outLen == 0) {
        KeLog(t, kLevelError, "QndGetHmacLen failed, ret=%lu", static_cast<unsigned long>(ret));
        return KE_RET_FAILURE;
    }
    auto *buf = static_cast<uint8_t *>(malloc(outLen));
    if (buf == nullptr) {
        KeLog(t, kLevelError, "malloc hmacResult failed.");
        return KE_RET_NO_MEMORY;
    }
    auto hmac = version == 1 ? QndHmacMul : QndHmacExMul;
    // outLen goes in as the buffer size and comes back as the length of the MAC actually written.
    ret = hmac(ctx->instance, domain, ctx->hmacAlgId, data, static_cast<uint32_t>(len), buf, &outLen);
    if (ret != 0) {
        KeLog(t, kLevelError, "QndHmac failed, ret=%lu.", static_cast<unsigned long>(ret));
        free(buf);
        return ConvertToKeErrorCode(t, ret);
    }
    if (static_cast<int32_t>(outLen) < 0) {
        KeLog(t, kLevelError, "the data length exceed int max");
        free(buf);
        return KE_RET_LENGTH_RANGE;
    }
    char *text = nullptr;
    uint32_t textLen = 0;
    ret = EncodeBase64(t, buf, outLen, &text, &textLen);
    free(buf);
    if (ret != 0) {
        // *macLen is left untouched on this failure.
        KeLog(t, kLevelError, "EncodeBase64 failed, ret=%lu", 0ul);
        *mac = nullptr;
        return ret;
    }
    *mac = text;
    *macLen = textLen;
    return KE_RET_SUCCESS;
}

uint32_t HmacVerify(KeContext *ctx, uint32_t domain, const uint8_t *data, int32_t len, const char *mac, uint64_t macLen)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (data == nullptr || mac == nullptr || len < 0) {
        KeLog(t, kLevelError, "KeHmacVerifyByDomainInternal plainText or hmacData param check failed.");
        return KE_RET_INVALID_PARAM;
    }
    // Rejected before narrowing to uint32_t, so a 64-bit length cannot wrap into a small one.
    if (macLen > INT_MAX) {
        KeLog(t, kLevelError, "data length is greater than INT MAX");
        return KE_RET_LENGTH_RANGE;
    }
    uint8_t *bytes = nullptr;
    uint32_t byteLen = 0;
    uint32_t ret = DecodeBase64(t, mac, static_cast<uint32_t>(macLen), &bytes, &byteLen);
    if (ret != 0) {
        KeLog(t, kLevelError, "DecodeBase64 failed, ret=%i", static_cast<int>(ret));
        return ret;
    }
    // The library compares the decoded MAC. A mismatch comes back through ConvertToKeErrorCode;
    // for example, library code 106 becomes KE_RET_MAC_MISMATCH.
    ret = QndVerifyHmacMul(ctx->instance, domain, data, static_cast<uint32_t>(len), bytes, byteLen);
    free(bytes);
    return ret == 0 ? KE_RET_SUCCESS : ConvertToKeErrorCode(t, ret);
}

uint32_t ProtectPwd(KeContext *ctx, uint32_t algId, uint32_t param, const uint8_t *pwd, uint32_t pwdLen, char **out,
                    int32_t *outLen)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (pwd == nullptr || pwdLen == 0 || out == nullptr || outLen == nullptr) {
        KeLog(t, kLevelError, "KeProtectPwdExInternal pwdText or pwdProData param check failed.");
        return KE_RET_INVALID_PARAM;
    }
    // Indexed by algId - 3076, so 3077 selects 48. The range check below runs before any lookup,
    // so the index is always 0 to 3.
    static const uint32_t kDigest[4] = {32, 48, 64, 32};
    if (algId < 3076 || algId > 3079) {
        KeLog(t, kLevelError, "pdkf2 alg id not match %u avaliable alg id: %i %i %i %i", algId, 3076, 3077, 3078, 3079);
        return KE_RET_INVALID_PWD_ALG;
    }
    uint32_t len = 0;
    // The output length comes from the table value, not from pwdLen.
    uint32_t ret = QndGetPwdCipherLenMul(ctx->instance, kDigest[algId - 3076], &len);
    if (ret != 0) {
        KeLog(t, kLevelError, "Get Pwd CipherLen failure, ret: %lu", static_cast<unsigned long>(ret));
        return ConvertToKeErrorCode(t, ret);
    }
    if (static_cast<int32_t>(len) < 0) {
        KeLog(t, kLevelError, "the data length exceed int max");
        return KE_RET_LENGTH_RANGE;
    }
    auto *buf = static_cast<uint8_t *>(calloc(1, len));
    if (buf == nullptr) {
        KeLog(t, kLevelError, "malloc pbkdfResult failed.");
        return KE_RET_NO_MEMORY;
    }
    // param goes to the library unchanged, together with the algorithm id.
    ret = QndProtectPwdMul(ctx->instance, algId, param, pwd, pwdLen, buf, len);
    if (ret != 0) {
        KeLog(t, kLevelError, "QndProtectPwdMul failed, ret=%lu.", static_cast<unsigned long>(ret));
        free(buf);
        return ConvertToKeErrorCode(t, ret);
    }
    char *text = nullptr;
    uint32_t textLen = 0;
    ret = EncodeBase64(t, buf, len, &text, &textLen);
    free(buf);
    // On either failure *out is nulled and *outLen zeroed. A length failure reports
    // KE_RET_LENGTH_RANGE.
    if (ret != 0 || static_cast<int32_t>(textLen) < 0) {
        KeLog(t, kLevelError, "the data length < 0 or EncodeBase64 failed");
        free(text);
        *out = nullptr;
        *outLen = 0;
        return ret != 0 ? ret : KE_RET_LENGTH_RANGE;
    }
    *out = text;
    *outLen = static_cast<int32_t>(textLen);
    return KE_RET_SUCCESS;
}

uint32_t VerifyPwd(KeContext *ctx, const uint8_t *pwd, uint32_t pwdLen, const char *prot, uint32_t protLen)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (pwd == nullptr || pwdLen == 0 || prot == nullptr || protLen == 0) {
        KeLog(t, kLevelError, "KeVerifyPwdExInternal pwdText or proPwdText param check failed.");
        return KE_RET_INVALID_PARAM;
    }
    uint8_t *bytes = nullptr;
    uint32_t byteLen = 0;
    uint32_t ret = DecodeBase64(t, prot, protLen, &bytes, &byteLen);
    if (ret != 0) {
        KeLog(t, kLevelError, "DecodeBase64 failed, ret=%i", static_cast<int>(ret));
        return ret;
    }
    // The library checks pwd against the decoded record, and its failure codes are translated.
    ret = QndVerifyPwdMul(ctx->instance, pwd, pwdLen, bytes, byteLen);
    free(bytes);
    return ret == 0 ? KE_RET_SUCCESS : ConvertToKeErrorCode(t, ret);
}

uint32_t GetCipherDataLen(KeContext *ctx, int32_t plainLen, uint32_t *cipherLen)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (cipherLen == nullptr || plainLen < 0) {
        KeLog(t, kLevelError, "KeGetCipherDataLen cipherTextLen pointer is NULL or plainTextLen < 0.");
        return KE_RET_INVALID_PARAM;
    }
    // Unlike the other helpers, this returns the library's code without ConvertToKeErrorCode.
    uint32_t ret = QndGetCipherDataLenMul(ctx->instance, static_cast<uint32_t>(plainLen), cipherLen);
    if (ret != 0) {
        KeLog(t, kLevelError, "QND_GetCipherDataLenEx failed, ret=%lu", static_cast<unsigned long>(ret));
    }
    return ret;
}

}  // namespace

uint32_t KeGenSecByteKeyInternal(KeContext *ctx, uint32_t *keyLen, uint8_t **key)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (keyLen == nullptr || key == nullptr) {
        KeLog(t, kLevelError, "KeGenSecByteKeyInternal key or keyLen is NULL");
        return KE_RET_INVALID_PARAM;
    }
    // *keyLen is in and out. 0 asks for the default and is rewritten to 32 so the caller learns
    // the length; any other value must be 16 to 112 inclusive.
    if (*keyLen == 0) {
        *keyLen = 32;
    } else if (*keyLen < 16 || *keyLen > 112) {
        KeLog(t, kLevelError, "invalid keyLen %i", static_cast<int>(*keyLen));
        return KE_RET_LENGTH_RANGE;
    }
    auto *buf = static_cast<uint8_t *>(calloc(1, *keyLen));
    if (buf == nullptr) {
        KeLog(t, kLevelError, "get memory for key buffer failed %i", static_cast<int>(*keyLen));
        return KE_RET_NO_MEMORY;
    }
    // Reseed from the random device on the first call and every 2^23rd.
    uint32_t calls = gRandomCalls.fetch_add(1, std::memory_order_relaxed);
    // calls is the count before this call, so reseeding happens at 0, 8388608, 16777216 and so on.
    // A failed device read skips the seed, but key generation still goes ahead.
    if ((calls & 0x7fffffu) == 0) {
        uint8_t seed[64];
        if (ReadRandomDevice(seed, sizeof(seed)) == 0) {
            RAND_seed(seed, sizeof(seed));
        }
        OPENSSL_cleanse(seed, sizeof(seed));
    }
    // RAND_priv_bytes returns 1 on success. On failure the buffer is wiped before it is freed.
    int rc = RAND_priv_bytes(buf, static_cast<int>(*keyLen));
    if (rc != 1) {
        KeLog(t, kLevelError, "get rnd bytes failed : %d", rc);
        WipeFree(buf, *keyLen);
        return KE_RET_FAILURE;
    }
    *key = buf;
    return KE_RET_SUCCESS;
}

namespace {

uint32_t GenSecKey(KeContext *ctx, uint32_t keyLen, char **key, uint32_t *outLen)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (key == nullptr || outLen == nullptr) {
        KeLog(t, kLevelError, "KeGenSecKeyInternal key or keyBase64Len is NULL");
        return KE_RET_INVALID_PARAM;
    }
    uint8_t *raw = nullptr;
    uint32_t len = keyLen;
    // Goes back through the public entry points, so a global context takes the KE_GLOBAL_CALL
    // path. Since len is passed by pointer, keyLen 0 still yields 32 bytes.
    uint32_t ret = ctx->kind == kKindGlobal ? KeGenSecByteKey(&len, &raw) : KeGenSecByteKeyEx(ctx, &len, &raw);
    if (ret != 0) {
        KeLog(t, kLevelError, "GenSecByteKey failed,ret = %i", static_cast<int>(ret));
        return ret;
    }
    // 32 bytes encode to 44 characters, as base64 emits 4 characters per 3 bytes with padding. raw
    // is wiped whether or not encoding succeeded.
    ret = EncodeBase64(t, raw, len, key, outLen);
    if (ret != 0) {
        KeLog(t, kLevelError, "EncodeBase64 failed,ret = %i", static_cast<int>(ret));
    }
    WipeFree(raw, len);
    return ret;
}

}  // namespace

uint32_t EncodeBase64(const LogTarget &t, const uint8_t *data, uint32_t len, char **text, uint32_t *textLen)
{
    if (data == nullptr || text == nullptr || textLen == nullptr) {
        KeLog(t, kLevelError, "plainText is NULL");
        return KE_RET_FAILURE;
    }
    BIO *b64 = BIO_new(BIO_f_base64());
    if (b64 == nullptr) {
        KeLog(t, kLevelError, "Bio new failed in EncodeBase64");
        return KE_RET_NO_MEMORY;
    }
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) {
        BIO_free(b64);
        return KE_RET_NO_MEMORY;
    }
    // With no newlines the result is a single line, which DecodeBase64 reads back by setting the
    // same flag.
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO *chain = BIO_push(b64, mem);
    // An empty input skips the write but still flushes, giving an empty string with textLen 0.
    bool ok =
        (len == 0 || BIO_write(chain, data, static_cast<int>(len)) == static_cast<int>(len)) && BIO_flush(chain) == 1;
    char *encoded = nullptr;
    long n = ok ? BIO_get_mem_data(mem, &encoded) : 0;
    uint32_t ret = KE_RET_SUCCESS;
    if (!ok || n < 0 || n > INT_MAX - 1) {
        ret = KE_RET_FAILURE;
    } else {
        // One extra zeroed byte makes the text NUL-terminated, while *textLen excludes it.
        auto *out = static_cast<char *>(calloc(1, static_cast<size_t>(n) + 1));
        if (out == nullptr) {
            KeLog(t, kLevelError, "Failed to AllocMem");
            ret = KE_RET_NO_MEMORY;
        } else if (n > 0 && memcpy_s(out, static_cast<size_t>(n) + 1, encoded, static_cast<size_t>(n)) != 0) {
            KeLog(t, kLevelError, "Failed to memcpy_s");
            WipeFree(out, static_cast<size_t>(n) + 1);
            ret = KE_RET_B64_COPY;
        } else {
            *text = out;
            *textLen = static_cast<uint32_t>(n);
        }
    }
    // Frees both BIOs, including the memory buffer that encoded pointed into; the copy in out
    // survives.
    BIO_free_all(chain);
    return ret;
}

uint32_t DecodeBase64(const LogTarget &t, const char *text, uint32_t len, uint8_t **data, uint32_t *dataLen)
{
    // Inputs under 3 characters fail before text is read, which also keeps text[len - 2] below in
    // bounds.
    if (len < 3) {
        KeLog(t, kLevelError, "cipherTextLen less than 2");
        return KE_RET_FAILURE;
    }
    if (text == nullptr || data == nullptr || dataLen == nullptr) {
        KeLog(t, kLevelError, "DecodeBase64 cipherText is NULL ");
        return KE_RET_FAILURE;
    }
    BIO *b64 = BIO_new(BIO_f_base64());
    if (b64 == nullptr) {
        KeLog(t, kLevelError, "BIO new error in DecodeBase64");
        return KE_RET_FAILURE;
    }
    BIO *mem = BIO_new_mem_buf(text, static_cast<int>(len));
    if (mem == nullptr) {
        KeLog(t, kLevelError, "BIO_new_mem_buf error in DecodeBase64");
        BIO_free(b64);
        return KE_RET_FAILURE;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO *chain = BIO_push(b64, mem);
    // The expected size comes from length and padding. 44 characters ending in one '=' give 33 - 1
    // = 32 bytes, and two '=' remove 2.
    size_t expected = (3 * static_cast<size_t>(len)) / 4;
    if (text[len - 1] == '=' && text[len - 2] == '=') {
        expected -= 2;
    } else if (text[len - 1] == '=') {
        expected -= 1;
    }
    size_t cap = expected + 1;
    auto *buf = static_cast<uint8_t *>(calloc(1, cap));
    if (buf == nullptr) {
        BIO_free_all(chain);
        return KE_RET_NO_MEMORY;
    }
    // Never more than the buffer holds.
    size_t got = 0;
    // BIO_read may return fewer bytes than asked for, so it repeats until the buffer is full or
    // the stream ends.
    while (got < cap) {
        int n = BIO_read(chain, buf + got, static_cast<int>(cap - got));
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    BIO_free_all(chain);
    // No decoded bytes, as with text that is not base64, is reported as KE_RET_INVALID_PARAM
    // rather than as an empty result.
    if (got == 0 || got > expected + 1) {
        KeLog(t, kLevelError, "Invald base64 key paramter, size=%i; decodeLen=%i ", static_cast<int>(expected),
              static_cast<int>(got));
        WipeFree(buf, cap);
        return KE_RET_INVALID_PARAM;
    }
    *data = buf;
    *dataLen = static_cast<uint32_t>(got);
    return KE_RET_SUCCESS;
}

}  // namespace ryx::keymgmt

using namespace ryx::keymgmt;

extern "C" {

// Each plain entry point runs its helper on the global context through KE_GLOBAL_CALL, while its
// Ex twin passes the caller's context straight through.
uint32_t KeGetCipherDataLen(int32_t plainLen, uint32_t *cipherLen)
{
    KE_GLOBAL_CALL(GetCipherDataLen, plainLen, cipherLen);
}
uint32_t KeGetCipherDataLenEx(KeContext *ctx, int32_t plainLen, uint32_t *cipherLen)
{
    return GetCipherDataLen(ctx, plainLen, cipherLen);
}
uint32_t KeEncryptByDomain(uint32_t domain, const uint8_t *plain, int32_t plainLen, char **cipher, uint32_t *cipherLen)
{
    KE_GLOBAL_CALL(EncryptWithKMSKey, domain, plain, plainLen, cipher, cipherLen);
}
uint32_t KeEncryptByDomainEx(KeContext *ctx, uint32_t domain, const uint8_t *plain, int32_t plainLen, char **cipher,
                             uint32_t *cipherLen)
{
    return EncryptWithKMSKey(ctx, domain, plain, plainLen, cipher, cipherLen);
}
uint32_t KeDecryptByDomain(uint32_t domain, const char *cipher, int32_t cipherLen, uint8_t **plain, int32_t *plainLen)
{
    KE_GLOBAL_CALL(DecryptWithKMSKey, domain, cipher, cipherLen, plain, plainLen);
}
uint32_t KeDecryptByDomainEx(KeContext *ctx, uint32_t domain, const char *cipher, int32_t cipherLen, uint8_t **plain,
                             int32_t *plainLen)
{
    return DecryptWithKMSKey(ctx, domain, cipher, cipherLen, plain, plainLen);
}
uint32_t KeReEncryptByDomain(uint32_t domain, const char *cipher, int32_t cipherLen, char **newCipher, uint32_t *newLen)
{
    KE_GLOBAL_CALL(ReEncrypt, domain, cipher, cipherLen, newCipher, newLen);
}
uint32_t KeReEncryptByDomainEx(KeContext *ctx, uint32_t domain, const char *cipher, int32_t cipherLen, char **newCipher,
                               uint32_t *newLen)
{
    return ReEncrypt(ctx, domain, cipher, cipherLen, newCipher, newLen);
}
uint32_t KeHmacByDomain(uint32_t domain, const uint8_t *data, int32_t len, char **mac, uint64_t *macLen)
{
    // Version 1 here and 2 in the V2 entry points choose which HMAC functions HmacInternal calls.
    KE_GLOBAL_CALL(HmacInternal, 1, domain, data, len, mac, macLen);
}
uint32_t KeHmacByDomainEx(KeContext *ctx, uint32_t domain, const uint8_t *data, int32_t len, char **mac,
                          uint64_t *macLen)
{
    return HmacInternal(ctx, 1, domain, data, len, mac, macLen);
}
uint32_t KeHmacByDomainV2(uint32_t domain, const uint8_t *data, int32_t len, char **mac, uint64_t *macLen)
{
    KE_GLOBAL_CALL(HmacInternal, 2, domain, data, len, mac, macLen);
}
uint32_t KeHmacByDomainV2Ex(KeContext *ctx, uint32_t domain, const uint8_t *data, int32_t len, char **mac,
                            uint64_t *macLen)
{
    return HmacInternal(ctx, 2, domain, data, len, mac, macLen);
}
uint32_t KeHmacVerifyByDomain(uint32_t domain, const uint8_t *data, int32_t len, const char *mac, uint64_t macLen)
{
    KE_GLOBAL_CALL(HmacVerify, domain, data, len, mac, macLen);
}
uint32_t KeHmacVerifyByDomainEx(KeContext *ctx, uint32_t domain, const uint8_t *data, int32_t len, const char *mac,
                                uint64_t macLen)
{
    return HmacVerify(ctx, domain, data, len, mac, macLen);
}
uint32_t KeProtectPwd(uint32_t algId, uint32_t param, const uint8_t *pwd, uint32_t pwdLen, char **out, int32_t *outLen)
{
    KE_GLOBAL_CALL(ProtectPwd, algId, param, pwd, pwdLen, out, outLen);
}
uint32_t KeProtectPwdEx(KeContext *ctx, uint32_t algId, uint32_t param, const uint8_t *pwd, uint32_t pwdLen, char **out,
                        int32_t *outLen)
{
    return ProtectPwd(ctx, algId, param, pwd, pwdLen, out, outLen);
}
uint32_t KeVerifyPwd(const uint8_t *pwd, uint32_t pwdLen, const char *prot, uint32_t protLen)
{
    KE_GLOBAL_CALL(VerifyPwd, pwd, pwdLen, prot, protLen);
}
uint32_t KeVerifyPwdEx(KeContext *ctx, const uint8_t *pwd, uint32_t pwdLen, const char *prot, uint32_t protLen)
{
    return VerifyPwd(ctx, pwd, pwdLen, prot, protLen);
}
uint32_t KeGenSecByteKey(uint32_t *keyLen, uint8_t **key)
{
    KE_GLOBAL_CALL(KeGenSecByteKeyInternal, keyLen, key);
}
uint32_t KeGenSecByteKeyEx(KeContext *ctx, uint32_t *keyLen, uint8_t **key)
{
    return KeGenSecByteKeyInternal(ctx, keyLen, key);
}
uint32_t KeGenSecKey(uint32_t keyLen, char **key, uint32_t *outLen)
{
    KE_GLOBAL_CALL(GenSecKey, keyLen, key, outLen);
}
uint32_t KeGenSecKeyEx(KeContext *ctx, uint32_t keyLen, char **key, uint32_t *outLen)
{
    return GenSecKey(ctx, keyLen, key, outLen);
}

}  // extern "C"
