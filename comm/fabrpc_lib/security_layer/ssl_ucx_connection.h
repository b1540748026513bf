// The connection handed out for a peer reached over the TLS out-of-band
// channel. It wraps an ordinary UCX connection and changes only the message
// path: each message travels as index byte, HMAC, GCM IV, reserved bytes,
// tag and ciphertext (N + 77 bytes) under the secrets of the TLS
// connection's ring. Put and Get, state, identity and the registry of calls
// in flight are the wrapped connection's.
//
// Any thread may send and receive; a failed decryption never leaves
// plaintext in the caller's buffers.
#pragma once

#include <memory>
#include <mutex>

#include "comm/fabrpc_lib/netstack/ucx/ucx_connection.h"
#include "comm/fabrpc_lib/security_layer/aes_gcm.h"

namespace ryx::rpc {

class SSLConnection;

class FABRPC_API SSLUcxConnection : public UCXConnection {
public:
    // Holds one count of inner.
    explicit SSLUcxConnection(UCXConnection *inner);
    ~SSLUcxConnection() override;

    bool Send(Context *ctx, Tag tag, const std::vector<Buffer> *buffers, Callback *done) override;
    bool Recv(Context *ctx, Tag tag, std::vector<Buffer> *buffers, Callback *done) override;
    bool Put(Context *ctx, const std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done) override;
    bool Get(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done) override;
    std::string Description() override { return mUcxConn->Description(); }
    bool IsEstablished() const override { return mUcxConn->IsEstablished(); }
    void GetPeerProcessId(uint32_t &pid, uint64_t &startTime) const override
    {
        mUcxConn->GetPeerProcessId(pid, startTime);
    }
    bool NeedDecrypt() override { return true; }
    bool Decrypt(Context *ctx, Buffer &cipher, Buffer &plain) override;
    bool AddAsyncCall(Callback *cb) override { return mUcxConn->AddAsyncCall(cb); }
    bool AddAsyncCallData(Callback *cb, const AsyncData &data) override { return mUcxConn->AddAsyncCallData(cb, data); }
    bool DelAsyncCall(Callback *cb) override { return mUcxConn->DelAsyncCall(cb); }
    void CleanAllAsyncCall() override { mUcxConn->CleanAllAsyncCall(); }
    void CancelDiscards() override { mUcxConn->CancelDiscards(); }
    void OOBCleanUp() override;
    void SetId(uint32_t id) override;
    bool ShakeHands() override { return mUcxConn->ShakeHands(); }
    void ChangeToError() override { mUcxConn->ChangeToError(); }

    // Completion of Recv: decrypts into the caller's buffers, runs done.
    void RecvDone(Context *ctx, Tag tag, std::vector<Buffer> *cipher, std::vector<Buffer> *plain, Callback *done);
    uint64_t CalBufferLen(const std::vector<Buffer> *buffers, Buffer &view) const;
    // Which end encrypts: the two ends of a connection share its keys.
    void SetAccepting(bool accepting) { mAesGcm.SetIvSide(accepting); }
    void SetSslConnection(const std::shared_ptr<SSLConnection> &conn);
    UCXConnection *Inner() const { return mUcxConn; }

    static constexpr uint64_t OVERHEAD = 77;

    UCXConnection *mUcxConn;
    std::shared_ptr<SSLConnection> mSslConn;
    AesGcm256 mAesGcm;
    uint64_t mHmacOffset = 1;
    uint64_t mCipherOffset = 33;
    uint64_t mIndexLen = 1;
    uint64_t mSigLen = 32;
    std::mutex mSslMutex;

private:
    std::shared_ptr<SSLConnection> SslConn();
};

}  // namespace ryx::rpc
