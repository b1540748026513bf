/*
 * A secured server. Initialize builds the info repository from the security options, checks the
 * switches, sets up Kerberos authentication and whitelist authorization, and registers a service
 * on SECURED_AUTH_MSG_ID that runs the exchange. When authentication is on, it also installs an
 * admission check on that id. Start installs TLS callbacks that read certificate, key and CA paths
 * from the repository under mRepoMutex, then starts the base server. On each exchange request,
 * CheckAuthConfig first compares the client's switch; AuthAuthProcess then runs ServerAuth under
 * mAuthMutex, checks the proven principal against the whitelist, admits the connection and replies
 * with the encoded server token. Failures set the per-thread mLastErrorMessage and are audited.
 */
#include "comm/secured/ucx/secured_server.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "comm/secured/ucx/secured_audit.h"
#include "common/util/log_line.h"
#include "security/certificate/cert_verify.h"

namespace ryx::rpc {

// One per thread, so concurrent failures do not overwrite each other; callers read it on the
// thread that failed.
thread_local std::string SecuredServer::mLastErrorMessage;

namespace {
// Written into a credential's result fields for each step that passes.
constexpr const char *OK_TEXT = "ok";

// Wipes and frees a password buffer handed out by GetPrivateKey.
void ErasePassword(void *buffer, int length)
{
    CryptorEraseSensitiveDataSafely(buffer, length);
    free(buffer);
}
}  // namespace

// Overwrites the buffer SENSITIVE_OVERWRITE_TIMES times; the result is discarded.
void CryptorEraseSensitiveDataSafely(void *buffer, int length)
{
    (void)ryx::security::Cryptor::EraseSensitiveDataSafely(static_cast<char *>(buffer), SENSITIVE_OVERWRITE_TIMES,
                                                           length);
}

SecuredServer::~SecuredServer()
{
    // Handlers still running use the repository and the authenticators.
    Quiesce();
    // Released in this order after Quiesce: repository, then authorization, then authentication.
    mRepo.reset();
    mAuthorization.reset();
    mAuthentication.reset();
}

// The order is repository, switch check, authentication, authorization, service, admission check;
// each failure returns false at once and leaves what was built so far for the destructor.
bool SecuredServer::Initialize(const std::map<std::string, std::string> &options)
{
    mRepo.reset(new (std::nothrow) SecuredInfoRepo(false));
    if (!mRepo) {
        mLastErrorMessage = "Create info repository for secure server failed.";
        RYX_LOG_ERROR(mLastErrorMessage);
        SecuredAudit("SecuredServer getSecuredInfoRepo", "false, Failed to getSecuredInfoRepo");
        return false;
    }
    if (!mRepo->Initialize(mTlsSwitch, mAuthenticationEnabled, mAuthorizationEnabled, options)) {
        mLastErrorMessage = "Server initialize info repository failed for " + SecuredInfoRepo::mLastErrorMessage;
        RYX_LOG_ERROR(mLastErrorMessage);
        SecuredAudit("SecuredServer initSecuredInfoRepo", "false");
        return false;
    }
    // Authorization names the principal authentication proved; without it a
    // whitelist would admit anyone.
    if (mAuthorizationEnabled && !mAuthenticationEnabled) {
        mLastErrorMessage = "Server initialize authorization failed for authentication is switched off.";
        RYX_LOG_ERROR(mLastErrorMessage);
        SecuredAudit("SecuredServer InitAuthorization", "false");
        return false;
    }
    // InitAuthentication has already set mLastErrorMessage, so this only prefixes it; this path
    // does not log.
    if (mAuthenticationEnabled && !InitAuthentication()) {
        mLastErrorMessage = "Server initialize authentication failed for " + mLastErrorMessage;
        SecuredAudit("SecuredServer InitAuthentication", "false");
        return false;
    }
    if (mAuthorizationEnabled && !InitAuthorization()) {
        mLastErrorMessage = "Server initialize authorization failed for " + mLastErrorMessage;
        RYX_LOG_ERROR(mLastErrorMessage);
        SecuredAudit("SecuredServer InitAuthorization", "false");
        return false;
    }
    std::shared_ptr<SecuredService> service;
    // make_shared can throw bad_alloc; it is caught and treated like a failed AddService.
    try {
        service = std::make_shared<SecuredService>(
            [this](const std::shared_ptr<ServerContext> &ctx, const std::shared_ptr<Message> &request) {
                HandleAuthAuth(ctx, request);
            });
    } catch (...) {
        service.reset();
    }
    if (!service || !AddService(service)) {
        SecuredAudit("SecuredServer Initialize", "false, Add service failed");
        return false;
    }
    if (mAuthenticationEnabled) {
        // Registered only when authentication is on; RefuseUnauthenticated only logs and audits
        // the id it is given.
        SetAdmissionCheck(SECURED_AUTH_MSG_ID, [this](uint16_t msgId) { RefuseUnauthenticated(msgId); });
    }
    SecuredAudit("SecuredServer Initialize", "success");
    return true;
}

void SecuredServer::RefuseUnauthenticated(uint16_t msgId)
{
    RYX_LOG_ERROR("Refuse request of service " << msgId << " on a connection that has not passed authentication.");
    SecuredAudit("SecuredServer CheckConnectionAuth", "false, connection not authenticated");
}

bool SecuredServer::InitAuthentication()
{
    // The type named by the repository picks the authenticator; an unknown type yields null and
    // fails here.
    std::string type = mRepo->GetAuthType();
    mAuthentication = ryx::security::ServerAuthentication::GetAuthentication(type);
    if (!mAuthentication) {
        mLastErrorMessage = "Server get authentication type " + type + " failed.";
        SecuredAudit("SecuredServer GetAuthenticationHandle", "false");
        return false;
    }
    void *keytab = nullptr;
    unsigned length = 0;
    if (!mRepo->GetKerberosKeytab(keytab, length, false)) {
        mLastErrorMessage = SecuredInfoRepo::mLastErrorMessage;
        SecuredAudit("SecuredServer GetKerberosKeytab ", "false");
        return false;
    }
    auto result = mAuthentication->ServerInit(mRepo->GetServerPrincipal().c_str(), keytab, length);
    // The keytab is wiped and freed before the result is checked, so both the failure and success
    // paths erase it.
    CryptorEraseSensitiveDataSafely(keytab, static_cast<int>(length));
    free(keytab);
    if (!result.Ok()) {
        mLastErrorMessage = "Server init authentication failed. Error info: " + result.message;
        SecuredAudit("SecuredServer InitAuthentication ", "false");
        return false;
    }
    SecuredAudit("SecuredServer InitAuthentication", "success");
    return true;
}

bool SecuredServer::InitAuthorization()
{
    mAuthorization = ryx::security::Authorization::GetAuthorization(mRepo->GetAuthorType());
    if (!mAuthorization) {
        mLastErrorMessage = "Server get authorization failed.";
        SecuredAudit("SecuredServer GetAuthorizationHandle", "false");
        return false;
    }
    std::string whitelist;
    unsigned length = 0;
    if (!mRepo->GetWhitelist(whitelist, length, false)) {
        mLastErrorMessage = SecuredInfoRepo::mLastErrorMessage;
        SecuredAudit("SecuredServer GetWhitelist", "false");
        return false;
    }
    auto result = mAuthorization->ServerInit(whitelist);
    // The whitelist copy is wiped whether ServerInit passed or failed; an empty one has nothing to
    // wipe.
    if (!whitelist.empty()) {
        CryptorEraseSensitiveDataSafely(whitelist.data(), static_cast<int>(whitelist.size()));
    }
    if (!result.Ok()) {
        mLastErrorMessage = "Server init authorization failed. Error info: " + result.message;
        SecuredAudit("SecuredServer InitAuthorization", "false, ServerInit failed");
        return false;
    }
    SecuredAudit("SecuredServer InitAuthorization", "success");
    return true;
}

bool SecuredServer::Start()
{
    // Without TLS no callbacks are installed and the base server starts directly.
    if (mTlsSwitch) {
        TlsKeyCallback key = [this](const std::string &name, std::string &path, void *&password, int &length,
                                    std::function<void(void *, int)> &erase) {
            return GetPrivateKey(name, path, password, length, erase);
        };
        TlsCertCallback cert = [this](const std::string &name, std::string &path) {
            return GetCertification(name, path);
        };
        if (!SetTLSCallback(key, cert, nullptr)) {
            RYX_LOG_ERROR("SetTLSCallback Err.");
            return false;
        }
        // The client check is set up before Server::Start so it applies from the first connection.
        if (!SetClientCertificateCheck()) {
            return false;
        }
    }
    if (!Server::Start()) {
        mLastErrorMessage = "Failed to start server";
        RYX_LOG_ERROR(mLastErrorMessage);
        SecuredAudit("SecuredServer Start", "false");
        return false;
    }
    SecuredAudit("SecuredServer Start", "success");
    return true;
}

bool SecuredServer::SetClientCertificateCheck()
{
    std::string caPath;
    unsigned length = 0;
    {
        std::lock_guard<std::mutex> lock(mRepoMutex);
        mRepo->GetTLSCaCertPath(caPath, length);
    }
    // With no CA path configured, clients are not checked and Start goes on.
    if (caPath.empty()) {
        return true;
    }
    // Clients need not present a certificate; one that is presented must
    // come from the cluster's CA.
    TlsCaCallback ca = [this](const std::string &, std::string &path, std::string &crlPath,
                              std::function<int(void *, const char *)> &verify) {
        verify = VerifyCertificate1;
        unsigned len = 0;
        // The same mutex guards every repository read in this class, including the key and
        // certificate callbacks.
        std::lock_guard<std::mutex> lock(mRepoMutex);
        mRepo->GetTLSCaCertPath(path, len);
        mRepo->GetTLSCrlPath(crlPath, len);
        return true;
    };
    if (!SetTLSClientCheck(ca)) {
        RYX_LOG_ERROR("SetTLSClientCheck Err.");
        return false;
    }
    return true;
}

bool SecuredServer::GetCertification(const std::string &name, std::string &certPath)
{
    unsigned length = 0;
    {
        std::lock_guard<std::mutex> lock(mRepoMutex);
        mRepo->GetTLSCertPath(certPath, length);
    }
    SecuredAudit("SecuredServer GetCertification", "success");
    return true;
}

bool SecuredServer::GetPrivateKey(const std::string &name, std::string &keyPath, void *&password, int &passwordLength,
                                  std::function<void(void *, int)> &erase)
{
    // Each connection gets a buffer of its own, so one connection's erase
    // never wipes a password another is still loading.
    void *secret = nullptr;
    int secretLength = 0;
    {
        std::lock_guard<std::mutex> lock(mRepoMutex);
        unsigned keyPathLength = 0;
        // The repository is read under mRepoMutex, so the copy and the wipe below happen before
        // any other callback can read it.
        if (!mRepo->GetTLSKey(keyPath, keyPathLength, secret, secretLength)) {
            return false;
        }
        if (!mRepo->IsKeyEncrypted()) {
            // For an unencrypted key, the secret is copied into a NUL-terminated buffer of its
            // own: with secretLength 8, 9 bytes are allocated and byte 8 is '\0'. The repository's
            // copy is wiped even when malloc fails.
            void *copy = malloc(static_cast<size_t>(secretLength) + 1);
            if (copy != nullptr) {
                memcpy(copy, secret, static_cast<size_t>(secretLength));
                static_cast<char *>(copy)[secretLength] = '\0';
            }
            mRepo->WipeKeyPassword();
            if (copy == nullptr) {
                return false;
            }
            secret = copy;
        }
    }
    password = secret;
    passwordLength = secretLength;
    // ErasePassword wipes passwordLength bytes and frees the buffer when TLS is done with it.
    erase = ErasePassword;
    SecuredAudit("SecuredServer GetPrivateKey", "success");
    return true;
}

void SecuredServer::ReplyText(const std::shared_ptr<ServerContext> &ctx, Message *reply, const std::string &text)
{
    // The reply always carries exactly one buffer holding the text; if that buffer cannot be
    // allocated, nothing is sent and the client gets no reply.
    reply->Bl().clear();
    Buffer buffer;
    if (!buffer.Dup(text.data(), text.size())) {
        RYX_LOG_ERROR("Failed to allocate the authentication reply.");
        return;
    }
    reply->Bl().push_back(std::move(buffer));
    Server::Reply(ctx, reply, nullptr);
}

// The credential is taken by value, so serializing it never touches the caller's copy.
void SecuredServer::Reply(const std::shared_ptr<ServerContext> &ctx, Message *reply, TransferableCredential credential)
{
    credential.Serialize();
    ReplyText(ctx, reply, credential.mSerializedData);
}

void SecuredServer::HandleAuthAuth(const std::shared_ptr<ServerContext> &ctx, const std::shared_ptr<Message> &request)
{
    Message reply(SECURED_AUTH_MSG_ID);
    // When CheckAuthConfig returns false it has already replied, or tried to, so nothing more is
    // sent.
    if (!CheckAuthConfig(ctx, request, &reply)) {
        return;
    }
    if (mAuthenticationEnabled) {
        AuthAuthProcess(ctx, request, &reply);
        return;
    }
    // Reached when the server's authentication is off but the client did not report it off; the
    // client gets a fixed text instead of a serialized credential.
    mLastErrorMessage = "Authentication switch is not on for server";
    RYX_LOG_WARN(mLastErrorMessage);
    ReplyText(ctx, &reply, "mAuthenticationEnabled is false, function do not work");
    SecuredAudit("SecuredServer HandleClientAuthAuthor", "false, Config between client and server not sync");
}

namespace {
// Reads the request's record; false when a buffer is there but holds none.
bool ReadRequest(const std::shared_ptr<Message> &request, TransferableCredential &credential)
{
    // A missing request, an empty buffer list or a null first buffer leaves a default credential
    // and counts as success; only the first buffer is read.
    if (!request || request->Bl().empty() || request->Bl()[0].Addr() == nullptr) {
        return true;
    }
    const Buffer &buffer = request->Bl()[0];
    return credential.Deserialize(std::string(static_cast<const char *>(buffer.Addr()), buffer.Len()));
}
constexpr const char *INVALID_REQUEST_TEXT = "Server failed to deserialize request message whose format is invalid.";
}  // namespace

bool SecuredServer::CheckAuthConfig(const std::shared_ptr<ServerContext> &ctx, const std::shared_ptr<Message> &request,
                                    Message *reply)
{
    TransferableCredential credential;
    if (!ReadRequest(request, credential)) {
        ReplyText(ctx, reply, INVALID_REQUEST_TEXT);
        return false;
    }
    // Only the exact text "false" means the client has authentication off; any other value goes on
    // to the exchange.
    if (credential.mAuthenticationResult != "false") {
        return true;
    }
    if (mAuthenticationEnabled) {
        mLastErrorMessage = "Client authentication configure is closed while server is opened";
        ReplyText(ctx, reply, mLastErrorMessage);
        SecuredAudit("SecuredServer AuthenticationConfCheck",
                     "false, Client Authentication is closed while server is opened");
        return false;
    }
    // Both sides have it off: the reply is "ok" for both results, and false tells HandleAuthAuth
    // that the request is already answered.
    credential.mAuthenticationResult = OK_TEXT;
    credential.mAuthorizationResult = OK_TEXT;
    Reply(ctx, reply, credential);
    return false;
}

void SecuredServer::AuthAuthProcess(const std::shared_ptr<ServerContext> &ctx, const std::shared_ptr<Message> &request,
                                    Message *reply)
{
    TransferableCredential credential;
    if (!ReadRequest(request, credential)) {
        ReplyText(ctx, reply, INVALID_REQUEST_TEXT);
        return;
    }
    // The client's token arrives base64-encoded inside the record and is decoded before
    // ServerAuth.
    std::string token = credential.Base64Decode(reinterpret_cast<const unsigned char *>(credential.mClientToken.data()),
                                                static_cast<unsigned>(credential.mClientToken.size()));
    std::string serverToken;
    std::string principal;
    ryx::security::AuthResult result;
    {
        // One authenticator serves every connection, so ServerAuth and reading the principal it
        // proved are done together under the lock.
        std::lock_guard<std::mutex> lock(mAuthMutex);
        const void *out = nullptr;
        uint32_t outLength = 0;
        result = mAuthentication->ServerAuth(0, token.data(), static_cast<uint32_t>(token.size()), &out, &outLength);
        if (result.Ok()) {
            if (out != nullptr && outLength > 0) {
                serverToken.assign(static_cast<const char *>(out), outLength);
            }
            principal = ryx::security::AuthenticatedClientPrincipal(*mAuthentication);
        }
    }
    // On failure only mAuthenticationResult changes; the other fields are sent back as received.
    if (!result.Ok()) {
        mLastErrorMessage = "Server authenticate client failed. Error info: " + result.message;
        RYX_LOG_ERROR(mLastErrorMessage);
        credential.mAuthenticationResult = "Authentication Failed";
        Reply(ctx, reply, credential);
        return;
    }
    // The whitelist holds principals as authentication reports them, never
    // what the client claims.
    const std::string module = "comm_ucx_server, clientPrinc:" + principal;
    credential.mAuthenticationResult = OK_TEXT;
    SecuredAudit(module, "SecuredServer doClientAuthentication", "success");
    if (mAuthorizationEnabled && !mAuthorization->ServerSearch(0, principal, "", "").Ok()) {
        mLastErrorMessage = "Server authorization failed for client " + principal + " is not on whitelist";
        RYX_LOG_ERROR(mLastErrorMessage);
        credential.mAuthorizationResult = "Authorization Failed.";
        Reply(ctx, reply, credential);
        return;
    }
    credential.mAuthorizationResult = OK_TEXT;
    SecuredAudit(module, "SecuredServer doClientAuthorization", "success");
    credential.mServerToken = credential.Base64Encode(reinterpret_cast<const unsigned char *>(serverToken.data()),
                                                      static_cast<unsigned>(serverToken.size()));
    // The connection is admitted only after both checks pass, and before the reply leaves, so the
    // client's next request already finds it admitted.
    AdmitConnection(ctx.get());
    Reply(ctx, reply, credential);
    SecuredAudit(module, "SecuredServer doClientAuthAuthor", "success");
}

void SecuredService::Process(std::shared_ptr<ServerContext> ctx, Message *request)
{
    // Takes ownership of the request; it is deleted when the last shared_ptr copy, including any
    // the handler keeps, is gone.
    std::shared_ptr<Message> owned(request);
    mHandler(ctx, owned);
}

Message *SecuredService::NewRequest(std::vector<Buffer> &&bl)
{
    // Every request this service builds carries SECURED_AUTH_MSG_ID; nothrow new yields null when
    // allocation fails.
    return new (std::nothrow) Message(SECURED_AUTH_MSG_ID, std::move(bl));
}

}  // namespace ryx::rpc
