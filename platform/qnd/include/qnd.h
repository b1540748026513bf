/*
 * Data protection with the master keys of a key-store instance (see vyq.h):
 * encryption, HMAC and password protection.
 *
 * Results: 0 on success, else a VYQ_ERR_* code of vyq.h; VYQ_ERR_NOT_FOUND
 * (268) for an empty domain or a missing key, VYQ_ERR_MISMATCH (106) for an
 * HMAC or password that does not match, VYQ_ERR_INVALID_ARG (151) for bad
 * arguments. Lengths "in and out" carry the buffer capacity on entry and the
 * written length on return.
 *
 * Data algorithm ids: 5 and 10 AES-128-GCM, 8 AES-192-GCM, 7, 9 and 11
 * AES-256-GCM, each with a random 12-byte IV. The cipher text names its
 * algorithm, domain and key id, so it decrypts after a newer key is active.
 * HMAC ids: 2052 SHA-256, 2053 SHA-384, 2054 SHA-512, 2055 SHA-224.
 * Version 1 MACs cover the data, version 2 MACs also their own header.
 * Password ids: 3076 PBKDF2-SHA-256, 3077 SHA-384, 3078 SHA-512, 3079
 * SHA-256 with a 32-byte salt; the derivation parameter is the iteration
 * count (0 means 10000).
 */
#ifndef QND_H
#define QND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QND_API __attribute__((visibility("default")))

QND_API uint32_t QndGetCipherDataLenMul(uint64_t instance, uint32_t plainLen, uint32_t *cipherLen);
QND_API uint32_t QndEncryptMul(uint64_t instance, uint32_t domainId, uint32_t algId, const uint8_t *plain,
                               uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen);
QND_API uint32_t QndDecryptMul(uint64_t instance, uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen,
                               uint8_t *plain, uint32_t *plainLen);

/* Largest MAC (with its header) of either version. */
QND_API uint32_t QndGetHmacLenMul(uint64_t instance, uint32_t *len);
QND_API uint32_t QndHmacMul(uint64_t instance, uint32_t domainId, uint32_t algId, const uint8_t *data, uint32_t dataLen,
                            uint8_t *mac, uint32_t *macLen);
QND_API uint32_t QndGetHmacLenExMul(uint64_t instance, uint32_t *len);
QND_API uint32_t QndHmacExMul(uint64_t instance, uint32_t domainId, uint32_t algId, const uint8_t *data,
                              uint32_t dataLen, uint8_t *mac, uint32_t *macLen);
/* Verifies MACs of both versions with the key the MAC names. */
QND_API uint32_t QndVerifyHmacMul(uint64_t instance, uint32_t domainId, const uint8_t *data, uint32_t dataLen,
                                  const uint8_t *mac, uint32_t macLen);

QND_API uint32_t QndGetPwdCipherLenMul(uint64_t instance, uint32_t digestLen, uint32_t *len);
QND_API uint32_t QndProtectPwdMul(uint64_t instance, uint32_t algId, uint32_t iterations, const uint8_t *pwd,
                                  uint32_t pwdLen, uint8_t *out, uint32_t outLen);
QND_API uint32_t QndVerifyPwdMul(uint64_t instance, const uint8_t *pwd, uint32_t pwdLen, const uint8_t *prot,
                                 uint32_t protLen);

#ifdef __cplusplus
}
#endif

#endif /* QND_H */
