/*
 * Signs and compares data with HMAC-SHA256 through OpenSSL's EVP_MAC. The algorithm is fetched
 * once per process. Each thread keeps its own context and a flag saying whether that context
 * already holds its digest, so later inits only swap the key. Every failed step goes through
 * HmacFail, which frees the context and clears the flag so that the next call rebuilds both.
 */
#include "comm/fabrpc_lib/security_layer/hmac_sha256.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Thread-local, so ~HmacContext frees each thread's context at thread exit.
thread_local HmacContext tHmac;
// Whether the thread's context holds its digest from an earlier init.
thread_local bool tDigestNamed = false;

// One fetched algorithm for the process; contexts are per thread.
EVP_MAC *HmacAlgorithm()
{
    // A function-local static: it is fetched once, thread-safely, on first use; if the fetch gives
    // null, every GetCtx returns null.
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

bool HmacFail(const char *text)
{
    RYX_LOG_ERROR(text);
    HmacContext::Drop();
    return false;
}
}  // namespace

HmacContext::~HmacContext()
{
    if (mCtx != nullptr) {
        EVP_MAC_CTX_free(mCtx);
        mCtx = nullptr;
    }
}

EVP_MAC_CTX *HmacContext::GetCtx()
{
    if (tHmac.mCtx == nullptr) {
        EVP_MAC *mac = HmacAlgorithm();
        tHmac.mCtx = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
        // A new context has no digest yet, so the flag is reset each time one is created.
        tDigestNamed = false;
    }
    return tHmac.mCtx;
}

void HmacContext::Drop()
{
    if (tHmac.mCtx != nullptr) {
        EVP_MAC_CTX_free(tHmac.mCtx);
        tHmac.mCtx = nullptr;
    }
    // Cleared even when no context exists, so the next init always names the digest.
    tDigestNamed = false;
}

bool HmacSha256::Hmac(const unsigned char *key, const unsigned char *data, uint64_t len, unsigned char *sig,
                      uint64_t &sigLen)
{
    if (key == nullptr || data == nullptr || sig == nullptr || len == 0) {
        RYX_LOG_ERROR("Invalid params");
        return false;
    }
    EVP_MAC_CTX *ctx = HmacContext::GetCtx();
    if (ctx == nullptr) {
        RYX_LOG_ERROR("HMAC_CTX_new() malloc memory failed!");
        return false;
    }
    // The digest is looked up by name only on a context's first init: later
    // inits keep it and change only the key, which saves a provider lookup per message.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (EVP_MAC_init(ctx, key, KEY_LEN, tDigestNamed ? nullptr : params) != 1) {
        return HmacFail("HMAC_Init_ex failed");
    }
    // Set only after a successful init; on failure HmacFail has already cleared it.
    tDigestNamed = true;
    if (EVP_MAC_update(ctx, data, len) != 1) {
        return HmacFail("HMAC_Update() failed");
    }
    size_t outLen = 0;
    // SIG_LEN is the room available in sig; any output length other than 32 is rejected below.
    if (EVP_MAC_final(ctx, sig, &outLen, SIG_LEN) != 1) {
        return HmacFail("HMAC_Final() failed");
    }
    sigLen = outLen;
    if (outLen != SIG_LEN) {
        RYX_LOG_ERROR("Invalid sigLen.");
        return false;
    }
    return true;
}

bool HmacSha256::Hmac(const void *key, const void *data, uint64_t len, void *sig, uint64_t &sigLen)
{
    // Both ends share this switch, so a sig left untouched here is matched by the early true in
    // HmacCheck.
    if (!SecurityConfig::GetInstance().mHmacEnabled) {
        return true;
    }
    return Hmac(static_cast<const unsigned char *>(key), static_cast<const unsigned char *>(data), len,
                static_cast<unsigned char *>(sig), sigLen);
}

bool HmacSha256::HmacCheck(const unsigned char *sigA, const unsigned char *sigB, uint64_t len)
{
    if (!SecurityConfig::GetInstance().mHmacEnabled) {
        return true;
    }
    if (len != SIG_LEN) {
        RYX_LOG_ERROR("Invalid length.");
        return false;
    }
    if (sigA == nullptr || sigB == nullptr) {
        RYX_LOG_ERROR("Invalid params");
        return false;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(sigA, sigB, len) == 0;
}

}  // namespace ryx::rpc
