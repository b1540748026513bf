/*
 * Runs the TLS side channel over which a server hands secrets to its clients. SSLServer reads a
 * header from each accepted socket and moves the socket into an SSLConnection. It then completes
 * the handshake with certificates supplied by callbacks, sends the serialized secrets, stamps
 * their activation times, passes the connection to the handler, and tracks it with a timer that
 * resends secrets at each time-out. SSLClient connects, shakes hands, reads the first secrets
 * synchronously, and later watches its socket so that SSLClientRecvHandler reads each pushed
 * update. TLS steps on event threads end by releasing OpenSSL's per-thread state.
 */
#include "comm/fabrpc_lib/security_layer/oob_ssl.h"

#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "comm/fabrpc_lib/buffer.h"
#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "common/util/log_line.h"
#include "common/util/tls_setup.h"
#include "ylog.h"

namespace ryx::rpc {

namespace {
// Secrets of up to 128 serialized bytes stay on the stack; longer ones use a Buffer.
constexpr size_t SECRET_STACK_LEN = 128;
constexpr uint64_t MS_PER_S = 1000;

// Event threads can outlive OpenSSL's clean-up at exit, which then cannot
// free their per-thread state: drop it after each rare TLS step on them.
void ReleaseThreadState()
{
    OPENSSL_thread_stop();
}

// The peer ended the connection: its close notice, or the end of the stream
// of a peer that ended without one (a process's exit).
bool PeerClosed(int sslError)
{
    // The peer's TLS close notice.
    if (sslError == SSL_ERROR_ZERO_RETURN) {
        return true;
    }
    unsigned long queued = ERR_peek_error();
    // An I/O error with an empty error queue and errno still 0, which Recv sets before each read,
    // means the socket reached end of stream.
    if (sslError == SSL_ERROR_SYSCALL && queued == 0 && errno == 0) {
        return true;
    }
    // OpenSSL reports an end of stream that arrives without a close notice as this reason code.
    return sslError == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Wipes what the key callback handed out on every way out.
class PasswordGuard {
public:
    // Binds to the caller's variables by reference, so it wipes whatever the key callback wrote
    // there, even when the callback then reports failure.
    PasswordGuard(void *&password, int &length, std::function<void(void *, int)> &erase)
        : mPassword(password), mLength(length), mErase(erase)
    {}
    ~PasswordGuard() { common::WipeKeyPassword(mPassword, mLength, mErase); }

private:
    void *&mPassword;
    int &mLength;
    std::function<void(void *, int)> &mErase;
};
}  // namespace

SSLConnection::SSLConnection(std::string ip, uint16_t port, int fd) : OOBConnection(std::move(ip), port), mFd(fd)
{
    RYX_LOG_DEBUG("SSLConnection is created! ptr:" << static_cast<const void *>(this));
}

// The TLS session is freed first, since SSL_shutdown writes its close notice on mFd; then the
// context, then the socket.
SSLConnection::~SSLConnection()
{
    RYX_LOG_DEBUG("SSLConnection is destroyed! ptr:" << static_cast<const void *>(this));
    if (mSsl != nullptr) {
        SSL_shutdown(mSsl);
        SSL_free(mSsl);
        mSsl = nullptr;
    }
    if (mSslCtx != nullptr) {
        SSL_CTX_free(mSslCtx);
        mSslCtx = nullptr;
    }
    if (mFd != -1) {
        close(mFd);
        mFd = -1;
    }
    // The last owner may be any thread, a UCX worker's included.
    ReleaseThreadState();
}

void SSLConnection::Audit(const std::string &operation) const
{
    std::string peer = "Peer: " + mIp + ":" + std::to_string(mPort);
    YLOG_AuditLogMessageF(peer.c_str(), "TLS", operation.c_str(), "failed");
    RYX_LOG_ERROR(peer << " TLS " << operation << " failed");
}

int64_t SSLConnection::Send(const void *data, size_t len)
{
    // Returns len only when every byte went out, and 0 both for bad arguments and for a failed
    // write.
    if (data == nullptr || len == 0 || mSsl == nullptr || len > static_cast<size_t>(INT32_MAX)) {
        RYX_LOG_WARN("SSL send params invalid");
        return 0;
    }
    int total = static_cast<int>(len);
    int done = 0;
    // SSL_write may take fewer bytes than asked, so this loops; a non-positive result ends the
    // loop with 0, even after partial progress.
    while (done < total) {
        int ret = SSL_write(mSsl, static_cast<const char *>(data) + done, total - done);
        if (ret <= 0) {
            RYX_LOG_ERROR("SSL_write failed! ret :" << ret << " Write Len: " << (total - done));
            return 0;
        }
        done += ret;
    }
    return total;
}

// Returns len when the buffer is full, 0 for bad arguments or for a peer close before any byte,
// and -1 for any other failure.
int64_t SSLConnection::Recv(void *buf, size_t len)
{
    if (buf == nullptr || len == 0 || mSsl == nullptr || len > static_cast<size_t>(INT32_MAX)) {
        RYX_LOG_WARN("SSL rend params invalid");
        return 0;
    }
    int total = static_cast<int>(len);
    int done = 0;
    while (done < total) {
        errno = 0;  // an end of stream leaves it 0
        int ret = SSL_read(mSsl, static_cast<char *>(buf) + done, total - done);
        if (ret <= 0) {
            // A close counts as clean only before the first byte; in the middle of a message it is
            // an error.
            if (done == 0 && PeerClosed(SSL_get_error(mSsl, ret))) {
                // Clears the error queue so this close is not blamed on a later TLS call on the
                // thread.
                ERR_clear_error();
                RYX_LOG_INFO("SSL connection [" << mIp << ":" << mPort << "] closed by the peer.");
                return 0;
            }
            RYX_LOG_ERROR("SSL_read failed! ret:" << ret << " read len:" << (total - done) << ". [" << mIp << ":"
                                                  << mPort << "] maybe closed.");
            return -1;
        }
        done += ret;
    }
    return total;
}

// Order: global OpenSSL init, then the role checks (a server needs certificate and key callbacks,
// a client the CA one), then the context, then CommLoad's loading and blocking handshake on mFd.
bool SSLConnection::InitSSL(bool server)
{
    switch (common::InitOpenSsl()) {
        case common::OpenSslInitStep::SSL_LIBRARY:
            RYX_LOG_ERROR("Initialize SSL library failed!");
            return false;
        case common::OpenSslInitStep::ERROR_STRINGS:
            RYX_LOG_ERROR("SSL_load_error_strings() failed!");
            return false;
        case common::OpenSslInitStep::ALGORITHMS:
            RYX_LOG_ERROR("OpenSSL_add_all_algorithms() failed!");
            return false;
        case common::OpenSslInitStep::NONE:
            break;
    }
    if (server && (!mCertCallback || !mKeyCallback)) {
        RYX_LOG_ERROR("Please set Certification and privatekey callback!");
        return false;
    }
    if (!server && !mCaCallback) {
        RYX_LOG_ERROR("Client CA callback is nullptr! Please set Client CA Callback");
        return false;
    }
    common::TlsSetupStep made = common::NewTlsContext(server, mSslCtx);
    if (made == common::TlsSetupStep::CONTEXT) {
        RYX_LOG_ERROR("SSL_CTX_new() failed");
        return false;
    }
    // Any failing step other than CONTEXT is reported as the ciphersuite setting.
    if (made != common::TlsSetupStep::NONE) {
        RYX_LOG_ERROR("Set ciphersuites failed");
        return false;
    }
    // No resumption: tickets would be the only bytes a client reads besides secrets.
    SSL_CTX_set_num_tickets(mSslCtx, 0);
    if (!CommLoad(server)) {
        RYX_LOG_ERROR((server ? "Server OOB ssl failed" : "Client OOB ssl failed"));
        return false;
    }
    // mSsl is set at this point, since CommLoad succeeded.
    if (server) {
        RYX_LOG_DEBUG("SSL Server accept one SSL client [" << SSL_get_cipher(mSsl) << "] [" << SSL_get_version(mSsl)
                                                           << "]");
    }
    return true;
}

bool SSLConnection::LoadCa(bool server)
{
    std::string caPath;
    // The callback also fills mCrlPath and mVerifyCallback, which CaCallbackWrapper uses during
    // the handshake.
    if (!mCaCallback("CA", caPath, mCrlPath, mVerifyCallback)) {
        RYX_LOG_ERROR("callback get callback failed.");
        return false;
    }
    if (!common::ResolveTlsFilePath(caPath)) {
        RYX_LOG_ERROR("get invalid CA path.");
        return false;
    }
    RYX_LOG_DEBUG("[Is server " << (server ? 1 : 0) << "] CA path :" << caPath);
    // A server that verifies clients also needs their certificate, unless
    // it only checks those presented.
    bool require = server && !mClientCertOptional;
    // this is handed to OpenSSL as the verification argument that CaCallbackWrapper casts back.
    if (common::LoadTlsCa(mSslCtx, caPath, require, CaCallbackWrapper, this) != common::TlsSetupStep::NONE) {
        Audit("load verify file : " + caPath);
        return false;
    }
    return true;
}

bool SSLConnection::LoadOwnCertificate(bool server)
{
    std::string certPath;
    if (!mCertCallback("cert", certPath)) {
        Audit("callback get CERT path");
        return false;
    }
    if (!common::ResolveTlsFilePath(certPath)) {
        RYX_LOG_ERROR("get invalid cert path");
        return false;
    }
    std::string keyPath;
    void *password = nullptr;
    int passwordLength = 0;
    std::function<void(void *, int)> erase;
    // The guard exists before fetched is tested, so a password is wiped on every later return.
    bool fetched = mKeyCallback("key", keyPath, password, passwordLength, erase);
    PasswordGuard guard(password, passwordLength, erase);
    if (!fetched) {
        Audit("callback get private-key path");
        return false;
    }
    if (!common::ResolveTlsFilePath(keyPath)) {
        Audit("get invalid keypath");
        return false;
    }
    RYX_LOG_DEBUG("[Is server " << (server ? 1 : 0) << "] CERT :" << certPath);
    RYX_LOG_DEBUG("[Is server " << (server ? 1 : 0) << "] KEY :" << keyPath);
    // Each failing step is audited with its file name; any other failing step is audited as a
    // private-key check.
    switch (common::LoadTlsCertificateAndKey(mSslCtx, certPath, keyPath, password, passwordLength)) {
        case common::TlsSetupStep::NONE:
            return true;
        case common::TlsSetupStep::CERTIFICATE:
            Audit("use certification file : " + certPath);
            return false;
        case common::TlsSetupStep::PRIVATE_KEY:
            Audit("use private-key file : " + keyPath);
            return false;
        default:
            Audit("check private-key : " + keyPath);
            return false;
    }
}

bool SSLConnection::CommLoad(bool server)
{
    // Loads only what has callbacks set; InitSSL already required the ones the role needs, so a
    // client loads its own certificate only when both callbacks are given.
    if (mCaCallback && !LoadCa(server)) {
        return false;
    }
    if (mCertCallback && mKeyCallback && !LoadOwnCertificate(server)) {
        return false;
    }
    mSsl = SSL_new(mSslCtx);
    if (mSsl == nullptr) {
        RYX_LOG_ERROR("SSL_new() failed");
        return false;
    }
    if (SSL_set_fd(mSsl, mFd) < 1) {
        RYX_LOG_ERROR("SSL_set_fd() failed");
        return false;
    }
    // Blocking handshake: accept on the server, connect on the client.
    int ret = server ? SSL_accept(mSsl) : SSL_connect(mSsl);
    if (ret < 1) {
        // Drops queued errors so they do not surface in a later TLS call on this thread.
        ERR_clear_error();
        Audit("accept() or connect()");
        return false;
    }
    return true;
}

// Maps the user's verify result onto OpenSSL's convention: any value of 0 or more gives 1 and a
// negative one gives -1; a null argument or a missing callback gives 0.
int SSLConnection::CaCallbackWrapper(X509_STORE_CTX *store, void *arg)
{
    if (store == nullptr || arg == nullptr) {
        return 0;
    }
    auto *conn = static_cast<SSLConnection *>(arg);
    if (!conn->mVerifyCallback) {
        RYX_LOG_ERROR("CertVerify Failed! TLSCertVerifyCallback is empty. Please check CA.");
        return 0;
    }
    int ret = conn->mVerifyCallback(store, conn->mCrlPath.c_str());
    if (ret >= 0) {
        return 1;
    }
    RYX_LOG_ERROR("CertVerify Failed! TLSCertVerifyCallback ret : " << ret << ". Please check CA.");
    return -1;
}

namespace {
// A 128-byte stack buffer or, for longer configured secrets, a heap one.
class SecretBuffer {
public:
    explicit SecretBuffer(uint64_t len)
    {
        // Up to 128 bytes use the zeroed stack array; above that a heap Buffer is used, and a
        // failed allocation leaves Data() null, which callers report as out of memory.
        if (len > SECRET_STACK_LEN && !mHeap.Alloc(len)) {
            mData = nullptr;
        } else if (len > SECRET_STACK_LEN) {
            mData = static_cast<unsigned char *>(mHeap.Addr());
        }
    }
    ~SecretBuffer() { OPENSSL_cleanse(mData != nullptr ? mData : mStack, SECRET_STACK_LEN); }
    unsigned char *Data() { return mData; }

private:
    unsigned char mStack[SECRET_STACK_LEN] = {0};
    Buffer mHeap;
    unsigned char *mData = mStack;
};
}  // namespace

bool SSLConnection::SendSecret()
{
    // The length is read before Update, and the updated data is then serialized into a buffer of
    // that length.
    uint64_t len = mSecretData.GetSerilizeLen();
    mSecretData.Update();
    SecretBuffer buffer(len);
    if (buffer.Data() == nullptr) {
        RYX_LOG_ERROR("SSL send secret alloc memory failed!");
        return false;
    }
    if (!mSecretData.Serialize(buffer.Data())) {
        RYX_LOG_ERROR("Secret Serialize failed!");
        return false;
    }
    RYX_LOG_DEBUG("Server update the secrets Len: " << len);
    // Send returns 0 on any failure, so only a full write of len counts as success.
    return Send(buffer.Data(), len) == static_cast<int64_t>(len);
}

bool SSLConnection::RecvSecret()
{
    uint64_t len = mSecretData.GetSerilizeLen();
    SecretBuffer buffer(len);
    if (buffer.Data() == nullptr) {
        RYX_LOG_ERROR("SSL recv secret alloc memory failed!");
        return false;
    }
    // A positive result is always the full len; 0 is a clean close that Recv has already logged,
    // so only -1 is logged here.
    int64_t got = Recv(buffer.Data(), len);
    if (got <= 0) {
        if (got < 0) {
            RYX_LOG_ERROR("SSL_recv failed!");
        }
        return false;
    }
    if (!mSecretData.Deserialize(buffer.Data())) {
        RYX_LOG_ERROR("SSL recv deserialize failed!");
        return false;
    }
    RYX_LOG_INFO("Client update the secrets.");
    return true;
}

// Serves both the client's first synchronous read in Connect and every later readable event on the
// watched socket; a failed read reports the link through LinkError.
bool SSLConnection::SSLClientRecvHandler(const std::shared_ptr<SSLConnection> &conn, const EventUserData *data)
{
    if (data == nullptr) {
        RYX_LOG_ERROR("Data is nullptr.");
        return false;
    }
    if (data->mFd < 0) {
        RYX_LOG_ERROR("Data fd not exist.");
        return false;
    }
    if (!conn) {
        return false;
    }
    bool ok = conn->RecvSecret();
    if (!ok) {
        conn->LinkError();
    }
    // Runs on success and on failure alike, since this may run on an event thread.
    ReleaseThreadState();
    return ok;
}

SSLServer::SSLServer(const NetStack::ServerConfig &config, Handler handler, EventManager *eventManager)
    : TCPServer(config.mIp, config.mPort, std::move(handler), eventManager),
      mKeyCallback(config.mKeyCallback),
      mCertCallback(config.mCertCallback),
      mCaCallback(config.mCaCallback),
      mClientCertOptional(config.mClientCertOptional)
{}

void SSLServer::SetUpConnection(std::shared_ptr<OOBConnection> plain, const std::string &peerIp, uint16_t peerPort,
                                int fd)
{
    uint16_t header = 0;
    // The header is read from the raw socket before any TLS byte and is kept on the new
    // connection.
    if (!ReadHeader(fd, peerIp, peerPort, header)) {
        return;
    }
    std::shared_ptr<SSLConnection> conn;
    try {
        conn = std::make_shared<SSLConnection>(peerIp, peerPort, fd);
    } catch (...) {
        conn = nullptr;
    }
    if (!conn) {
        RYX_LOG_ERROR("Make connection failed.");
        return;
    }
    // The socket now belongs to the TLS connection.
    static_cast<TCPConnection *>(plain.get())->mFd = -1;
    // plain no longer refers to the socket, so releasing it leaves fd to conn.
    plain.reset();
    // Copied before InitSSL, which refuses a server that has no certificate and key callbacks.
    conn->mCertCallback = mCertCallback;
    conn->mKeyCallback = mKeyCallback;
    conn->mCaCallback = mCaCallback;
    conn->mClientCertOptional = mClientCertOptional;
    conn->mHeader = header;
    // Until the handler runs, conn is the only owner, so returning here frees its TLS state and
    // closes fd.
    if (!conn->InitSSL(true)) {
        return;
    }
    if (!conn->SendSecret()) {
        RYX_LOG_ERROR("Send secret failed!");
        return;
    }
    uint64_t nowMs = SecretNowMs();
    uint64_t delay = conn->mSecretData.mActivateDelay;
    for (int32_t slot = 0; slot < conn->mSecretData.mSlotCount; ++slot) {
        // Each slot is stamped active from nowMs minus the delay, floored at 0: now 5000 ms with a
        // delay of 2000 gives 3000, and now 1000 gives 0.
        conn->mSecretData.mActivateTime[slot].store(nowMs < delay ? 0 : nowMs - delay);
    }
    // A missing handler counts as failure.
    if (!mHandler || !mHandler(conn)) {
        RYX_LOG_ERROR("Shakehands and exchange UCX address with " << peerIp << ":" << peerPort << " failed!");
        return;
    }
    // Besides the broken-link watch, a timer sends fresh secrets once per time-out.
    EventHandlers handlers;
    // The secret timeout is in seconds and the event timeout in milliseconds, so 30 becomes 30000.
    handlers.mTimeout = SecurityConfig::GetInstance().GetSecretTimeout() * MS_PER_S;
    // A weak pointer, so a pending timer does not keep the server's tables alive; UpdateSecret
    // returns false once they are gone.
    std::weak_ptr<Tables> tables = mTables;
    handlers.mTimeoutHandler = [tables](const EventUserData *data) { return UpdateSecret(tables, data); };
    Track(conn, fd, handlers);
}

// Looks the connection up by the event's fd under the tables' lock, then sends outside the lock,
// so a slow TLS write does not hold it.
bool SSLServer::UpdateSecret(const std::weak_ptr<Tables> &weakTables, const EventUserData *data)
{
    // fd 0 is refused along with negative values.
    if (data == nullptr || data->mFd <= 0) {
        RYX_LOG_ERROR("Invalid data.");
        return false;
    }
    auto tables = weakTables.lock();
    if (!tables) {
        return false;
    }
    std::shared_ptr<SSLConnection> conn;
    {
        std::lock_guard<std::mutex> guard(tables->mMutex);
        auto it = tables->mConnections.find(data->mFd);
        if (it == tables->mConnections.end()) {
            RYX_LOG_WARN("Server fd: " << data->mFd << " don't in map");
            return false;
        }
        // Empty when the tracked connection is not an SSLConnection.
        conn = std::dynamic_pointer_cast<SSLConnection>(it->second);
        if (!conn) {
            RYX_LOG_WARN("Server fd: " << data->mFd << " conn is nullptr");
            return false;
        }
    }
    bool sent = conn->SendSecret();
    ReleaseThreadState();
    return sent;
}

SSLClient::SSLClient(std::string ip, uint16_t port, EventManager *eventManager, const NetStack::ClientConfig &config)
    : TCPClient(std::move(ip), port, eventManager),
      mCaCallback(config.mCaCallback),
      mCertCallback(config.mCertCallback),
      mKeyCallback(config.mKeyCallback)
{}

// Returns null on any failure; the connection stays in mSslConnection so that DectecConnErr can
// watch it later.
std::shared_ptr<OOBConnection> SSLClient::Connect()
{
    int fd = -1;
    if (!SocketConnect(fd)) {
        return nullptr;
    }
    try {
        mSslConnection = std::make_shared<SSLConnection>(mIp, mPort, fd);
    } catch (...) {
        // Before the connection exists this closes fd; once it exists, the connection's destructor
        // does.
        close(fd);
        return nullptr;
    }
    mSslConnection->mCaCallback = mCaCallback;
    mSslConnection->mCertCallback = mCertCallback;
    mSslConnection->mKeyCallback = mKeyCallback;
    if (!mSslConnection->InitSSL(false)) {
        return nullptr;
    }
    EventUserData data;
    data.mFd = mSslConnection->mFd;
    // The first secrets are read synchronously, before the socket is watched.
    if (!SSLConnection::SSLClientRecvHandler(mSslConnection, &data)) {
        RYX_LOG_ERROR("Can't recv the secret!");
        return nullptr;
    }
    return mSslConnection;
}

bool SSLClient::DectecConnErr()
{
    std::shared_ptr<SSLConnection> conn = mSslConnection;
    // The lambda owns a shared copy of the connection; when there is no connection, fd -1 is
    // passed.
    return Watch(
        conn, conn ? conn->mFd : -1,
        [conn](const EventUserData *data) { return SSLConnection::SSLClientRecvHandler(conn, data); },
        "Add to event manager failed !");
}

}  // namespace ryx::rpc
