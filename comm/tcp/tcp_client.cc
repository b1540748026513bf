/*
 * Connects over plain TCP or TLS through a libevent buffer event and runs one request at a time by
 * driving the event loop on the caller's thread. The free callbacks ReadCb and EventCb receive
 * only the thread's context, so Connect creates that context and Bind points it at the calling
 * client's event base, response and object before each loop. Request writes NUL-terminated text,
 * then dispatches until ReadCb finds a whole reply, EventCb sees the connection end, or a timer
 * fires. Request needs an earlier Connect on the same thread, and Connect and the destructor both
 * begin with Close.
 */
#include "comm/tcp/tcp_client.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <thread>

#include "comm/tcp/sigpipe_guard.h"
#include "common/util/tls_setup.h"

// The client writes no log: its callers are tools that report on standard output.
#define TCP_CLIENT_ERROR(pieces)                                                                              \
    do {                                                                                                      \
        std::ostringstream tcpClientMsg_;                                                                     \
        tcpClientMsg_ << pieces;                                                                              \
        std::printf("[ERROR][TCP Client][%s][%d]%s\n", __FILE_NAME__, __LINE__, tcpClientMsg_.str().c_str()); \
        std::fflush(stdout);                                                                                  \
    } while (0)

namespace ryx::rpc {

// One context per thread, created lazily by ThreadContext on the thread's first Connect and
// deleted when that thread ends; Request and Close only read it, so on a thread that never
// connected both see null.
thread_local TcpClientEventCallBackContext *g_tlContext = nullptr;

namespace {

// Bounds the wait for the connect status after a loop that ended without a reply: 2000 looks of 1
// ms, about two seconds.
constexpr int CONNECT_LOOKS = 2000;  // 1 ms apart
// Bytes moved out of the input buffer per evbuffer_remove call; a longer reply is gathered over
// several calls.
constexpr size_t READ_PIECE = 4096;

// Releases the thread's context when the thread ends.
struct ThreadContextOwner {
    // Runs at thread exit; the pointer is cleared before the delete, so later reads of g_tlContext
    // on this thread see null rather than the freed context.
    ~ThreadContextOwner()
    {
        TcpClientEventCallBackContext *context = g_tlContext;
        g_tlContext = nullptr;
        delete context;
    }
};

// Returns this thread's context and creates it on first use; the thread_local owner is constructed
// first, so its destructor at thread exit frees whatever is created. Returns null only when the
// allocation fails, and then tries again on the next call.
TcpClientEventCallBackContext *ThreadContext()
{
    static thread_local ThreadContextOwner owner;
    if (g_tlContext == nullptr) {
        g_tlContext = new (std::nothrow) TcpClientEventCallBackContext();
    }
    return g_tlContext;
}

}  // namespace

// Drops its shares of the client and the response; the event base and the active client are not
// owned.
TcpClientEventCallBackContext::~TcpClientEventCallBackContext()
{
    mClient.reset();
    mResponse.reset();
}

void TcpClientEventCallBackContext::Reset()
{
    mEventBase = nullptr;
    mClient.reset();
    mResponse.reset();
    mActiveClient = nullptr;
}

TcpClient::TcpClient(const std::string &ip, uint16_t port) : mIp(ip), mPort(port) {}

TcpClient::~TcpClient()
{
    Close();
    mResponse.reset();
}

// Refuses an empty callback; the callback is only called later, by the next Connect through
// BuildSSLCtx.
bool TcpClient::SetTLSCallback(const CaCallback &caCallback)
{
    if (!caCallback) {
        TCP_CLIENT_ERROR("SetTLSCallback nullptr, please check callback.");
        return false;
    }
    mCaCallback = caCallback;
    mTlsOn = true;
    return true;
}

// Points the thread's context at this client's event base, response and object, which is the only
// way ReadCb and EventCb reach them. Request calls it again because another client connected on
// the same thread may have rebound the context since this Connect.
void TcpClient::Bind(TcpClientEventCallBackContext *context)
{
    context->EventBase(mEventBase);
    context->Response(mResponse);
    context->ActiveClient(this);
}

// Every Connect starts from nothing: Close frees any earlier connection, event base and TLS
// context, and the three statuses are cleared. A failure part-way leaves what was already made
// until the next Close or the destructor. Success means only that connecting has started; the
// handshake and the connect event happen inside the first Request's loop.
bool TcpClient::Connect()
{
    Close();
    TcpClientEventCallBackContext *context = ThreadContext();
    if (context == nullptr) {
        TCP_CLIENT_ERROR("TL context is empty.");
        return false;
    }
    // A new connection proves nothing until it reports connected itself.
    context->SetConnectStatus(false);
    context->SetEnded(false);
    context->SetComplete(false);
    mEventBase = event_base_new();
    if (mEventBase == nullptr) {
        TCP_CLIENT_ERROR("New event base failed");
        return false;
    }
    if (mTlsOn) {
        if (!BuildSSLCtx()) {
            return false;
        }
        // The descriptor -1 lets libevent create the socket in bufferevent_socket_connect;
        // BUFFEREVENT_SSL_CONNECTING makes this side start the TLS handshake once TCP is
        // connected.
        mBufferEvent =
            bufferevent_openssl_socket_new(mEventBase, -1, mSsl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
        mSsl = nullptr;  // the buffer event owns it now
    } else {
        mBufferEvent = bufferevent_socket_new(mEventBase, -1, BEV_OPT_CLOSE_ON_FREE);
    }
    if (mBufferEvent == nullptr) {
        TCP_CLIENT_ERROR("Generate client bufferevent failed");
        return false;
    }
    // The context, not the client, is the callback argument, so the callbacks serve whichever
    // client Bind last set on this thread.
    bufferevent_setcb(mBufferEvent, ReadCb, WriteCb, EventCb, context);
    // One response holder per connection; Request clears it before each request and hands out this
    // same pointer.
    mResponse = std::shared_ptr<TcpClientResponse>(new (std::nothrow) TcpClientResponse());
    if (mResponse == nullptr) {
        TCP_CLIENT_ERROR("Make tcp client response failed.");
        return false;
    }
    Bind(context);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(mPort);
    // Only dotted IPv4 text passes: inet_pton returns 1 on success, so a host name or an IPv6
    // address is refused here.
    if (inet_pton(AF_INET, mIp.c_str(), &address.sin_addr) != 1) {
        TCP_CLIENT_ERROR("Sever IP address is invalid, failed");
        return false;
    }
    if (bufferevent_socket_connect(mBufferEvent, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        TCP_CLIENT_ERROR("Connected to server failed");
        return false;
    }
    bufferevent_enable(mBufferEvent, EV_READ | EV_WRITE);
    return true;
}

// Zero and negative durations are refused and leave the previous time-out in place; a new value
// applies from the next Request.
bool TcpClient::SetRequestTimeout(std::chrono::milliseconds timeout)
{
    if (timeout.count() <= 0) {
        TCP_CLIENT_ERROR("Request timeout must be positive, failed");
        return false;
    }
    mRequestTimeout = timeout;
    return true;
}

namespace {
// Lives on Request's stack for one dispatch; fired tells Request that the loop stopped because the
// time-out ran out.
struct RequestTimer {
    event_base *base;
    bool fired;
};

// loopbreak ends the dispatch at once, without waiting for other active events.
void RequestTimeoutCb(int, short, void *arg)
{
    auto *timer = static_cast<RequestTimer *>(arg);
    timer->fired = true;
    event_base_loopbreak(timer->base);
}
}  // namespace

// Sends the request name, then ? and the body when the body is not empty, then a NUL as end mark;
// e.g. name /AuthAuthen with body a=1 goes out as /AuthAuthen?a=1 plus a NUL, 16 bytes. ReadCb
// collects the reply into mResponse while the loop runs here.
int TcpClient::Request(const std::shared_ptr<TcpClientRequest> &request, std::shared_ptr<TcpClientResponse> &out)
{
    // Read, not created: without an earlier Connect on this thread the context is null and the
    // request fails.
    TcpClientEventCallBackContext *context = g_tlContext;
    if (request == nullptr || mBufferEvent == nullptr || mEventBase == nullptr) {
        TCP_CLIENT_ERROR("tcp client request or mbuffer or eventBase is nullptr, failed");
        return -1;
    }
    if (context == nullptr) {
        TCP_CLIENT_ERROR("TL context is empty.");
        return -1;
    }
    Bind(context);
    // A connection that came up and then reported end of file or an error cannot carry another
    // request; one that ended before ever connecting goes on.
    if (context->IsEnded() && context->GetConnectStatus()) {
        TCP_CLIENT_ERROR("No complete response from server, failed");
        return -1;
    }
    std::string text = request->Body().empty() ? request->Name() : request->Name() + "?" + request->Body();
    // Clearing the holder and the flag first keeps the tail of an earlier reply from counting for
    // this one.
    mResponse->Clear();
    context->SetComplete(false);
    // size() + 1 includes the NUL that c_str guarantees, which is the end mark the server splits
    // requests on.
    if (bufferevent_write(mBufferEvent, text.c_str(), text.size() + 1) != 0) {
        return -1;
    }
    RequestTimer timer{mEventBase, false};
    event *deadline = evtimer_new(mEventBase, RequestTimeoutCb, &timer);
    auto ms = mRequestTimeout.count();
    // Splits milliseconds into seconds and microseconds: 30000 ms gives 30 s and 0 us, 1500 ms
    // gives 1 s and 500000 us.
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (deadline == nullptr || evtimer_add(deadline, &limit) != 0) {
        TCP_CLIENT_ERROR("Arm request timer failed");
        if (deadline != nullptr) {
            event_free(deadline);
        }
        return -1;
    }
    {
        SigpipeGuard noSigpipe;  // a server that hung up must not end the process
        // Returns after ReadCb's loopexit or after EventCb's or the timer's loopbreak; the pending
        // timer keeps the loop from running out of events sooner.
        event_base_dispatch(mEventBase);
    }
    event_free(deadline);
    // A complete reply wins even if the timer also fired in the same pass.
    if (context->IsComplete()) {
        out = mResponse;
        return 0;
    }
    if (timer.fired) {
        TCP_CLIENT_ERROR("No complete response from server within " << ms << " ms, failed");
        Close();  // a late reply must not pass for the next request's
        return -1;
    }
    // Reached when EventCb ended the loop: the connect status tells a connection that never came
    // up from one that dropped before the reply was whole.
    for (int look = 0; look < CONNECT_LOOKS && !context->GetConnectStatus(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!context->GetConnectStatus()) {
        TCP_CLIENT_ERROR("Connected to server timeout, failed");
        return -1;
    }
    TCP_CLIENT_ERROR("No complete response from server, failed");
    return -1;
}

// Can be called repeatedly, since each resource is freed only when set and then nulled. The buffer
// event goes first, while the event base it belongs to still exists, and the base is freed only
// after its pending callbacks have run.
void TcpClient::Close()
{
    TcpClientEventCallBackContext *context = g_tlContext;
    if (mBufferEvent != nullptr) {
        bufferevent_free(mBufferEvent);  // closes the socket and frees the TLS connection object
        mBufferEvent = nullptr;
        // A loop broken off inside a callback can leave callbacks of the freed
        // connection pending, each holding it; run them so it is released.
        if (mEventBase != nullptr) {
            event_base_loop(mEventBase, EVLOOP_NONBLOCK);
        }
    }
    if (mSsl != nullptr) {
        SSL_free(mSsl);
        mSsl = nullptr;
    }
    if (mEventBase != nullptr) {
        // Only a context still bound to this base is cleared, so ReadCb and EventCb see null
        // instead of a freed base, while a binding made by another client on this thread is left
        // alone.
        if (context != nullptr && context->EventBase() == mEventBase) {
            context->EventBase(nullptr);
        }
        event_base_free(mEventBase);
        mEventBase = nullptr;
    }
    if (mSslCtx != nullptr) {
        SSL_CTX_free(mSslCtx);
        mSslCtx = nullptr;
    }
    if (context != nullptr && context->ActiveClient() == this) {
        context->ActiveClient(nullptr);
    }
}

// Default end rule: complete when the last byte read so far is NUL. E.g. ok followed by a NUL is
// complete, ok alone is not, and empty content never is.
bool TcpClient::IsResponseComplete(const std::string &content) const
{
    return !content.empty() && content.back() == '\0';
}

// Initializes OpenSSL and creates a client TLS context in mSslCtx (first argument false; the
// server passes true), logging which step failed.
bool TcpClient::InitSSLCtx()
{
    switch (common::InitOpenSsl()) {
        case common::OpenSslInitStep::SSL_LIBRARY:
            TCP_CLIENT_ERROR("Failed to initialize SSL library");
            return false;
        case common::OpenSslInitStep::ERROR_STRINGS:
            TCP_CLIENT_ERROR("Failed to load SSL error strings");
            return false;
        case common::OpenSslInitStep::ALGORITHMS:
            TCP_CLIENT_ERROR("Failed to load SSL algorithms");
            return false;
        case common::OpenSslInitStep::NONE:
            break;
    }
    switch (common::NewTlsContext(false, mSslCtx)) {
        case common::TlsSetupStep::NONE:
            return true;
        case common::TlsSetupStep::CONTEXT:
            TCP_CLIENT_ERROR("Failed to create ssl context for client");
            return false;
        // Every other failed step of the context set-up is reported as the cipher-suite step.
        default:
            TCP_CLIENT_ERROR("Failed to ciphersuites for client");
            return false;
    }
}

// Asks the callback, with kind tcpClient, for the CA path, and stores the CRL path and the verify
// function in members, where VerifyCertificateCbWrapper reads them during the handshake. Connect
// hands the SSL object made last to the buffer event.
bool TcpClient::LoadSSLCtx()
{
    std::string caPath;
    if (!mCaCallback("tcpClient", caPath, mCrlPath, mVerify)) {
        TCP_CLIENT_ERROR("Get caCertPath or crlPath failed");
        return false;
    }
    if (!common::ResolveTlsFilePath(caPath)) {
        TCP_CLIENT_ERROR("TCPClient get invalid CA cert path");
        return false;
    }
    // The caller's verify function replaces OpenSSL's chain check.
    if (common::LoadTlsCa(mSslCtx, caPath, false, VerifyCertificateCbWrapper, this) != common::TlsSetupStep::NONE) {
        TCP_CLIENT_ERROR("Load verify location failed " << caPath);
        return false;
    }
    mSsl = SSL_new(mSslCtx);
    if (mSsl == nullptr) {
        TCP_CLIENT_ERROR("New ssl failed");
        return false;
    }
    return true;
}

// Clears OpenSSL's error queue first, so errors read after a failure come from this attempt; the
// && skips loading when initialization fails.
bool TcpClient::BuildSSLCtx()
{
    ERR_clear_error();
    return InitSSLCtx() && LoadSSLCtx();
}

// Bridges OpenSSL's certificate check to the caller's verify function, with this client as arg.
// Any result of 0 or more becomes 1 (accepted) and anything else -1; e.g. 0 gives 1 and -2 gives
// -1. A missing verify function refuses, and an exception becomes a refusal instead of passing
// through OpenSSL's C frames.
int TcpClient::VerifyCertificateCbWrapper(X509_STORE_CTX *storeContext, void *arg)
{
    auto *client = static_cast<TcpClient *>(arg);
    if (client == nullptr) {
        TCP_CLIENT_ERROR("Invalid input argument: arg==nullptr, failed");
        return -1;
    }
    if (storeContext == nullptr) {
        TCP_CLIENT_ERROR("Invalid input argument: x509StoreCtrl==nullptr, failed");
        return -1;
    }
    int result = -1;
    try {
        result = client->mVerify ? client->mVerify(storeContext, client->mCrlPath.c_str()) : -1;
    } catch (...) {
        result = -1;
    }
    if (result >= 0) {
        return 1;
    }
    TCP_CLIENT_ERROR("CertVerify failed! TLSCertVerifyCallback ret : " << result << ". Please check CA.");
    return -1;
}

// Drains all bytes read so far into the bound response, then asks the active client whether the
// content is a whole reply, so a derived client's IsResponseComplete decides. Without an active
// client the default NUL rule applies. On a whole reply it marks the context complete and ends the
// loop with loopexit, which lets the current pass of callbacks finish.
void ReadCb(bufferevent *bev, void *arg)
{
    auto *context = static_cast<TcpClientEventCallBackContext *>(arg);
    if (context == nullptr) {
        TCP_CLIENT_ERROR("Process remote call failed, context == nullptr.");
        return;
    }
    if (context->Response() == nullptr) {
        TCP_CLIENT_ERROR("Process remote call failed, context->Response() == nullptr.");
        return;
    }
    if (context->EventBase() == nullptr) {
        TCP_CLIENT_ERROR("Process remote call failed, context->EventBase() == nullptr.");
        return;
    }
    evbuffer *input = bufferevent_get_input(bev);
    if (input == nullptr) {
        TCP_CLIENT_ERROR("Process remote call failed, evBuf == nullptr.");
        return;
    }
    // On allocation failure it returns before reading, so the bytes stay in the input buffer.
    std::unique_ptr<char[]> piece(new (std::nothrow) char[READ_PIECE]);
    if (piece == nullptr) {
        TCP_CLIENT_ERROR("Process remote call failed, there is no memory.");
        return;
    }
    int taken;
    while ((taken = evbuffer_remove(input, piece.get(), READ_PIECE)) > 0) {
        context->Response()->AppendContent(std::string(piece.get(), static_cast<size_t>(taken)));
    }
    // A reply may span several reads: the loop runs on until it is whole.
    const std::string &content = context->Response()->Content();
    TcpClient *client = context->ActiveClient();
    bool complete =
        client != nullptr ? client->IsResponseComplete(content) : (!content.empty() && content.back() == '\0');
    if (complete) {
        context->SetComplete(true);
        event_base_loopexit(context->EventBase(), nullptr);
    }
}

// Nothing to do after a write; the callback only fills the set.
void WriteCb(bufferevent *, void *) {}

// Records the connection's progress for Request: CONNECTED sets the connect status, while end of
// file or an error marks the connection ended and stops the loop. Other events, such as time-outs,
// change nothing.
void EventCb(bufferevent *, short events, void *arg)
{
    auto *context = static_cast<TcpClientEventCallBackContext *>(arg);
    if (context == nullptr) {
        return;
    }
    if ((events & BEV_EVENT_CONNECTED) != 0) {
        context->SetConnectStatus(true);
    } else if ((events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0) {
        // Nothing is freed inside the running loop; Close does that.
        context->SetEnded(true);
        if (context->EventBase() != nullptr) {
            event_base_loopbreak(context->EventBase());
        }
    }
}

}  // namespace ryx::rpc
