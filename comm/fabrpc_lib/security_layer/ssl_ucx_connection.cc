/*
 * Wraps a plain UCX connection so that tagged sends and receives carry an AES-GCM ciphertext and
 * an HMAC-SHA256 signature, keyed from the secret ring of the linked TLS connection. Send gathers
 * the caller's buffers into one plaintext, writes the slot's index byte, signs with the slot's
 * second secret, encrypts with its first, and hands one cipher buffer to the wrapped connection.
 * Recv posts one cipher buffer; RecvDone, run inline or as the wrapped connection's completion,
 * decrypts it into the caller's buffers through Decrypt. Put, Get and the endpoint stay with the
 * wrapped connection, on which the wrapper holds a reference.
 */
#include "comm/fabrpc_lib/security_layer/ssl_ucx_connection.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "chkmem.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "comm/fabrpc_lib/security_layer/hmac_sha256.h"
#include "comm/fabrpc_lib/security_layer/oob_ssl.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Per-thread lists, reused by every call on one thread. Each holds a single view of
// ctx->mCipherBuf, reset before the list is cleared.
thread_local std::vector<Buffer> tSendList;
thread_local std::vector<Buffer> tRecvList;
// Per-thread gather area for multi-buffer sends; the next such send on the thread overwrites it.
thread_local Buffer tStaging;

// A failed decryption must leave no plaintext behind.
void Wipe(Buffer &buffer)
{
    if (buffer.Addr() != nullptr && buffer.Len() != 0) {
        OPENSSL_cleanse(buffer.Addr(), buffer.Len());
    }
}

void WipeAll(std::vector<Buffer> *buffers)
{
    for (auto &buffer : *buffers) {
        Wipe(buffer);
    }
}
}  // namespace

SSLUcxConnection::SSLUcxConnection(UCXConnection *inner) : mUcxConn(inner)
{
    // Balanced by the DecRef in the destructor, which keeps the wrapped connection alive while the
    // wrapper exists.
    mUcxConn->IncRef();
    mAesGcm.EnableUseTag();
}

SSLUcxConnection::~SSLUcxConnection()
{
    // Only the wrapped connection flushes and closes the shared endpoint.
    mEp = nullptr;
    mUcxConn->DecRef();
    RYX_LOG_DEBUG("SSLUcxConnection is destroyed!");
    std::lock_guard<std::mutex> guard(mSslMutex);
    mSslConn.reset();
}

void SSLUcxConnection::SetSslConnection(const std::shared_ptr<SSLConnection> &conn)
{
    std::lock_guard<std::mutex> guard(mSslMutex);
    mSslConn = conn;
}

// Returns a copy under the lock, so the caller keeps the TLS connection and its secret ring alive
// for the whole call, even if OOBCleanUp resets the link meanwhile.
std::shared_ptr<SSLConnection> SSLUcxConnection::SslConn()
{
    std::lock_guard<std::mutex> guard(mSslMutex);
    return mSslConn;
}

void SSLUcxConnection::SetId(uint32_t id)
{
    mId = id;
    // Keeps the wrapped connection's id equal to the wrapper's.
    mUcxConn->SetId(id);
}

void SSLUcxConnection::OOBCleanUp()
{
    if (mOobConn) {
        mOobConn->OOBCleanUp();
        mOobConn.reset();
    }
    std::lock_guard<std::mutex> guard(mSslMutex);
    // After this, Send reports unconnected and Decrypt fails.
    mSslConn.reset();
}

bool SSLUcxConnection::Put(Context *ctx, const std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey,
                           Callback *done)
{
    // Put and Get pass straight through; this layer neither encrypts nor signs their bytes.
    return mUcxConn->Put(ctx, local, remoteAddr, rkey, done);
}

bool SSLUcxConnection::Get(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done)
{
    return mUcxConn->Get(ctx, local, remoteAddr, rkey, done);
}

