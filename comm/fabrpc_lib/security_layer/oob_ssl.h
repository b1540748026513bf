// Out-of-band TLS channel: the address exchange runs over TLS 1.3
// (TLS_AES_256_GCM_SHA384 only), and the server sends the data-path secrets
// to each client right after the handshake and once per secret time-out.
//
// Certificate, key, CA, CRL and verify function come from the user's
// callbacks for every connection; each connection owns its SSL_CTX. A server
// with a CA callback requires a client certificate, or, with
// mClientCertOptional, checks one only when the client presents it. The
// verify function replaces OpenSSL's own chain check; an empty one rejects
// the peer.
//
// Threads: the server's handshake, first secret and exchange run on a set-up
// thread of TCPServer (bounded socket I/O), never on the event thread; the
// refresh timer and the client's secret reader run on event threads, their
// socket I/O bounded the same way.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>

#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/netstack/netstack.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "comm/fabrpc_lib/security_layer/secret_data.h"

namespace ryx::rpc {

class FABRPC_API SSLConnection : public OOBConnection {
public:
    SSLConnection(std::string ip, uint16_t port, int fd);
    ~SSLConnection() override;
    // Exactly len bytes or 0; lengths of 2^31 and more are refused.
    int64_t Send(const void *data, size_t len) override;
    // Exactly len bytes; 0 when the peer closed the connection before the
    // first byte (its end, not a failure), -1 on any other failure.
    int64_t Recv(void *buf, size_t len) override;
    bool EnableSSL() const override { return true; }

    bool InitSSL(bool server);
    bool CommLoad(bool server);
    static int CaCallbackWrapper(X509_STORE_CTX *store, void *arg);
    // Server: rotate the ring and send the new current slot.
    bool SendSecret();
    // Client: receive one slot into the ring.
    bool RecvSecret();
    // Client read handler of later refreshes.
    static bool SSLClientRecvHandler(const std::shared_ptr<SSLConnection> &conn, const EventUserData *data);

    SecretData mSecretData;
    int mFd;
    SSL *mSsl = nullptr;
    SSL_CTX *mSslCtx = nullptr;
    TlsCertCallback mCertCallback;
    TlsKeyCallback mKeyCallback;
    std::function<int(void *, const char *)> mVerifyCallback;
    TlsCaCallback mCaCallback;
    std::string mCrlPath;
    bool mClientCertOptional = false;

private:
    void Audit(const std::string &operation) const;
    bool LoadCa(bool server);
    bool LoadOwnCertificate(bool server);
};

class FABRPC_API SSLServer : public TCPServer {
public:
    SSLServer(const NetStack::ServerConfig &config, Handler handler, EventManager *eventManager);
    ~SSLServer() override = default;
    // Timer handler of one connection's secret refresh.
    static bool UpdateSecret(const std::weak_ptr<Tables> &tables, const EventUserData *data);

    TlsKeyCallback mKeyCallback;
    TlsCertCallback mCertCallback;
    TlsCaCallback mCaCallback;
    bool mClientCertOptional = false;

protected:
    void SetUpConnection(std::shared_ptr<OOBConnection> conn, const std::string &peerIp, uint16_t peerPort,
                         int fd) override;
};

class FABRPC_API SSLClient : public TCPClient {
public:
    SSLClient(std::string ip, uint16_t port, EventManager *eventManager, const NetStack::ClientConfig &config);
    ~SSLClient() override = default;
    std::shared_ptr<OOBConnection> Connect() override;
    bool DectecConnErr() override;

    TlsCaCallback mCaCallback;
    TlsCertCallback mCertCallback;
    TlsKeyCallback mKeyCallback;
    std::shared_ptr<SSLConnection> mSslConnection;
};

}  // namespace ryx::rpc
