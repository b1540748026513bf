// Data protection over the keys of a key-store instance.
//
// Cipher text: u8 'Q', u8 1, u16 algorithm, u32 domain, u32 key id, IV[12],
// cipher, tag[16]; the first 24 bytes are authenticated too.
// MAC: u8 version (1 or 2), u16 algorithm, u32 domain, u32 key id, MAC.
// Protected password: u8 1, u16 algorithm, u32 iterations, salt, digest.
#include "qnd.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "vyq.h"
#include "vyq_internal.h"

namespace {

// Cipher-text header: 'Q', format byte 1, 16-bit algorithm, 32-bit domain, 32-bit key id, then the
// 12-byte IV at offset 12, so 2 + 2 + 4 + 4 + 12 = 24; all 24 bytes enter GCM as additional
// authenticated data.
constexpr uint32_t kCipherHeader = 24;
// Header plus the 16-byte GCM tag; GCM adds no padding, so a 100-byte plain text becomes 100 + 40
// = 140 bytes.
constexpr uint32_t kCipherOverhead = kCipherHeader + 16;
// MAC header: version byte, 16-bit algorithm, 32-bit domain and 32-bit key id, 1 + 2 + 4 + 4 = 11.
constexpr uint32_t kMacHeader = 11;
// Password header: format byte, 16-bit algorithm and 32-bit iteration count, 1 + 2 + 4 = 7; salt
// and digest follow.
constexpr uint32_t kPwdHeader = 7;
// Keeps plainLen plus the 40 bytes of overhead clear of uint32 wraparound, and keeps the plain
// length passed to OpenSSL as int below INT_MAX.
constexpr uint32_t kMaxLen = 0x7fffffffu - 64;

// *keyLen is written only for a known id, so nullptr is the only failure signal; 32 bytes is the
// longest key and sizes the key buffers below.
const EVP_CIPHER *DataCipher(uint32_t alg, uint32_t *keyLen)
{
    switch (alg) {
        case 5:
        case 10:
            *keyLen = 16;
            return EVP_aes_128_gcm();
        case 8:
            *keyLen = 24;
            return EVP_aes_192_gcm();
        case 7:
        case 9:
        case 11:
            *keyLen = 32;
            return EVP_aes_256_gcm();
        default:
            return nullptr;
    }
}

// Gives the OpenSSL digest name and the MAC length in bytes; the largest, 64 for SHA-512, sizes
// the verification buffer and the reported maximum.
const char *MacDigest(uint32_t alg, uint32_t *len)
{
    switch (alg) {
        case 2052:
            *len = 32;
            return "SHA256";
        case 2053:
            *len = 48;
            return "SHA384";
        case 2054:
            *len = 64;
            return "SHA512";
        case 2055:
            *len = 28;
            return "SHA224";
        default:
            return nullptr;
    }
}

// The salt is 16 bytes for every id except 3079, which pairs SHA-256 with a 32-byte salt; the salt
// length is derived from the id on both protect and verify and is never stored.
const EVP_MD *PwdDigest(uint32_t alg, uint32_t *digestLen, uint32_t *saltLen)
{
    *saltLen = 16;
    switch (alg) {
        case 3076:
            *digestLen = 32;
            return EVP_sha256();
        case 3077:
            *digestLen = 48;
            return EVP_sha384();
        case 3078:
            *digestLen = 64;
            return EVP_sha512();
        case 3079:
            *digestLen = 32;
            *saltLen = 32;
            return EVP_sha256();
        default:
            return nullptr;
    }
}

// Header fields are copied in the host's byte order through memcpy, so odd offsets such as 3 or 7
// need no alignment; Get16 and Get32 read them back the same way.
void Put16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, 2);
}
void Put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}
uint16_t Get16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
uint32_t Get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// One context takes head and then data, so a version 2 MAC is HMAC(header || data); a zero length
// skips its update, which lets data be null when dataLen is 0. Any failed step gives
// VYQ_ERR_CRYPTO.
uint32_t Mac(const char *digest, const uint8_t *key, size_t keyLen, const uint8_t *head, size_t headLen,
             const uint8_t *data, size_t dataLen, uint8_t *out, size_t outCap, size_t *outLen)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
                           OSSL_PARAM_construct_end()};
    bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, keyLen, params) == 1 &&
              (headLen == 0 || EVP_MAC_update(ctx, head, headLen) == 1) &&
              (dataLen == 0 || EVP_MAC_update(ctx, data, dataLen) == 1) && EVP_MAC_final(ctx, out, outLen, outCap) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok ? VYQ_OK : VYQ_ERR_CRYPTO;
}

