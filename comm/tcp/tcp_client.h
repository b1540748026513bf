// TCP request client: one connection, one request at a time, plain TCP or
// TLS 1.3, on libevent. The event loop runs inside each Request on the
// calling thread; a client belongs to the thread that connects it.
//
// Failures are printed on standard output as
// "[ERROR][TCP Client][<source file>][<line>]<message>"; the client never logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comm/tcp/plainwire_api.h"

struct bufferevent;
struct event_base;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace ryx::rpc {

class PLAINWIRE_API TcpClientRequest {
public:
    virtual ~TcpClientRequest() = default;

    void Body(const std::string &body) { mBody = body; }
    const std::string &Body() const { return mBody; }
    void Name(const std::string &name) { mName = name; }
    const std::string &Name() const { return mName; }

private:
    std::string mBody;
    std::string mName;  // the service path, e.g. "/AuthAuthen"
};

// The reply bytes, NUL bytes included.
class PLAINWIRE_API TcpClientResponse {
public:
    const std::string &Content() const { return mContent; }
    void AppendContent(const std::string &data) { mContent.append(data); }
    void Clear() { mContent.clear(); }

private:
    std::string mContent;
};

class TcpClient;

// Per-thread state of the running request, reached through g_tlContext.
// Made at the thread's first Connect, released when the thread ends.
class PLAINWIRE_API TcpClientEventCallBackContext {
public:
    virtual ~TcpClientEventCallBackContext();

    void EventBase(event_base *base) { mEventBase = base; }
    event_base *EventBase() const { return mEventBase; }
    bool IsEventBaseNullPtr() const { return mEventBase == nullptr; }
    void Request(const std::shared_ptr<TcpClient> &client) { mClient = client; }
    const std::shared_ptr<TcpClient> &Request() const { return mClient; }
    void Response(const std::shared_ptr<TcpClientResponse> &response) { mResponse = response; }
    const std::shared_ptr<TcpClientResponse> &Response() const { return mResponse; }
    void SetConnectStatus(bool connected) { mConnected = connected; }
    bool GetConnectStatus() const { return mConnected; }
    // Drops the event base, the client and the response; keeps the statuses.
    void Reset();

    // The client whose call runs on this thread (not owned); it judges when
    // a reply is complete.
    void ActiveClient(TcpClient *client) { mActiveClient = client; }
    TcpClient *ActiveClient() const { return mActiveClient; }
    // The connection reported end of file or an error.
    void SetEnded(bool ended) { mEnded = ended; }
    bool IsEnded() const { return mEnded; }
    // The reply of the running request is complete.
    void SetComplete(bool complete) { mComplete = complete; }
    bool IsComplete() const { return mComplete; }

private:
    event_base *mEventBase = nullptr;
    bool mConnected = false;
    std::shared_ptr<TcpClient> mClient;
    std::shared_ptr<TcpClientResponse> mResponse;

    TcpClient *mActiveClient = nullptr;
    bool mEnded = false;
    bool mComplete = false;
};

PLAINWIRE_API extern thread_local TcpClientEventCallBackContext *g_tlContext;

void ReadCb(bufferevent *bev, void *arg);
void WriteCb(bufferevent *bev, void *arg);
void EventCb(bufferevent *bev, short events, void *arg);

class PLAINWIRE_API TcpClient {
public:
    // Fills in the CA path, the CRL path and the verify function; the verify
    // function gets the handshake's X509_STORE_CTX and the CRL path and
    // accepts the server's certificate with a result of 0 or more.
    using CaCallback = std::function<bool(const std::string &kind, std::string &caPath, std::string &crlPath,
                                          std::function<int(void *, const char *)> &verify)>;

    TcpClient(const std::string &ip, uint16_t port);
    virtual ~TcpClient();
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;

    // Turns TLS on for the next Connect.
    bool SetTLSCallback(const CaCallback &caCallback);
    // Opens the connection (closing one still held); it completes inside the
    // first Request.
    virtual bool Connect();
    // 0 with the reply in out (the same holder for every request of one
    // connection), -1 on failure. A request without its whole reply within
    // the request time-out fails and closes the connection.
    virtual int Request(const std::shared_ptr<TcpClientRequest> &request, std::shared_ptr<TcpClientResponse> &out);
    // Frees the connection, the event base and the TLS context.
    void Close();
    // For each later Request; 30 s unless set. Zero is refused.
    bool SetRequestTimeout(std::chrono::milliseconds timeout);

protected:
    // Whether the content read so far is the whole reply: by default when it
    // ends with a NUL, as every text reply does. Replies of data with a
    // length carry no end mark; a derived client that expects them says so.
    virtual bool IsResponseComplete(const std::string &content) const;

private:
    friend void ReadCb(bufferevent *bev, void *arg);

    bool InitSSLCtx();
    bool LoadSSLCtx();
    bool BuildSSLCtx();
    static int VerifyCertificateCbWrapper(X509_STORE_CTX *storeContext, void *arg);
    void Bind(TcpClientEventCallBackContext *context);

    std::string mIp;
    uint16_t mPort;
    std::string mCrlPath;
    CaCallback mCaCallback;
    bool mTlsOn = false;
    std::function<int(void *, const char *)> mVerify;
    std::shared_ptr<TcpClientResponse> mResponse;
    SSL *mSsl = nullptr;  // owned by the buffer event once it exists
    SSL_CTX *mSslCtx = nullptr;
    bufferevent *mBufferEvent = nullptr;
    event_base *mEventBase = nullptr;
    std::chrono::milliseconds mRequestTimeout{30000};
};

}  // namespace ryx::rpc

extern "C" {
// Prints the version record of this library; returns what printing its last
// line returned.
PLAINWIRE_API int PlainwireVersion();
}
