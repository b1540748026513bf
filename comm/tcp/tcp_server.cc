/*
 * Serves NUL-terminated text requests over plain TCP or TLS on a libevent loop that runs on its
 * own thread. Each accepted socket becomes a buffer event with a TcpConnectionRecord in
 * mConnections; ConnReadCb appends bytes to the record, ServeInput cuts off whole requests, and
 * HandleRequest routes each by its URI path to the registered service, after the optional
 * admission check. Services and TLS callbacks are set before Start, which returns once the loop
 * thread runs; Stop raises mStopping, wakes the loop and joins it, after which Start refuses.
 */
#include "comm/tcp/tcp_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>

#include "chkmem.h"
#include "comm/tcp/sigpipe_guard.h"
#include "common/util/log_line.h"
#include "common/util/tls_setup.h"

namespace ryx::rpc {

namespace {
// How often the loop looks at the stopping flag on its own.
constexpr long STOP_CHECK_USEC = 100000;
// Unsent replies one connection may hold before its requests are no longer
// read, and the level at which reading resumes.
constexpr size_t OUTPUT_HOLD_BYTES = 1U << 20;
// Reading resumes once the output drains to half the hold level: 1 MiB holds, 512 KiB resumes.
constexpr size_t OUTPUT_RESUME_BYTES = OUTPUT_HOLD_BYTES / 2;
// Pauses of the listener after a failed accept (a full descriptor table).
constexpr uint32_t ACCEPT_PAUSE_FIRST_MS = 50;
// Successive failed accepts pause 50, 100, 200, 400 and 800 ms, then 1000 ms each.
constexpr uint32_t ACCEPT_PAUSE_MAX_MS = 1000;
// Serves both as milliseconds per second and as microseconds per millisecond.
constexpr uint32_t MS_PER_S = 1000;
}  // namespace

// Zeroes the listen address; Run fills it in and Stop connects to it to wake the loop.
TcpServer::TcpServer(const std::string &serviceName, const std::string &ip, uint16_t port)
    : mServiceName(serviceName), mIp(ip), mPort(port)
{
    if (memset_s(&mListenAddr, sizeof(mListenAddr), 0, sizeof(mListenAddr)) != 0) {
        RYX_LOG_WARN("memset_s failed!");
    }
}

// Calls Stop first, so the loop thread has ended before anything it uses is freed. Each remaining
// record is marked closed, with no connection, before its buffer event is freed, so contexts still
// held elsewhere write nothing; the event base goes last because the other events belong to it.
TcpServer::~TcpServer()
{
    Stop();
    for (auto &entry : mConnections) {
        entry.second->mClosed = true;
        entry.second->mConnection = nullptr;
        bufferevent_free(entry.first);
    }
    mConnections.clear();
    if (mStopCheck != nullptr) {
        event_free(mStopCheck);
    }
    if (mAcceptResume != nullptr) {
        event_free(mAcceptResume);
    }
    if (mListener != nullptr) {
        evconnlistener_free(mListener);
    }
    if (mSslCtx != nullptr) {
        SSL_CTX_free(mSslCtx);
    }
    if (mEventBase != nullptr) {
        event_base_free(mEventBase);
    }
}

// Both callbacks are required; they are called for every accepted connection, not once.
bool TcpServer::SetTLSCallback(const KeyCallback &keyCallback, const CertCallback &certCallback)
{
    if (!certCallback) {
        RYX_LOG_ERROR("Invalid callback function of TLS certification, failed");
        return false;
    }
    if (!keyCallback) {
        RYX_LOG_ERROR("Invalid callback function of TLS private key, failed");
        return false;
    }
    mKeyCallback = keyCallback;
    mCertCallback = certCallback;
    mTlsOn = true;
    return true;
}

// Optional; it is used only with TLS on, by LoadSSLCtx through LoadClientCheck.
bool TcpServer::SetTLSClientCheck(const CaCallback &caCallback)
{
    if (!caCallback) {
        RYX_LOG_ERROR("Invalid callback function of TLS CA, failed");
        return false;
    }
    mCaCallback = caCallback;
    return true;
}

// Keyed by the service's Name; a second service with the same name is refused. The loop thread
// reads mServices without a lock, so registering belongs before Start.
bool TcpServer::AddService(const std::shared_ptr<TcpService> &service)
{
    if (service == nullptr) {
        RYX_LOG_ERROR("Service is nullptr, failed");
        return false;
    }
    if (mServices.count(service->Name()) != 0) {
        RYX_LOG_ERROR("Service " << service->Name() << " was already existed, failed");
        return false;
    }
    mServices.emplace(service->Name(), service);
    RYX_LOG_DEBUG("Success to add service " << service->Name());
    return true;
}

// Returns true at once when already running; after Stop, mStopping stays set, so a stopped server
// cannot start again. Every service needs a callback before the loop starts.
bool TcpServer::Start()
{
    if (mRunning.load()) {
        return true;
    }
    if (mStopping.load()) {
        RYX_LOG_ERROR("Tcp service <" << mServiceName << "> was stopped, failed");
        return false;
    }
    if (mServices.empty()) {
        RYX_LOG_ERROR("No request handler registered for tcp service <" << mServiceName << ">, failed");
        return false;
    }
    for (const auto &entry : mServices) {
        if (!entry.second->GetCallback()) {
            RYX_LOG_ERROR("Callback is null for uri <" << entry.first << "> for tcp service <" << mServiceName
                                                       << ">, failed");
            return false;
        }
    }
    if (!Run()) {
        return false;
    }
    RYX_LOG_DEBUG("Rest service <" << mServiceName << "> started at <" << mIp << ":" << mPort
                                   << "> with options <allowed methods: options, get, post, put, delete; "
                                      "request handling timeout: "
                                   << mRequestTimeout << " seconds; max Data size: " << mMaxDataSize << " bytes>");
    return true;
}

bool TcpServer::Run()
{
    // A failed start leaves nothing behind, so Start may be tried again.
    auto undo = [this]() {
        if (mStopCheck != nullptr) {
            event_free(mStopCheck);
            mStopCheck = nullptr;
        }
        if (mAcceptResume != nullptr) {
            event_free(mAcceptResume);
            mAcceptResume = nullptr;
        }
        if (mListener != nullptr) {
            evconnlistener_free(mListener);
            mListener = nullptr;
        }
        event_base_free(mEventBase);
        mEventBase = nullptr;
        return false;
    };
    mEventBase = event_base_new();
    if (mEventBase == nullptr) {
        RYX_LOG_ERROR("Create event base for tcp service <" << mServiceName << "> failed");
        return false;
    }
    mListenAddr.sin_family = AF_INET;
    mListenAddr.sin_port = htons(mPort);
    if (inet_pton(AF_INET, mIp.c_str(), &mListenAddr.sin_addr) != 1) {
        RYX_LOG_ERROR("IP <" << mIp << "> for tcp service <" << mServiceName << "> is illegal, failed");
        return undo();
    }
    // OpenSSL is initialized once here; the TLS contexts themselves are built per accepted
    // connection.
    if (mTlsOn && common::InitOpenSsl() != common::OpenSslInitStep::NONE) {
        return undo();
    }
    // A backlog of -1 lets libevent choose; LEV_OPT_REUSEABLE lets the port be bound again while
    // earlier connections on it are still closing.
    mListener = evconnlistener_new_bind(mEventBase, ListenerCb, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                        reinterpret_cast<sockaddr *>(&mListenAddr), sizeof(mListenAddr));
    if (mListener == nullptr) {
        RYX_LOG_ERROR("Failed to bind port <" << mPort << ">");
        return undo();
    }
    // Without it a failed accept (no free descriptor) would be retried at once, forever.
    evconnlistener_set_error_cb(mListener, ListenerErrorCb);
    mAcceptPauseMs = ACCEPT_PAUSE_FIRST_MS;
    // Created idle; ListenerErrorCb arms it for each pause.
    mAcceptResume = evtimer_new(mEventBase, AcceptResumeCb, this);
    if (mAcceptResume == nullptr) {
        RYX_LOG_ERROR("Start event looping thread for tcp service <" << mServiceName << "> failed");
        return undo();
    }
    // A persistent 100 ms check, so the loop sees the stopping flag even when Stop cannot make its
    // wake-up connection.
    mStopCheck = event_new(mEventBase, -1, EV_PERSIST, StopCheckCb, this);
    timeval interval{0, STOP_CHECK_USEC};
    if (mStopCheck == nullptr || event_add(mStopCheck, &interval) != 0) {
        RYX_LOG_ERROR("Start event looping thread for tcp service <" << mServiceName << "> failed");
        return undo();
    }
    try {
        // std::thread reports a failed start by throwing, which nothrow new does not prevent; the
        // catch turns that into a null pointer.
        mLoopThread = new (std::nothrow) std::thread(&TcpServer::RunInThread, this);
    } catch (...) {
        mLoopThread = nullptr;
    }
    if (mLoopThread == nullptr) {
        RYX_LOG_ERROR("Start event looping thread for tcp service <" << mServiceName << "> failed");
        return undo();
    }
    // Start returns only after RunInThread has set mRunning, so the loop thread is up.
    while (!mRunning.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    return true;
}

// The guard spans the whole loop, so every write made from its callbacks runs under it.
void TcpServer::RunInThread()
{
    SigpipeGuard noSigpipe;  // a client that hung up must not end the process
    // Logged before the flag, so the line precedes everything after Start.
    RYX_LOG_DEBUG("Tcp service <" << mServiceName << "> started the event loop thread.");
    mRunning.store(true);
    event_base_dispatch(mEventBase);
}

// Does nothing unless Start created the loop thread. After the join, the destructor may free
// everything the loop used.
void TcpServer::Stop()
{
    if (mLoopThread == nullptr) {
        return;
    }
    // Only the loop thread touches the event base: the listener and the
    // periodic check break the loop once they see the flag; the throw-away
    // connection wakes the listener at once.
    mStopping.store(true);
    int wake = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (wake >= 0) {
        (void)connect(wake, reinterpret_cast<sockaddr *>(&mListenAddr), sizeof(mListenAddr));
        close(wake);
    }
    if (mLoopThread->joinable()) {
        mLoopThread->join();
    }
    delete mLoopThread;
    mLoopThread = nullptr;
    mRunning.store(false);
}

// Runs every 100 ms on the loop thread; breaking the loop makes RunInThread return.
void TcpServer::StopCheckCb(int, short, void *arg)
{
    auto *server = static_cast<TcpServer *>(arg);
    if (server->mStopping.load()) {
        event_base_loopbreak(server->mEventBase);
    }
}

// Called when accept fails, e.g. with no descriptor left: stops listening for the current pause,
// then doubles the next pause up to the maximum. If the resume timer cannot be armed, listening
// resumes at once rather than staying off.
void TcpServer::ListenerErrorCb(evconnlistener *listener, void *arg)
{
    auto *server = static_cast<TcpServer *>(arg);
    int err = EVUTIL_SOCKET_ERROR();
    uint32_t pauseMs = server->mAcceptPauseMs;
    // One line per pause, however many connections are waiting.
    RYX_LOG_ERROR("Accept for tcp service <" << server->mServiceName << "> failed ("
                                             << evutil_socket_error_to_string(err) << "), accepting paused for "
                                             << pauseMs << " ms");
    evconnlistener_disable(listener);
    // 50 ms becomes 0 s and 50000 us; 1000 ms becomes 1 s and 0 us.
    timeval pause{static_cast<time_t>(pauseMs / MS_PER_S), static_cast<suseconds_t>((pauseMs % MS_PER_S) * MS_PER_S)};
    if (event_add(server->mAcceptResume, &pause) != 0) {
        evconnlistener_enable(listener);
    }
    server->mAcceptPauseMs = std::min(pauseMs * 2, ACCEPT_PAUSE_MAX_MS);
}

void TcpServer::AcceptResumeCb(int, short, void *arg)
{
    auto *server = static_cast<TcpServer *>(arg);
    evconnlistener_enable(server->mListener);
}

// A successful accept resets the pause to its first length. Exceptions from Accept, such as a
// failed allocation, are logged so none leaves the libevent callback.
void TcpServer::ListenerCb(evconnlistener *, int fd, struct sockaddr *, int, void *arg)
{
    auto *server = static_cast<TcpServer *>(arg);
    server->mAcceptPauseMs = ACCEPT_PAUSE_FIRST_MS;
    try {
        server->Accept(fd);
    } catch (...) {
        RYX_LOG_ERROR("New bufferevent socket failed");
    }
}

// While stopping, the connection (Stop's wake-up among them) is closed and the loop is broken.
// With TLS, LoadSSLCtx builds a new context and SSL object for this connection, and the buffer
// event takes the SSL object as its accepting side.
void TcpServer::Accept(int fd)
{
    if (mStopping.load()) {
        evutil_closesocket(fd);
        event_base_loopbreak(mEventBase);
        return;
    }
    bufferevent *bev = nullptr;
    if (mTlsOn) {
        if (!LoadSSLCtx()) {
            evutil_closesocket(fd);
            return;
        }
        bev = bufferevent_openssl_socket_new(mEventBase, fd, mSsl, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
    } else {
        bev = bufferevent_socket_new(mEventBase, fd, BEV_OPT_CLOSE_ON_FREE);
    }
    if (bev == nullptr) {
        // The server keeps serving; only this connection is lost.
        RYX_LOG_ERROR("New bufferevent socket failed");
        evutil_closesocket(fd);
        if (mTlsOn) {
            ErasePassword();
        }
        return;
    }
    // The record is shared with every context made for this connection and is keyed by the buffer
    // event's pointer.
    auto record = std::make_shared<TcpConnectionRecord>();
    record->mConnection = bev;
    mConnections[bev] = record;
    if (mTlsOn) {
        // A peer that closes without close_notify ends the connection as end of file.
        bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
    }
    bufferevent_setcb(bev, ConnReadCb, ConnWriteCb, ConnEventCb, this);
    // Low write watermark: ConnWriteCb runs once the output drains to 512 KiB or less, where a
    // held connection resumes.
    bufferevent_setwatermark(bev, EV_WRITE, OUTPUT_RESUME_BYTES, 0);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    // mRequestTimeout seconds for both reading and writing; a connection idle that long gets a
    // time-out event and ConnEventCb frees it.
    timeval timeout{static_cast<time_t>(mRequestTimeout), 0};
    bufferevent_set_timeouts(bev, &timeout, &timeout);
    // No single read or write moves more than mMaxDataSize bytes.
    bufferevent_set_max_single_read(bev, mMaxDataSize);
    bufferevent_set_max_single_write(bev, mMaxDataSize);
    // The key is loaded by now, so the password is wiped after every accept.
    if (mTlsOn) {
        ErasePassword();
    }
}

// Unknown buffer events are ignored. The record is copied into a local shared pointer because
// ServeInput may free the connection and erase the map entry while the record is still in use.
void TcpServer::ConnReadCb(bufferevent *bev, void *arg)
{
    auto *server = static_cast<TcpServer *>(arg);
    RYX_LOG_DEBUG("In ConnReadCb");
    auto found = server->mConnections.find(bev);
    if (found == server->mConnections.end()) {
        return;
    }
    std::shared_ptr<TcpConnectionRecord> record = found->second;
    evbuffer *input = bufferevent_get_input(bev);
    char piece[4096];
    int taken;
    while (input != nullptr && (taken = evbuffer_remove(input, piece, sizeof(piece))) > 0) {
        record->mUnread.append(piece, static_cast<size_t>(taken));
    }
    server->ServeInput(record);
}

// Acts only on held connections: it first serves the requests already buffered, which arrived
// before the hold, and re-enables reading only if that did not hold or close the connection again.
void TcpServer::ConnWriteCb(bufferevent *bev, void *arg)
{
    auto *server = static_cast<TcpServer *>(arg);
    auto found = server->mConnections.find(bev);
    if (found == server->mConnections.end() || !found->second->mHeld) {
        return;
    }
    std::shared_ptr<TcpConnectionRecord> record = found->second;
    record->mHeld = false;
    server->ServeInput(record);
    if (!record->mClosed && !record->mHeld) {
        bufferevent_enable(bev, EV_READ);
    }
}

// Each pass serves one whole request, until the connection closes, is held, or no NUL-terminated
// request is left. The size check counts the request and its NUL: with mMaxDataSize 4096, 4095
// bytes plus NUL pass, while 4096 bytes without a NUL already need 4097 and close the connection
// before the rest arrives.
void TcpServer::ServeInput(const std::shared_ptr<TcpConnectionRecord> &record)
{
    while (!record->mClosed && !record->mHeld) {
        // A client that sends faster than it reads gets no more replies
        // queued: its requests wait, in its own socket, until these drain.
        if (evbuffer_get_length(bufferevent_get_output(record->mConnection)) > OUTPUT_HOLD_BYTES) {
            record->mHeld = true;
            bufferevent_disable(record->mConnection, EV_READ);
            return;
        }
        size_t nul = record->mUnread.find('\0');
        size_t needed = nul == std::string::npos ? record->mUnread.size() + 1 : nul + 1;
        if (needed > mMaxDataSize) {
            RYX_LOG_ERROR("Request for tcp service <" << mServiceName << "> exceeds max data size " << mMaxDataSize
                                                      << " bytes, connection closed.");
            // FreeConnection marks the record closed, which ends the loop.
            FreeConnection(record->mConnection);
            return;
        }
        if (nul == std::string::npos) {
            return;  // the rest of this request is still on its way
        }
        HandleRequest(record);
    }
}

// Initialize takes the request out of the record's unread bytes, so a later failure here drops
// only this request. The path chooses the service; the query after ? stays in the context for the
// handler.
void TcpServer::HandleRequest(const std::shared_ptr<TcpConnectionRecord> &record)
{
    std::shared_ptr<TcpContext> context;
    try {
        context = std::make_shared<TcpContext>(*record->mConnection, record);
    } catch (...) {
        context = nullptr;
    }
    if (context == nullptr) {
        RYX_LOG_ERROR("Make context failed.");
        // Without a context the request is dropped here through its NUL; otherwise ServeInput
        // would find the same request again on every pass.
        record->mUnread.erase(0, record->mUnread.find('\0') + 1);
        return;
    }
    if (!context->Initialize()) {
        RYX_LOG_ERROR("Create context failed");
        return;
    }
    const std::string &text = context->GetRequestData();
    // The body may carry credentials: only the part before "?" is logged.
    RYX_LOG_DEBUG("URI:" << text.substr(0, text.find('?')));
    // The request text is parsed as a URI; e.g. /AuthAuthen?a=1 has the path /AuthAuthen.
    evhttp_uri *uri = evhttp_uri_parse_with_flags(text.c_str(), 0);
    if (uri == nullptr) {
        RYX_LOG_ERROR("Parse URI failed");
        return;
    }
    const char *uriPath = evhttp_uri_get_path(uri);
    if (uriPath == nullptr) {
        RYX_LOG_ERROR("URI get path failed.");
        evhttp_uri_free(uri);
        return;
    }
    std::string path(uriPath);
    evhttp_uri_free(uri);
    auto found = mServices.find(path);
    if (found == mServices.end()) {
        RYX_LOG_INFO("Could not handle the request: " << path);
        // Unknown paths get a NUL-terminated text reply, and the connection stays open.
        context->Reply("Could not handle the request: " + path);
        return;
    }
    // A refused request closes the connection without a reply.
    if (mAdmissionCheck && !mAdmissionCheck(path, context)) {
        FreeConnection(record->mConnection);
        return;
    }
    RYX_LOG_DEBUG("Find the path: " << path);
    try {
        // The service gets the path without its leading /, e.g. AuthAuthen. Exceptions are caught,
        // so one handler's throw does not end the loop thread.
        found->second->GetCallback()(path.empty() ? std::string() : path.substr(1), context);
    } catch (const std::exception &e) {
        RYX_LOG_ERROR("Service <" << path << "> of tcp service <" << mServiceName << "> threw: " << e.what());
    } catch (...) {
        RYX_LOG_ERROR("Service <" << path << "> of tcp service <" << mServiceName << "> threw an unknown exception");
    }
}

// Error is checked before end of file, so an event carrying both is logged as an error. Any other
// event, e.g. a read or write time-out, also frees the connection.
void TcpServer::ConnEventCb(bufferevent *bev, short events, void *arg)
{
    auto *server = static_cast<TcpServer *>(arg);
    if ((events & BEV_EVENT_ERROR) != 0) {
        RYX_LOG_ERROR("BEV_EVENT_ERROR, Connection closed.");
        server->FreeConnection(bev);
    } else if ((events & BEV_EVENT_EOF) != 0) {
        RYX_LOG_DEBUG("BEV_EVENT_EOF, Connection closed.");
        server->FreeConnection(bev);
    } else if ((events & BEV_EVENT_CONNECTED) != 0) {
        RYX_LOG_DEBUG("BEV_EVENT_CONNECTED, Connection ok.");
    } else {
        server->FreeConnection(bev);  // idle for the whole time-out
    }
}

// Marks the record closed and clears its connection before the free, so contexts that outlive it
// write nothing. A buffer event not in the map is still freed, and with BEV_OPT_CLOSE_ON_FREE its
// socket closes with it.
void TcpServer::FreeConnection(bufferevent *bev)
{
    if (bev == nullptr) {
        return;
    }
    auto found = mConnections.find(bev);
    if (found != mConnections.end()) {
        found->second->mClosed = true;
        found->second->mConnection = nullptr;
        mConnections.erase(found);
    }
    bufferevent_free(bev);
}

// Builds a new server context (first argument true) for each accepted TLS connection and replaces
// mSslCtx with it.
bool TcpServer::InitSSLCtx()
{
    SSL_CTX *context = nullptr;
    switch (common::NewTlsContext(true, context)) {
        case common::TlsSetupStep::NONE:
            break;
        case common::TlsSetupStep::CONTEXT:
            RYX_LOG_ERROR("Failed to create ssl context for server");
            return false;
        default:
            RYX_LOG_ERROR("Failed to ciphersuites for server");
            return false;
    }
    // Connections made from the previous context keep their own reference.
    if (mSslCtx != nullptr) {
        SSL_CTX_free(mSslCtx);
    }
    mSslCtx = context;
    // OpenSSL 3 reports a peer that closes without close_notify as an error;
    // requests carry their own end mark, so such a close is an end of file.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return true;
}

// Wipes the password through the eraser the key callback supplied, then forgets the pointer and
// the length.
void TcpServer::ErasePassword()
{
    common::WipeKeyPassword(mKeyPassword, mKeyPasswordLength, mPasswordEraser);
    mKeyPassword = nullptr;
    mKeyPasswordLength = 0;
}

// Asks the callbacks for the certificate path, then the key path with its password; builds a fresh
// context; loads certificate and key; adds the client check when a CA callback is set; and makes
// the SSL object that Accept hands to the buffer event. Each failure after the key callback wipes
// the password, while on success it stays until Accept wipes it.
bool TcpServer::LoadSSLCtx()
{
    ERR_clear_error();
    std::string certPath;
    if (!mCertCallback("cert", certPath)) {
        RYX_LOG_ERROR("Get certificate path failed");
        return false;
    }
    if (!common::ResolveTlsFilePath(certPath)) {
        RYX_LOG_ERROR("TCPServer get invalid cert path.");
        return false;
    }
    std::string keyPath;
    // Cleared first, so the wipe after a failed key callback covers only what that call set.
    mKeyPassword = nullptr;
    mKeyPasswordLength = 0;
    if (!mKeyCallback("key", keyPath, mKeyPassword, mKeyPasswordLength, mPasswordEraser)) {
        RYX_LOG_ERROR("Get private key path and password failed");
        ErasePassword();
        return false;
    }
    auto fail = [this]() {
        ErasePassword();
        return false;
    };
    if (!common::ResolveTlsFilePath(keyPath)) {
        RYX_LOG_ERROR("TCPServer get invalid key path.");
        return fail();
    }
    if (!InitSSLCtx()) {
        RYX_LOG_ERROR("Generate SSL context failed");
        return fail();
    }
    switch (common::LoadTlsCertificateAndKey(mSslCtx, certPath, keyPath, mKeyPassword, mKeyPasswordLength)) {
        case common::TlsSetupStep::NONE:
            break;
        case common::TlsSetupStep::CERTIFICATE:
            RYX_LOG_ERROR("Use certificate file failed:" << certPath);
            return fail();
        case common::TlsSetupStep::PRIVATE_KEY:
            RYX_LOG_ERROR("Use private key file failed:" << keyPath);
            return fail();
        default:
            RYX_LOG_ERROR("Check private key failed");
            return fail();
    }
    if (mCaCallback && !LoadClientCheck()) {
        return fail();
    }
    mSsl = SSL_new(mSslCtx);
    if (mSsl == nullptr) {
        RYX_LOG_ERROR("New ssl failed");
        return fail();
    }
    return true;
}

// With kind tcpServer the CA callback fills the CA path, and the CRL path and the verify function
// are kept in members for VerifyClientCbWrapper.
bool TcpServer::LoadClientCheck()
{
    std::string caPath;
    if (!mCaCallback("tcpServer", caPath, mCrlPath, mVerify)) {
        RYX_LOG_ERROR("Get CA path for the client check failed");
        return false;
    }
    if (!common::ResolveTlsFilePath(caPath)) {
        RYX_LOG_ERROR("TCPServer get invalid CA cert path.");
        return false;
    }
    // A certificate is asked for, not required; one presented must verify.
    if (common::LoadTlsCa(mSslCtx, caPath, false, VerifyClientCbWrapper, this) != common::TlsSetupStep::NONE) {
        RYX_LOG_ERROR("Load verify location failed " << caPath);
        return false;
    }
    return true;
}

// Same mapping as the client's check: a verify result of 0 or more accepts with 1, while anything
// else, a missing verify function or an exception refuses with -1.
int TcpServer::VerifyClientCbWrapper(X509_STORE_CTX *storeContext, void *arg)
{
    auto *server = static_cast<TcpServer *>(arg);
    if (server == nullptr || storeContext == nullptr) {
        return -1;
    }
    int result = -1;
    try {
        result = server->mVerify ? server->mVerify(storeContext, server->mCrlPath.c_str()) : -1;
    } catch (...) {
        result = -1;
    }
    if (result >= 0) {
        return 1;
    }
    RYX_LOG_ERROR("Client certificate refused, verify result " << result);
    return -1;
}

}  // namespace ryx::rpc