// out must hold the 11 header bytes plus the digest length, e.g. 11 + 32 = 43 for id 2052.
uint32_t HmacVersion(uint64_t instance, uint32_t version, uint32_t domainId, uint32_t algId, const uint8_t *data,
                     uint32_t dataLen, uint8_t *out, uint32_t *outLen)
{
    uint32_t len = 0;
    const char *digest = MacDigest(algId, &len);
    if (digest == nullptr || (data == nullptr && dataLen > 0) || out == nullptr || outLen == nullptr ||
        *outLen < kMacHeader + len) {
        return VYQ_ERR_INVALID_ARG;
    }
    uint8_t key[32];
    uint32_t keyId = 0;
    // Passes key id 0, where verification passes the id read back from the MAC; the id this call
    // reports is the one recorded in the header.
    uint32_t rc = VyqInternalDeriveKey(instance, domainId, 0, "qnd-hmac", key, sizeof(key), &keyId);
    if (rc != VYQ_OK) {
        return rc;
    }
    // The header is written before the MAC is computed because version 2 feeds these 11 bytes into
    // it; version 1 passes a header length of 0.
    out[0] = static_cast<uint8_t>(version);
    Put16(out + 1, static_cast<uint16_t>(algId));
    Put32(out + 3, domainId);
    Put32(out + 7, keyId);
    size_t macLen = 0;
    rc = Mac(digest, key, sizeof(key), out, version == 2 ? kMacHeader : 0, data, dataLen, out + kMacHeader, len,
             &macLen);
    // The key is wiped whether or not the MAC succeeded; *outLen changes only on success.
    OPENSSL_cleanse(key, sizeof(key));
    if (rc == VYQ_OK) {
        *outLen = kMacHeader + static_cast<uint32_t>(macLen);
    }
    return rc;
}

}  // namespace

extern "C" {

// Reports plainLen + 40 after checking the instance; QndEncryptMul checks the same bound and
// capacity.
uint32_t QndGetCipherDataLenMul(uint64_t instance, uint32_t plainLen, uint32_t *cipherLen)
{
    uint32_t rc = VyqInternalCheck(instance);
    if (rc != VYQ_OK) {
        return rc;
    }
    if (cipherLen == nullptr || plainLen > kMaxLen) {
        return VYQ_ERR_INVALID_ARG;
    }
    *cipherLen = plainLen + kCipherOverhead;
    return VYQ_OK;
}

uint32_t QndEncryptMul(uint64_t instance, uint32_t domainId, uint32_t algId, const uint8_t *plain, uint32_t plainLen,
                       uint8_t *cipher, uint32_t *cipherLen)
{
    uint32_t keyLen = 0;
    const EVP_CIPHER *c = DataCipher(algId, &keyLen);
    if (c == nullptr || (plain == nullptr && plainLen > 0) || cipher == nullptr || cipherLen == nullptr ||
        plainLen > kMaxLen || *cipherLen < plainLen + kCipherOverhead) {
        return VYQ_ERR_INVALID_ARG;
    }
    uint8_t key[32];
    uint32_t keyId = 0;
    uint32_t rc = VyqInternalDeriveKey(instance, domainId, 0, "qnd-data", key, keyLen, &keyId);
    if (rc != VYQ_OK) {
        return rc;
    }
    // Bytes 0 to 11 are filled before encryption because they are authenticated along with the IV
    // that follows.
    cipher[0] = 'Q';
    cipher[1] = 1;
    Put16(cipher + 2, static_cast<uint16_t>(algId));
    Put32(cipher + 4, domainId);
    Put32(cipher + 8, keyId);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    uint8_t *body = cipher + kCipherHeader;
    // RAND_bytes puts the IV straight into the header before init reads it; the update with a null
    // output feeds the 24-byte header as AAD; GCM output equals input length, so the tag lands at
    // body + plainLen, and Final writes no bytes there.
    bool ok = ctx != nullptr && RAND_bytes(cipher + 12, 12) == 1 &&
              EVP_EncryptInit_ex(ctx, c, nullptr, key, cipher + 12) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, cipher, kCipherHeader) == 1 &&
              (plainLen == 0 || EVP_EncryptUpdate(ctx, body, &n, plain, static_cast<int>(plainLen)) == 1) &&
              EVP_EncryptFinal_ex(ctx, body + plainLen, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, body + plainLen) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        return VYQ_ERR_CRYPTO;
    }
    *cipherLen = plainLen + kCipherOverhead;
    return VYQ_OK;
}