// Returns the total plaintext length, or 0 on failure or when every buffer is empty. One buffer
// leaves view as the caller set it. Several buffers are copied into tStaging and view points
// there: 10 and 20 bytes give a 30-byte view.
uint64_t SSLUcxConnection::CalBufferLen(const std::vector<Buffer> *buffers, Buffer &view) const
{
    if (buffers == nullptr) {
        return 0;
    }
    uint64_t total = 0;
    for (const auto &buffer : *buffers) {
        total += buffer.Len();
    }
    if (buffers->size() == 1) {
        return total;
    }
    if (!tStaging.SetLenMayRealloc(total)) {
        RYX_LOG_ERROR("Send alloc memory failed!");
        return 0;
    }
    view = Buffer(tStaging.Addr(), total);
    uint64_t offset = 0;
    for (const auto &buffer : *buffers) {
        // Empty entries are skipped; an entry with no address but a length fails.
        if (buffer.Len() == 0) {
            continue;
        }
        if (buffer.Addr() == nullptr ||
            memcpy_s(static_cast<char *>(tStaging.Addr()) + offset, total - offset, buffer.Addr(), buffer.Len()) != 0) {
            RYX_LOG_ERROR("Send memcpy_s() failed!");
            return 0;
        }
        offset += buffer.Len();
    }
    return total;
}

bool SSLUcxConnection::Send(Context *ctx, Tag tag, const std::vector<Buffer> *buffers, Callback *done)
{
    if (ctx == nullptr || buffers == nullptr || buffers->empty()) {
        RYX_LOG_ERROR("Send params error.");
        return false;
    }
    std::shared_ptr<SSLConnection> ssl = SslConn();
    if (!ssl) {
        ctx->mStatus = RYX_RPC_UNCONNECTED;
        RYX_LOG_ERROR("Oob ssl connection is unconnected.");
        return false;
    }
    if (!IsEstablished()) {
        ctx->mStatus = RYX_RPC_UNCONNECTED;
        RYX_LOG_ERROR("Connection is unconnected.");
        return false;
    }
    // Defaults to the first buffer, which CalBufferLen keeps when it is the only one.
    Buffer view((*buffers)[0].Addr(), (*buffers)[0].Len());
    uint64_t n = CalBufferLen(buffers, view);
    if (n == 0) {
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        RYX_LOG_ERROR("Send() param err: empty bufferlist");
        return false;
    }
    // The index byte, the signature and the AES-GCM output must all fit.
    if (!ctx->mCipherBuf.SetLenMayRealloc(mIndexLen + mSigLen + mAesGcm.EstimatedEncryptLen(n))) {
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        RYX_LOG_ERROR("alloc cipher data failed!");
        return false;
    }
    auto *out = static_cast<unsigned char *>(ctx->mCipherBuf.Addr());
    // HMAC bytes while HMAC is off and the reserved bytes go out as zeroes.
    memset_s(out, ctx->mCipherBuf.Len(), 0, mCipherOffset + mAesGcm.mHeaderLen);
    uint8_t index = 0;
    // -1 means no filled slot yet, so nothing is sent before the first secret arrives.
    int32_t slot = ssl->mSecretData.GetSecretIndex(index);
    if (slot < 0) {
        ctx->mStatus = RYX_RPC_ENCRYPT_ERROR;
        RYX_LOG_ERROR("AES encrpt failed!");
        return false;
    }
    out[0] = index;
    uint64_t sigLen = 0;
    // Signs the plaintext with the slot's second secret, so the receiver can check it after
    // decryption.
    if (!HmacSha256::Hmac(static_cast<const void *>(ssl->mSecretData.GetSecret2(slot)), view.Addr(), n,
                          static_cast<void *>(out + mHmacOffset), sigLen)) {
        ctx->mStatus = RYX_RPC_HMAC_ERROR;
        RYX_LOG_ERROR("HMAC generate signature failed!");
        return false;
    }
    uint64_t blockLen = 0;
    if (!mAesGcm.Encrypt(static_cast<const void *>(ssl->mSecretData.GetSecret1(slot)), view.Addr(), n,
                         static_cast<void *>(out + mCipherOffset), blockLen)) {
        ctx->mStatus = RYX_RPC_ENCRYPT_ERROR;
        RYX_LOG_ERROR("AES encrpt failed!");
        return false;
    }
    view.Reset();
    tSendList.clear();
    tSendList.emplace_back(ctx->mCipherBuf.Addr(), ctx->mCipherBuf.Len());
    // Sent as one synchronous call without a callback; this layer runs done itself only on
    // success.
    bool sent = mUcxConn->Send(ctx, tag, &tSendList, nullptr);
    tSendList.front().Reset();
    tSendList.clear();
    if (sent && done != nullptr) {
        done->Run();
    }
    return sent;
}

