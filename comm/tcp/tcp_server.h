// TCP request server: NUL-terminated request texts are parsed as URIs and
// routed by exact path to named services, which reply through a TcpContext.
// Plain TCP or TLS 1.3 (TLS_AES_256_GCM_SHA384 only) on libevent.
//
// Threads: AddService, SetTLSCallback and Start run on the owner's thread
// before Start; everything else (accepts, reads, service callbacks, Reply)
// runs on the server's one event-loop thread. The destructor runs on any
// other thread and joins the loop thread.
//
// Wire: a request is its text and one NUL; bytes after a NUL start the next
// request. A text that with its NUL exceeds the maximum data size closes
// the connection unanswered. Idle connections are freed after 5 seconds.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "comm/tcp/plainwire_api.h"

struct bufferevent;
struct event_base;
struct event;
struct evconnlistener;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace ryx::rpc {

class TcpContext;
class TcpServer;

// What the server knows of one accepted connection. Contexts keep it, so a
// context that outlives its connection sees `mClosed` instead of a freed
// buffer event. Loop thread only.
struct TcpConnectionRecord {
    bufferevent *mConnection = nullptr;  // owned by the server; null once freed
    bool mClosed = false;
    bool mHeld = false;           // reading stopped until the unsent replies drain
    std::string mUnread;          // input not yet served: at most one partial request after each read
    bool mAuthenticated = false;  // the connection passed the owner's authentication exchange
};

class PLAINWIRE_API TcpService {
public:
    using Callback = std::function<void(std::string, const std::shared_ptr<TcpContext> &)>;

    TcpService(std::string name, Callback callback) : mName(std::move(name)), mCallback(std::move(callback)) {}
    virtual ~TcpService() = default;

    const std::string &Name() const { return mName; }
    const Callback &GetCallback() const { return mCallback; }

private:
    std::string mName;   // the request path it answers, with its leading "/"
    Callback mCallback;  // gets the path less its first character
};

// One request. Made by the server for each complete request text; a service
// may keep it after its callback returns, on the loop thread only.
class PLAINWIRE_API TcpContext {
public:
    explicit TcpContext(bufferevent &connection);
    TcpContext(bufferevent &connection, std::shared_ptr<TcpConnectionRecord> record);
    virtual ~TcpContext() = default;

    // Takes the next request text: from the connection record's unread input
    // when there is a record, else from what waits on the connection (at
    // most 4096 bytes, up to the first NUL). False when nothing can be read.
    bool Initialize();
    const std::string &GetRequestData() const { return mRequestData; }
    // The text after the first "?", or the whole text without one.
    std::string GetBodyData() const;
    // Value of the query parameter `key` after the first "?"; "" when absent.
    // `limit` bounds only where a name may start; a value may run past it.
    static std::string FindQueryFromRequestData(const std::string &text, uint64_t limit, const std::string &key,
                                                uint64_t keyLength);
    // Writes the text up to its first NUL, then one NUL.
    bool Reply(const std::string &text);
    // Writes exactly `length` bytes.
    bool Reply(const char *data, uint32_t length);
    void Clear() { mRequestData.clear(); }
    // The mark of the request's connection; a context without a connection
    // record is never authenticated.
    void SetAuthenticated(bool authenticated);
    bool IsAuthenticated() const;

private:
    bool Write(const char *data, size_t length, bool addNul);

    std::string mRequestData;
    bufferevent *mConnection;  // not owned
    std::shared_ptr<TcpConnectionRecord> mRecord;
};

class PLAINWIRE_API TcpServer {
public:
    using KeyCallback = std::function<bool(const std::string &kind, std::string &keyPath, void *&password,
                                           int &passwordLength, std::function<void(void *, int)> &eraser)>;
    using CertCallback = std::function<bool(const std::string &kind, std::string &certPath)>;
    // As TcpClient's: the CA path, the CRL path and the verify function.
    using CaCallback = std::function<bool(const std::string &kind, std::string &caPath, std::string &crlPath,
                                          std::function<int(void *, const char *)> &verify)>;
    // Whether a request for the found service path may be served; a refused
    // request is not dispatched and its connection is freed unanswered.
    using AdmissionCheck = std::function<bool(const std::string &path, const std::shared_ptr<TcpContext> &context)>;