// The domain must equal the recorded one, while algorithm and key id come from the header, so text
// made under an older key still finds that key.
uint32_t QndDecryptMul(uint64_t instance, uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                       uint32_t *plainLen)
{
    if (cipher == nullptr || plain == nullptr || plainLen == nullptr || cipherLen < kCipherOverhead ||
        cipher[0] != 'Q' || cipher[1] != 1 || Get32(cipher + 4) != domainId) {
        return VYQ_ERR_INVALID_ARG;
    }
    uint32_t keyLen = 0;
    const EVP_CIPHER *c = DataCipher(Get16(cipher + 2), &keyLen);
    // Example: 140 bytes of cipher text leave 140 - 40 = 100 bytes of plain text, which plain must
    // have room for.
    uint32_t len = cipherLen - kCipherOverhead;
    if (c == nullptr || *plainLen < len) {
        return VYQ_ERR_INVALID_ARG;
    }
    uint8_t key[32];
    uint32_t keyId = 0;
    uint32_t rc = VyqInternalDeriveKey(instance, domainId, Get32(cipher + 8), "qnd-data", key, keyLen, &keyId);
    if (rc != VYQ_OK) {
        return rc;
    }
    uint8_t tag[16];
    memcpy(tag, cipher + kCipherHeader + len, 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, c, nullptr, key, cipher + 12) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, cipher, kCipherHeader) == 1 &&
              (len == 0 || EVP_DecryptUpdate(ctx, plain, &n, cipher + kCipherHeader, static_cast<int>(len)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    uint8_t fin[16];
    // Final checks the tag; a failure in any earlier step also ends here, so each crypto error
    // reports VYQ_ERR_MISMATCH and wipes the plain text already written.
    bool tagOk = ok && EVP_DecryptFinal_ex(ctx, fin, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    if (!tagOk) {
        OPENSSL_cleanse(plain, len);
        return VYQ_ERR_MISMATCH;
    }
    *plainLen = len;
    return VYQ_OK;
}

// 11 + 64 = 75 bytes covers the longest MAC, SHA-512; the Ex variant reports the same, since both
// versions share one header layout.
uint32_t QndGetHmacLenMul(uint64_t instance, uint32_t *len)
{
    uint32_t rc = VyqInternalCheck(instance);
    if (rc != VYQ_OK) {
        return rc;
    }
    if (len == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    *len = kMacHeader + 64;
    return VYQ_OK;
}

uint32_t QndGetHmacLenExMul(uint64_t instance, uint32_t *len)
{
    return QndGetHmacLenMul(instance, len);
}

uint32_t QndHmacMul(uint64_t instance, uint32_t domainId, uint32_t algId, const uint8_t *data, uint32_t dataLen,
                    uint8_t *mac, uint32_t *macLen)
{
    return HmacVersion(instance, 1, domainId, algId, data, dataLen, mac, macLen);
}

uint32_t QndHmacExMul(uint64_t instance, uint32_t domainId, uint32_t algId, const uint8_t *data, uint32_t dataLen,
                      uint8_t *mac, uint32_t *macLen)
{
    return HmacVersion(instance, 2, domainId, algId, data, dataLen, mac, macLen);
}

// Version, algorithm and domain come from the MAC's own header and the key from its key id, so
// MACs of either version verify with the key that made them.
uint32_t QndVerifyHmacMul(uint64_t instance, uint32_t domainId, const uint8_t *data, uint32_t dataLen,
                          const uint8_t *mac, uint32_t macLen)
{
    if ((data == nullptr && dataLen > 0) || mac == nullptr || macLen < kMacHeader) {
        return VYQ_ERR_INVALID_ARG;
    }
    uint32_t version = mac[0];
    uint32_t len = 0;
    const char *digest = MacDigest(Get16(mac + 1), &len);
    if ((version != 1 && version != 2) || digest == nullptr || Get32(mac + 3) != domainId) {
        return VYQ_ERR_INVALID_ARG;
    }
    // After the header checks pass, a wrong length counts as a non-matching MAC rather than a bad
    // argument.
    if (macLen != kMacHeader + len) {
        return VYQ_ERR_MISMATCH;
    }
    uint8_t key[32];
    uint32_t keyId = 0;
    uint32_t rc = VyqInternalDeriveKey(instance, domainId, Get32(mac + 7), "qnd-hmac", key, sizeof(key), &keyId);
    if (rc != VYQ_OK) {
        return rc;
    }
    uint8_t expect[64];
    size_t expectLen = 0;
    rc = Mac(digest, key, sizeof(key), mac, version == 2 ? kMacHeader : 0, data, dataLen, expect, sizeof(expect),
             &expectLen);
    OPENSSL_cleanse(key, sizeof(key));
    if (rc != VYQ_OK) {
        return rc;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ; len is at most 64, the size of
    // expect.
    return CRYPTO_memcmp(expect, mac + kMacHeader, len) == 0 ? VYQ_OK : VYQ_ERR_MISMATCH;
}

// Reserves 32 salt bytes for any algorithm, e.g. 7 + 32 + 32 = 71 for a 32-byte digest; ids with a
// 16-byte salt use fewer.
uint32_t QndGetPwdCipherLenMul(uint64_t instance, uint32_t digestLen, uint32_t *len)
{
    uint32_t rc = VyqInternalCheck(instance);
    if (rc != VYQ_OK) {
        return rc;
    }
    if (len == nullptr || (digestLen != 32 && digestLen != 48 && digestLen != 64)) {
        return VYQ_ERR_INVALID_ARG;
    }
    *len = kPwdHeader + 32 + digestLen;  // room for the longest salt
    return VYQ_OK;
}

uint32_t QndProtectPwdMul(uint64_t instance, uint32_t algId, uint32_t iterations, const uint8_t *pwd, uint32_t pwdLen,
                          uint8_t *out, uint32_t outLen)
{
    uint32_t rc = VyqInternalCheck(instance);
    if (rc != VYQ_OK) {
        return rc;
    }
    uint32_t digestLen = 0;
    uint32_t saltLen = 0;
    const EVP_MD *md = PwdDigest(algId, &digestLen, &saltLen);
    if (md == nullptr || pwd == nullptr || pwdLen == 0 || pwdLen > 0x7fffffffu || out == nullptr ||
        outLen < kPwdHeader + saltLen + digestLen) {
        return VYQ_ERR_INVALID_ARG;
    }
    // An iteration count of 0 becomes 10000; that value is stored, and the PBKDF2 call clamps it
    // to the int range.
    uint32_t iter = iterations == 0 ? 10000 : iterations;
    // Zeroing first leaves any bytes past header, salt and digest at 0; id 3076 uses 7 + 16 + 32 =
    // 55 bytes.
    memset(out, 0, outLen);
    out[0] = 1;
    Put16(out + 1, static_cast<uint16_t>(algId));
    Put32(out + 3, iter);
    uint8_t *salt = out + kPwdHeader;
    // The digest is written right after the salt; on failure the whole output is wiped so no
    // partial record remains.
    if (RAND_bytes(salt, static_cast<int>(saltLen)) != 1 ||
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pwd), static_cast<int>(pwdLen), salt,
                          static_cast<int>(saltLen), static_cast<int>(std::min<uint32_t>(iter, 0x7fffffffu)), md,
                          static_cast<int>(digestLen), salt + saltLen) != 1) {
        OPENSSL_cleanse(out, outLen);
        return VYQ_ERR_CRYPTO;
    }
    return VYQ_OK;
}

uint32_t QndVerifyPwdMul(uint64_t instance, const uint8_t *pwd, uint32_t pwdLen, const uint8_t *prot, uint32_t protLen)
{
    uint32_t rc = VyqInternalCheck(instance);
    if (rc != VYQ_OK) {
        return rc;
    }
    if (pwd == nullptr || pwdLen == 0 || pwdLen > 0x7fffffffu || prot == nullptr || protLen < kPwdHeader ||
        prot[0] != 1) {
        return VYQ_ERR_INVALID_ARG;
    }
    uint32_t digestLen = 0;
    uint32_t saltLen = 0;
    const EVP_MD *md = PwdDigest(Get16(prot + 1), &digestLen, &saltLen);
    // A stored count of 0 or above INT_MAX is refused; QndProtectPwdMul never stores 0.
    uint32_t iter = Get32(prot + 3);
    if (md == nullptr || iter == 0 || iter > 0x7fffffffu || protLen < kPwdHeader + saltLen + digestLen) {
        return VYQ_ERR_INVALID_ARG;
    }
    uint8_t digest[64];
    const uint8_t *salt = prot + kPwdHeader;
    // PBKDF2 is recomputed with the stored salt and count; digestLen is at most 64, the size of
    // digest.
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pwd), static_cast<int>(pwdLen), salt,
                          static_cast<int>(saltLen), static_cast<int>(iter), md, static_cast<int>(digestLen),
                          digest) != 1) {
        return VYQ_ERR_CRYPTO;
    }
    // The comparison runs in constant time, and the recomputed digest is wiped before the result
    // returns.
    bool same = CRYPTO_memcmp(digest, salt + saltLen, digestLen) == 0;
    OPENSSL_cleanse(digest, sizeof(digest));
    return same ? VYQ_OK : VYQ_ERR_MISMATCH;
}

}  // extern "C"