bool SSLUcxConnection::Recv(Context *ctx, Tag tag, std::vector<Buffer> *buffers, Callback *done)
{
    if (ctx == nullptr || buffers == nullptr || buffers->empty()) {
        RYX_LOG_ERROR("Recv params error");
        return false;
    }
    if (!IsEstablished()) {
        ctx->mStatus = RYX_RPC_UNCONNECTED;
        RYX_LOG_ERROR("Connection is unconnected.");
        return false;
    }
    uint64_t n = 0;
    for (const auto &buffer : *buffers) {
        n += buffer.Len();
    }
    if (n == 0) {
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        RYX_LOG_ERROR("Recv() param err : empty bufferlist");
        return false;
    }
    // Room for the largest plaintext the buffers can take, plus the per-message overhead.
    if (!ctx->mCipherBuf.SetLenMayRealloc(n + OVERHEAD)) {
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        RYX_LOG_ERROR("alloc memory failed.");
        return false;
    }
    // Cleared so that RecvDone can tell whether the wrapped connection reported the received
    // length.
    ctx->mRecvLen = 0;
    if (done == nullptr) {
        tRecvList.clear();
        tRecvList.emplace_back(ctx->mCipherBuf.Addr(), ctx->mCipherBuf.Len());
        bool received = mUcxConn->Recv(ctx, tag, &tRecvList, nullptr);
        if (received) {
            RecvDone(ctx, tag, &tRecvList, buffers, nullptr);
        }
        tRecvList.front().Reset();
        tRecvList.clear();
        // A message that does not decrypt is no message.
        return received && ctx->mStatus == RYX_RPC_OK;
    }
    // Asynchronous path: the cipher list lives on the heap until RecvDone frees it before running
    // done.
    auto *cipher = new (std::nothrow) std::vector<Buffer>();
    if (cipher == nullptr) {
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        RYX_LOG_ERROR("Recv alloc memory failed.");
        return false;
    }
    cipher->emplace_back(ctx->mCipherBuf.Addr(), ctx->mCipherBuf.Len());
    auto dropList = [cipher]() {
        for (auto &buffer : *cipher) {
            buffer.Reset();
        }
        delete cipher;
    };
    Callback *closure = NewCallback(&SSLUcxConnection::RecvDone, this, ctx, tag, cipher, buffers, done);
    if (closure == nullptr) {
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        dropList();
        return false;
    }
    // On refusal, the closure and the list are freed here.
    if (!mUcxConn->Recv(ctx, tag, cipher, closure)) {
        delete closure;
        dropList();
        return false;
    }
    return true;
}

void SSLUcxConnection::RecvDone(Context *ctx, Tag tag, std::vector<Buffer> *cipher, std::vector<Buffer> *plain,
                                Callback *done)
{
    if (ctx == nullptr) {
        RYX_LOG_ERROR("Context is nullptr.");
        return;
    }
    if (cipher == nullptr) {
        RYX_LOG_ERROR("CipherBl is nullptr.");
        return;
    }
    if (ctx->mStatus == RYX_RPC_OK && plain != nullptr && !cipher->empty()) {
        // The message may be shorter than the buffers posted for it (a
        // refused read's reply is its head alone): only what came is
        // decrypted, into the front of the caller's buffers.
        uint64_t got = ctx->mRecvLen != 0 && ctx->mRecvLen < (*cipher)[0].Len() ? ctx->mRecvLen : (*cipher)[0].Len();
        Buffer block((*cipher)[0].Addr(), got);
        uint64_t rawLen = got > mCipherOffset ? mAesGcm.GetRawLen(got - mCipherOffset) : 0;
        // A single target is decrypted in place. It fails when the plaintext would be longer than
        // the buffer, and the buffer is then wiped.
        if (plain->size() == 1) {
            Buffer &target = (*plain)[0];
            Buffer front(target.Addr(), rawLen);
            if (target.Addr() == nullptr) {
                ctx->mStatus = RYX_RPC_NO_MEMORY;
                RYX_LOG_ERROR("Recv rawBl has nullptr");
            } else if (rawLen > target.Len() || !Decrypt(ctx, block, front)) {
                Wipe(target);
                ctx->mStatus = RYX_RPC_DECRYPT_ERROR;
                RYX_LOG_ERROR("Recv decrypt failed!");
            }
            front.Reset();
        } else if (!Decrypt(ctx, block, ctx->mDecryptBuf)) {
            Wipe(ctx->mDecryptBuf);
            ctx->mStatus = RYX_RPC_DECRYPT_ERROR;
            RYX_LOG_ERROR("Recv decrypt failed!");
        } else {
            uint64_t offset = 0;
            uint64_t decrypted = ctx->mDecryptBuf.Len();
            for (auto &buffer : *plain) {
                if (buffer.Addr() == nullptr) {
                    ctx->mStatus = RYX_RPC_NO_MEMORY;
                    RYX_LOG_ERROR("Recv rawBl has nullptr");
                    break;
                }
                uint64_t part = std::min(buffer.Len(), decrypted - offset);
                if (part != 0 && memcpy_s(buffer.Addr(), buffer.Len(),
                                          static_cast<char *>(ctx->mDecryptBuf.Addr()) + offset, part) != 0) {
                    ctx->mStatus = RYX_RPC_NO_MEMORY;
                    RYX_LOG_ERROR("Recv memcpy_s() failed!");
                    break;
                }
                offset += part;
            }
            // Plaintext left over after the last buffer fails the message, and every target is
            // wiped.
            if (ctx->mStatus == RYX_RPC_OK && offset != decrypted) {
                ctx->mStatus = RYX_RPC_DECRYPT_ERROR;
                RYX_LOG_ERROR("Recv message longer than its buffers!");
            }
            if (ctx->mStatus != RYX_RPC_OK) {
                WipeAll(plain);
            }
            Wipe(ctx->mDecryptBuf);
        }
    }
    // Only the asynchronous path owns the list; the synchronous caller clears its per-thread list
    // itself.
    if (done != nullptr) {
        for (auto &buffer : *cipher) {
            buffer.Reset();
        }
        delete cipher;
        done->Run();
    }
}