    TcpServer(const std::string &serviceName, const std::string &ip, uint16_t port);
    virtual ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    // Both must be non-empty; then TLS is on. Before Start.
    bool SetTLSCallback(const KeyCallback &keyCallback, const CertCallback &certCallback);
    // A client that presents a certificate is checked against the CA and
    // refused when it does not verify; one without is served as before.
    // Non-empty. Before Start.
    bool SetTLSClientCheck(const CaCallback &caCallback);
    // Null or a duplicate name is refused. Before Start.
    bool AddService(const std::shared_ptr<TcpService> &service);
    // True when the server runs (also when it ran already).
    virtual bool Start();

protected:
    // Stops the loop thread and waits for it. From then on nothing is
    // accepted and no TLS callback runs. Repeatable; a derived server calls
    // it first in its destructor, before it releases what its callbacks use.
    void Stop();
    // Before Start.
    void SetAdmissionCheck(const AdmissionCheck &check) { mAdmissionCheck = check; }

private:
    bool Run();
    void RunInThread();
    static void ListenerCb(evconnlistener *listener, int fd, struct sockaddr *addr, int len, void *arg);
    static void ConnReadCb(bufferevent *bev, void *arg);
    static void ConnWriteCb(bufferevent *bev, void *arg);
    static void ConnEventCb(bufferevent *bev, short events, void *arg);
    static void StopCheckCb(int fd, short events, void *arg);
    static void ListenerErrorCb(evconnlistener *listener, void *arg);
    static void AcceptResumeCb(int fd, short events, void *arg);
    void Accept(int fd);
    void ServeInput(const std::shared_ptr<TcpConnectionRecord> &record);
    void HandleRequest(const std::shared_ptr<TcpConnectionRecord> &record);
    void FreeConnection(bufferevent *bev);
    bool InitSSLCtx();
    bool LoadSSLCtx();
    bool LoadClientCheck();
    static int VerifyClientCbWrapper(X509_STORE_CTX *storeContext, void *arg);
    void ErasePassword();

    KeyCallback mKeyCallback;
    CertCallback mCertCallback;
    CaCallback mCaCallback;
    std::string mCrlPath;
    std::function<int(void *, const char *)> mVerify;
    std::function<void(void *, int)> mPasswordEraser;
    bool mTlsOn = false;
    void *mKeyPassword = nullptr;
    int32_t mKeyPasswordLength = 0;
    std::string mServiceName;
    std::string mIp;
    uint16_t mPort;
    sockaddr_in mListenAddr;
    event_base *mEventBase = nullptr;
    evconnlistener *mListener = nullptr;
    SSL_CTX *mSslCtx = nullptr;  // the latest; every TLS connection holds its own reference
    SSL *mSsl = nullptr;         // the latest; owned by its buffer event
    std::thread *mLoopThread = nullptr;
    std::atomic<bool> mRunning{false};
    uint32_t mRequestTimeout = 5;
    uint32_t mMaxDataSize = 4096;
    std::unordered_map<std::string, std::shared_ptr<TcpService>> mServices;

    std::atomic<bool> mStopping{false};
    event *mStopCheck = nullptr;     // breaks the loop should the wake-up connection not get through
    event *mAcceptResume = nullptr;  // ends a pause of the listener after a failed accept
    uint32_t mAcceptPauseMs = 0;     // the next pause; doubles while accepts keep failing
    std::unordered_map<bufferevent *, std::shared_ptr<TcpConnectionRecord>> mConnections;
    AdmissionCheck mAdmissionCheck;
};

}  // namespace ryx::rpc
