/*
 * Runs Kerberos client and server operations either in the calling process through PeerSide or in
 * a forked child through KerberosPeer. KerberosPeer's constructor opens a Unix stream socketpair
 * and forks. The child builds one PeerSide and loops: it reads a request frame, passes the op and
 * fields to Handle, and writes back the code plus three fields (message, token, principal) until a
 * read fails. Call writes one request and blocks for exactly one reply, so calls run strictly one
 * after another. Each frame is a head word, a field count, then each field behind a 32-bit length,
 * all in host byte order.
 */
#include "kerberos_peer.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "security/kerberos/client_authentication.h"
#include "security/kerberos/kerberos_context.h"
#include "security/kerberos/server_authentication.h"

namespace ryx::test {

namespace {

using ryx::security::AuthResult;
using ryx::security::ClientAuthentication;
using ryx::security::ServerAuthentication;

// Loops because write may accept fewer bytes than asked. A return of zero or below counts as
// failure, with no retry.
bool WriteAll(int fd, const void *data, size_t length)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A read returning 0 means the other end closed before length bytes arrived, so a peer that exits
// mid-frame makes the whole read fail.
bool ReadAll(int fd, void *data, size_t length)
{
    auto *p = static_cast<uint8_t *>(data);
    while (length > 0) {
        ssize_t n = read(fd, p, length);
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The integers are written raw in host byte order, which both ends of a socketpair share. The head
// carries the op on requests and the result code on replies.
bool WriteFields(int fd, uint32_t head, const std::vector<Bytes> &fields)
{
    uint32_t count = static_cast<uint32_t>(fields.size());
    if (!WriteAll(fd, &head, sizeof(head)) || !WriteAll(fd, &count, sizeof(count))) {
        return false;
    }
    for (const auto &field : fields) {
        uint32_t length = static_cast<uint32_t>(field.size());
        if (!WriteAll(fd, &length, sizeof(length)) || !WriteAll(fd, field.data(), field.size())) {
            return false;
        }
    }
    return true;
}

bool ReadFields(int fd, uint32_t &head, std::vector<Bytes> &fields)
{
    uint32_t count = 0;
    // More than 16 fields is refused. Requests carry at most three fields and replies exactly
    // three.
    if (!ReadAll(fd, &head, sizeof(head)) || !ReadAll(fd, &count, sizeof(count)) || count > 16) {
        return false;
    }
    // assign discards earlier contents, so a vector reused across the child's loop starts each
    // frame fresh.
    fields.assign(count, Bytes());
    for (auto &field : fields) {
        uint32_t length = 0;
        // Each field is capped at 1 << 24 = 16,777,216 bytes before resize, so a corrupt length
        // cannot ask for a huge allocation.
        if (!ReadAll(fd, &length, sizeof(length)) || length > (1u << 24)) {
            return false;
        }
        field.resize(length);
        if (!ReadAll(fd, field.data(), length)) {
            return false;
        }
    }
    return true;
}

// A missing index gives an empty string, so an absent request field reaches the library as "".
std::string Text(const std::vector<Bytes> &fields, size_t i)
{
    return i < fields.size() ? std::string(fields[i].begin(), fields[i].end()) : std::string();
}

// A missing index returns a function-local static empty vector, so callers get size 0 without a
// dangling reference.
const Bytes &Field(const std::vector<Bytes> &fields, size_t i)
{
    static const Bytes empty;
    return i < fields.size() ? fields[i] : empty;
}

// Only code and message are copied; the handlers that have a token or principal fill those
// themselves.
PeerReply FromResult(const AuthResult &result)
{
    PeerReply reply;
    reply.code = result.code;
    reply.message = result.message;
    return reply;
}

}  // namespace

Bytes ToBytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// The client and server objects persist across Handle calls, so one exchange can span several
// operations. zkHold marks that this side holds one Initialize of the Kerberos API, which the
// destructor balances with one Uninitialize.
struct PeerSide::State {
    std::shared_ptr<ClientAuthentication> client;
    std::shared_ptr<ServerAuthentication> server;
    std::unique_ptr<ryx::security::KerberosContext> zkContext;
    bool zkHold = false;
};

PeerSide::PeerSide() : mState(new State()) {}

// The cache is destroyed and the context released before Uninitialize, so the context is torn down
// while the API is still initialized.
PeerSide::~PeerSide()
{
    if (mState->zkContext) {
        mState->zkContext->KerberosDestroyCCache();
    }
    mState->zkContext.reset();
    if (mState->zkHold) {
        ryx::security::KerberosAuthenticationAPI::Uninitialize();
    }
    delete mState;
}

PeerReply PeerSide::Handle(uint32_t op, const std::vector<Bytes> &fields)
{
    switch (op) {
        case KerberosPeer::CLIENT_INIT: {
            // Every CLIENT_INIT replaces any earlier client object. The fields are 0 client
            // principal, 1 server principal and 2 keytab bytes.
            mState->client = ClientAuthentication::GetAuthentication("kerberos");
            const Bytes &keytab = Field(fields, 2);
            // The temporary strings from Text live until the end of this full expression, so their
            // c_str pointers stay valid for the whole ClientInit call.
            return FromResult(mState->client->ClientInit(Text(fields, 0).c_str(), Text(fields, 1).c_str(),
                                                         keytab.data(), static_cast<uint32_t>(keytab.size())));
        }
        case KerberosPeer::CLIENT_GET_CRED: {
            void *token = nullptr;
            uint32_t length = 0;
            PeerReply reply = FromResult(mState->client->ClientGetCred(0, &token, &length));
            // The token buffer is copied into the reply and then released with free, so the reply
            // owns its own bytes.
            if (token != nullptr) {
                reply.token.assign(static_cast<uint8_t *>(token), static_cast<uint8_t *>(token) + length);
                free(token);
            }
            return reply;
        }
        case KerberosPeer::CLIENT_AUTH_SERVER: {
            const Bytes &token = Field(fields, 0);
            return FromResult(mState->client->ClientAuthServer(0, token.data(), static_cast<uint32_t>(token.size())));
        }
        case KerberosPeer::CLIENT_DROP:
            mState->client.reset();
            // The initializer order is code, message, token, principal.
            return PeerReply{0, "dropped", {}, {}};
        case KerberosPeer::SERVER_INIT: {
            // The server object is created once and reused by later SERVER_INIT calls, unlike the
            // client.
            if (!mState->server) {
                mState->server = ServerAuthentication::GetAuthentication("kerberos");
            }
            const Bytes &keytab = Field(fields, 1);
            return FromResult(mState->server->ServerInit(Text(fields, 0).c_str(), keytab.data(),
                                                         static_cast<uint32_t>(keytab.size())));
        }
        case KerberosPeer::SERVER_AUTH: {
            const Bytes &token = Field(fields, 0);
            const void *replyToken = nullptr;
            uint32_t replyLength = 0;
            PeerReply reply = FromResult(mState->server->ServerAuth(
                0, token.data(), static_cast<uint32_t>(token.size()), &replyToken, &replyLength));
            // The reply token is const and is only copied, never freed here.
            if (replyToken != nullptr) {
                reply.token.assign(static_cast<const uint8_t *>(replyToken),
                                   static_cast<const uint8_t *>(replyToken) + replyLength);
            }
            // The principal is read whether or not ServerAuth succeeded.
            reply.principal = ryx::security::AuthenticatedClientPrincipal(*mState->server);
            return reply;
        }
        case KerberosPeer::ZK_LOGIN: {
            // Initialize runs only on the first ZK_LOGIN. Later logins reuse the same hold, so the
            // destructor's single Uninitialize stays balanced.
            if (!mState->zkHold) {
                std::string text;
                if (ryx::security::KerberosAuthenticationAPI::Initialize(text) != 0) {
                    // On failure zkHold stays false and the reply carries code -1 with the text
                    // Initialize wrote.
                    return PeerReply{-1, text, {}, {}};
                }
                mState->zkHold = true;
            }
            // The cache of an earlier login is destroyed before its context is replaced.
            if (mState->zkContext) {
                mState->zkContext->KerberosDestroyCCache();
            }
            mState->zkContext = std::make_unique<ryx::security::KerberosContext>();
            const Bytes &keytab = Field(fields, 1);
            // The fields are 0 principal and 1 keytab. The keytab and cache always use these fixed
            // in-memory names.
            return FromResult(mState->zkContext->KerberosInitCCache(
                ryx::security::KeytabValue{keytab.data(), static_cast<uint32_t>(keytab.size())},
                Text(fields, 0).c_str(), "MEMORY:RYXZkKTName", "MEMORY:RYXZkCCName"));
        }
        default:
            // -1000 is also PeerReply's default code.
            return PeerReply{-1000, "unknown operation", {}, {}};
    }
}

KerberosPeer::KerberosPeer()
{
    int fds[2];
    // On failure mPid and mFd stay -1, so Running reports false and Call returns its failure
    // reply.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return;
    }
    mPid = fork();
    if (mPid == 0) {
        close(fds[0]);
        int status = 0;
        {
            // The scope ends before _exit, so PeerSide's destructor still destroys the cache and
            // uninitializes the API.
            PeerSide side;
            uint32_t op = 0;
            std::vector<Bytes> fields;
            // The loop ends normally when the parent closes its end and the read sees end-of-file.
            // The child then exits with status 0.
            while (ReadFields(fds[1], op, fields)) {
                PeerReply reply = side.Handle(op, fields);
                // The code crosses as uint32 and Call casts it back to int32, so negative codes
                // such as -1000 survive the round trip.
                if (!WriteFields(fds[1], static_cast<uint32_t>(reply.code),
                                 {ToBytes(reply.message), reply.token, ToBytes(reply.principal)})) {
                    status = 1;
                    break;
                }
            }
        }
        // No atexit handlers or test framework teardown in the peer.
        _exit(status);
    }
    // The parent closes the child's end whether or not fork succeeded.
    close(fds[1]);
    if (mPid < 0) {
        close(fds[0]);
        return;
    }
    mFd = fds[0];
}

KerberosPeer::~KerberosPeer()
{
    // Closing the socket first gives the child end-of-file and ends its loop. Waiting before
    // closing would block forever.
    if (mFd >= 0) {
        close(mFd);
    }
    if (mPid > 0) {
        int status = 0;
        waitpid(mPid, &status, 0);
    }
}

PeerReply KerberosPeer::Call(Op op, const std::vector<Bytes> &fields)
{
    PeerReply reply;
    uint32_t code = 0;
    std::vector<Bytes> out;
    // No peer, a failed write or read, or a reply without exactly three fields leaves the default
    // code -1000 with this message.
    if (mFd < 0 || !WriteFields(mFd, op, fields) || !ReadFields(mFd, code, out) || out.size() != 3) {
        reply.message = "peer process failed";
        return reply;
    }
    reply.code = static_cast<int32_t>(code);
    reply.message = Text(out, 0);
    reply.token = out[1];
    reply.principal = Text(out, 2);
    return reply;
}

}  // namespace ryx::test