bool SSLUcxConnection::Decrypt(Context *ctx, Buffer &cipher, Buffer &plain)
{
    if (ctx == nullptr || cipher.Addr() == nullptr || cipher.Len() == 0) {
        return false;
    }
    std::shared_ptr<SSLConnection> ssl = SslConn();
    if (!ssl) {
        ctx->mStatus = RYX_RPC_UNCONNECTED;
        RYX_LOG_ERROR("Oob ssl connection is unconnected.");
        return false;
    }
    const auto *in = static_cast<const unsigned char *>(cipher.Addr());
    uint8_t index = in[0];
    // Both lookups match the same slot by its index byte, so a message decrypts with either slot
    // while it is filled.
    unsigned char *secret1 = ssl->mSecretData.FindSecret1(index);
    unsigned char *secret2 = ssl->mSecretData.FindSecret2(index);
    if (secret1 == nullptr || secret2 == nullptr) {
        ctx->mStatus = RYX_RPC_DECRYPT_ERROR;
        RYX_LOG_ERROR("Can't find reference sn[" << static_cast<uint32_t>(index) << "] for secret");
        return false;
    }
    if (cipher.Len() < mCipherOffset) {
        ctx->mStatus = RYX_RPC_DECRYPT_ERROR;
        RYX_LOG_ERROR("cipherBf len is invalid");
        return false;
    }
    uint64_t blockLen = cipher.Len() - mCipherOffset;
    uint64_t rawLen = mAesGcm.GetRawLen(blockLen);
    if (!plain.SetLenMayRealloc(rawLen)) {
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        RYX_LOG_ERROR("Decrypt alloc failed.");
        return false;
    }
    uint64_t outLen = 0;
    // A length other than the one derived from the cipher size fails, as does a tag mismatch.
    if (!mAesGcm.Decrypt(static_cast<const void *>(secret1), static_cast<const void *>(in + mCipherOffset), blockLen,
                         plain.Addr(), outLen) ||
        outLen != plain.Len()) {
        Wipe(plain);
        ctx->mStatus = RYX_RPC_DECRYPT_ERROR;
        RYX_LOG_ERROR("Recv decrypt failed!");
        return false;
    }
    unsigned char sig[HmacSha256::SIG_LEN] = {0};
    uint64_t sigLen = 0;
    // Recomputes the signature over the decrypted plaintext with the second secret and compares it
    // with the mSigLen bytes carried at mHmacOffset.
    if (!HmacSha256::Hmac(static_cast<const void *>(secret2), plain.Addr(), plain.Len(), static_cast<void *>(sig),
                          sigLen)) {
        Wipe(plain);
        ctx->mStatus = RYX_RPC_HMAC_ERROR;
        RYX_LOG_ERROR("Recv hmac failed!");
        return false;
    }
    if (!HmacSha256::HmacCheck(sig, in + mHmacOffset, mSigLen)) {
        Wipe(plain);
        ctx->mStatus = RYX_RPC_HMAC_ERROR;
        RYX_LOG_ERROR("Recv hmac check failed!");
        return false;
    }
    return true;
}

}  // namespace ryx::rpc
