/*
 * Builds a TCP server on TcpServer that loads TLS, Kerberos and whitelist material from a
 * SecuredInfoRepo and serves the authentication exchange on "/AuthAuthen". Initialize creates the
 * repository, sets up the authentication and authorization objects the switches ask for, registers
 * HandleAuthAuthen as the "/AuthAuthen" service and, with authentication on, installs AdmitRequest
 * so other paths pass only on connections marked authenticated. Start then installs the TLS key,
 * certificate and optional client-CA callbacks, which read the same repository, before starting
 * the base server. HandleAuthAuthen clears the connection's mark, checks that both sides agree on
 * authentication, runs the server side of Kerberos, searches the whitelist for the principal
 * Kerberos reports and sets the mark only when every step succeeds.
 */
#include "comm/secured/tcp/secured_tcp_server.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "comm/secured/ucx/secured_audit.h"
#include "common/util/log_line.h"
#include "security/certificate/cert_verify.h"

namespace ryx::rpc {

// Each thread has its own copy, so an error left by Initialize on the owner's thread is not
// overwritten by callbacks running on the loop thread.
thread_local std::string SecuredTcpServer::mLastErrMsg;

namespace {
// Module name of every audit record here; the exchange appends the client's principal to it.
constexpr const char *MODULE = "comm_tcp_server";
constexpr const char *AUTH_PATH = "/AuthAuthen";
constexpr const char *OK_TEXT = "ok";
// The authentication result a client sends when its own authentication is off, and the answer to a
// mismatched configuration.
constexpr const char *FALSE_TEXT = "false";
constexpr const char *ERROR_TEXT = "error";

void Audit(const char *operation, const char *outcome)
{
    SecuredAudit(MODULE, operation, outcome);
}

// Takes a malloc buffer: overwrites length bytes only when length is positive, then frees it; a
// null buffer is ignored, so callers may pass one that was never filled.
void WipeAndFree(void *buffer, int length)
{
    if (buffer == nullptr) {
        return;
    }
    if (length > 0) {
        CryptorEraseSensitiveDataSafelyTcp(buffer, length);
    }
    free(buffer);
}
}  // namespace

// Adapts Cryptor::EraseSensitiveDataSafely, with SENSITIVE_OVERWRITE_TIMES passes, to the
// void(void *, int) shape the TLS key callback's eraser needs.
void CryptorEraseSensitiveDataSafelyTcp(void *buffer, int length)
{
    (void)ryx::security::Cryptor::EraseSensitiveDataSafely(static_cast<char *>(buffer), SENSITIVE_OVERWRITE_TIMES,
                                                           length);
}

SecuredTcpServer::SecuredTcpServer(const std::string &serviceName, const std::string &ip, uint16_t port, bool tls,
                                   bool authentication, bool authorization)
    : TcpServer(serviceName, ip, port),
      mTlsSwitch(tls),
      mAuthenticationSwitch(authentication),
      mAuthorizationSwitch(authorization)
{}

SecuredTcpServer::~SecuredTcpServer()
{
    // The loop thread's callbacks use everything released below.
    Stop();
    mRepo.reset();
    mAuthorization.reset();
    mServerAuthentication.reset();
    // Runs last, after Stop, so no TLS key load can still be reading the password buffer when it
    // is wiped and freed.
    ReleaseKeyPassword();
}

bool SecuredTcpServer::Initialize(const std::map<std::string, const std::string> &options)
{
    // nothrow new turns an allocation failure into a false return; calling Initialize again
    // replaces the previous repository.
    mRepo.reset(new (std::nothrow) SecuredInfoRepo(false));
    if (!mRepo) {
        mLastErrMsg = "Failed to new secure info repository for server";
        RYX_LOG_ERROR(mLastErrMsg);
        Audit("SecuredTcpServer Initialize", "false, Failed to new SecuredInfoRepo for server");
        return false;
    }
    // The repository takes values that are not const, so the options are copied into a map of that
    // type.
    std::map<std::string, std::string> repoOptions(options.begin(), options.end());
    if (!mRepo->Initialize(mTlsSwitch, mAuthenticationSwitch, mAuthorizationSwitch, repoOptions)) {
        mLastErrMsg = SecuredInfoRepo::mLastErrorMessage;
        RYX_LOG_ERROR(mLastErrMsg);
        Audit("SecuredTcpServer Initialize ", "false, initial SecuredInfoRepo failed");
        return false;
    }
    // Authentication is set up before the authorization check below, which refuses authorization
    // when authentication is off.
    if (mAuthenticationSwitch && !InitAuthentication()) {
        Audit("SecuredTcpServer InitAuthentication ", "false, InitAuthentication failed");
        return false;
    }
    // The whitelist names principals that authentication proved; without it
    // a configured whitelist would admit anyone.
    if (mAuthorizationSwitch && !mAuthenticationSwitch) {
        mLastErrMsg = "Server init authorization failed for authentication is switched off.";
        RYX_LOG_ERROR(mLastErrMsg);
        Audit("SecuredTcpServer InitAuthorization", "false, authentication is switched off");
        return false;
    }
    if (mAuthorizationSwitch && !InitAuthorization()) {
        Audit("SecuredTcpServer InitAuthorization ", "false, InitAuthorization failed");
        return false;
    }
    std::shared_ptr<TcpService> service;
    // make_shared may throw; any exception leaves service empty, so the single failure path below
    // covers both allocation and AddService failures.
    try {
        service = std::make_shared<TcpService>(AUTH_PATH,
                                               [this](std::string path, const std::shared_ptr<TcpContext> &context) {
                                                   HandleAuthAuthen(std::move(path), context);
                                               });
    } catch (...) {
        service.reset();
    }
    if (!service || !AddService(service)) {
        Audit("SecuredTcpServer Initialize ", "false, Add service failed");
        return false;
    }
    // Without authentication there is no mark to check, so every registered service stays open to
    // any connection.
    if (mAuthenticationSwitch) {
        SetAdmissionCheck([this](const std::string &path, const std::shared_ptr<TcpContext> &context) {
            return AdmitRequest(path, context);
        });
    }
    Audit("SecuredTcpServer Initialize ", "success");
    return true;
}

bool SecuredTcpServer::InitAuthentication()
{
    const char *operation = "SecuredTcpServer InitAuthentication";
    std::string type = mRepo->GetAuthType();
    mServerAuthentication = ryx::security::ServerAuthentication::GetAuthentication(type);
    if (!mServerAuthentication) {
        mLastErrMsg = "Server get authentication type " + type + " failed.";
        RYX_LOG_ERROR(mLastErrMsg);
        Audit(operation, "false, GetAuthentication handle failed");
        return false;
    }
    void *keytab = nullptr;
    unsigned length = 0;
    // The keytab comes back as a buffer this function owns; it is passed with the server principal
    // to ServerInit.
    if (!mRepo->GetKerberosKeytab(keytab, length, false)) {
        mLastErrMsg = "Server get KerberosKeytab failed.";
        RYX_LOG_ERROR(mLastErrMsg);
        Audit(operation, "false, GetKerberosKeytab failed");
        return false;
    }
    auto result = mServerAuthentication->ServerInit(mRepo->GetServerPrincipal().c_str(), keytab, length);
    // Wiped and freed right after ServerInit, before its result is looked at, so the keytab does
    // not outlive the call on either path.
    WipeAndFree(keytab, static_cast<int>(length));
    if (!result.Ok()) {
        mLastErrMsg = "Server init authentication failed. " + result.message;
        RYX_LOG_ERROR(mLastErrMsg);
        Audit(operation, "false, InitAuthentication failed");
        return false;
    }
    Audit(operation, "success, InitAuthentication success");
    return true;
}

bool SecuredTcpServer::InitAuthorization()
{
    const char *operation = "SecuredTcpServer InitAuthorization";
    std::string type = mRepo->GetAuthorType();
    // The implementation is chosen by the type name the repository holds; an unknown name yields
    // null and fails here.
    mAuthorization = ryx::security::Authorization::GetAuthorization(type);
    if (!mAuthorization) {
        mLastErrMsg = "Server get authorization type " + type + " failed.";
        RYX_LOG_ERROR(mLastErrMsg);
        Audit(operation, "false, GetAuthorization handle failed");
        return false;
    }
    std::string whitelist;
    unsigned length = 0;
    if (!mRepo->GetWhitelist(whitelist, length, false)) {
        mLastErrMsg = "Server get whitelist failed. Error info: " + SecuredInfoRepo::mLastErrorMessage;
        RYX_LOG_ERROR(mLastErrMsg);
        Audit(operation, "false, GetWhitelist failed");
        return false;
    }
    auto result = mAuthorization->ServerInit(whitelist);
    // The whitelist text is overwritten in place after ServerInit whatever its result; an empty
    // whitelist has nothing to erase.
    if (!whitelist.empty()) {
        CryptorEraseSensitiveDataSafelyTcp(whitelist.data(), static_cast<int>(whitelist.size()));
    }
    if (!result.Ok()) {
        mLastErrMsg = "Server init authorization failed. " + result.message;
        RYX_LOG_ERROR(mLastErrMsg);
        Audit(operation, "false, InitAuthorization failed");
        return false;
    }
    Audit(operation, "success, InitAuthorization success");
    return true;
}

bool SecuredTcpServer::Start()
{
    // The TLS callbacks read the repository that Initialize makes.
    if (mTlsSwitch && !mRepo) {
        mLastErrMsg = "Failed to start server";
        RYX_LOG_ERROR(mLastErrMsg);
        Audit("SecuredTcpServer Start", "false, start failed");
        return false;
    }
    // The callbacks capture this, so they stay valid only while the server lives; the destructor
    // stops the loop before releasing what they read.
    if (mTlsSwitch) {
        KeyCallback key = [this](const std::string &kind, std::string &keyPath, void *&password, int &length,
                                 std::function<void(void *, int)> &eraser) {
            return GetPrivateKey(kind, keyPath, password, length, eraser);
        };
        CertCallback cert = [this](const std::string &kind, std::string &certPath) {
            return GetCertification(kind, certPath);
        };
        if (!SetTLSCallback(key, cert)) {
            return false;
        }
        // With the cluster's CA configured, a client certificate is checked
        // when one is presented; clients without one are served as before.
        std::string caPath;
        unsigned length = 0;
        // The CA path is read here only to decide whether to install the client check; the
        // callback reads the CA and CRL paths again on each use.
        mRepo->GetTLSCaCertPath(caPath, length);
        CaCallback ca = [this](const std::string &, std::string &path, std::string &crlPath,
                               std::function<int(void *, const char *)> &verify) {
            // VerifyCertificate1 becomes the verification function for every presented client
            // certificate.
            verify = VerifyCertificate1;
            unsigned len = 0;
            mRepo->GetTLSCaCertPath(path, len);
            mRepo->GetTLSCrlPath(crlPath, len);
            return true;
        };
        if (!caPath.empty() && !SetTLSClientCheck(ca)) {
            return false;
        }
    }
    if (!TcpServer::Start()) {
        mLastErrMsg = "Failed to start server";
        RYX_LOG_ERROR(mLastErrMsg);
        Audit("SecuredTcpServer Start", "false, start failed");
        return false;
    }
    Audit("SecuredTcpServer Start", "success, start success");
    return true;
}

bool SecuredTcpServer::GetCertification(const std::string &kind, std::string &certPath)
{
    (void)kind;
    unsigned length = 0;
    mRepo->GetTLSCertPath(certPath, length);
    // Success is judged by the length the repository reports, not by certPath; a length of 0 means
    // no certificate path is configured.
    if (length != 0) {
        Audit("SecuredTcpServer GetCertification", "success");
        return true;
    }
    mLastErrMsg = "Failed to get TLS cert path for server.";
    RYX_LOG_ERROR(mLastErrMsg);
    Audit("SecuredTcpServer GetCertification", "false");
    return false;
}

void SecuredTcpServer::ReleaseKeyPassword()
{
    WipeAndFree(mKeyPassword, mKeyPasswordLength);
    mKeyPassword = nullptr;
    mKeyPasswordLength = 0;
}

bool SecuredTcpServer::GetPrivateKey(const std::string &kind, std::string &keyPath, void *&password, int &length,
                                     std::function<void(void *, int)> &eraser)
{
    (void)kind;
    // The previous connection's key has loaded and its buffer was erased.
    ReleaseKeyPassword();
    void *secret = nullptr;
    int secretLength = 0;
    unsigned keyPathLength = 0;
    std::string path;
    // For an encrypted key the secret returned is taken as a buffer this server owns; for a plain
    // key it is the repository's own text and is copied below.
    bool ok = mRepo->GetTLSKey(path, keyPathLength, secret, secretLength);
    if (ok && !mRepo->IsKeyEncrypted()) {
        // The repository's text is no buffer to hand out: copy it, then wipe it
        // (the next call reads the file again).
        void *copy = malloc(static_cast<size_t>(secretLength) + 1);
        if (copy != nullptr) {
            memcpy(copy, secret, static_cast<size_t>(secretLength));
            static_cast<char *>(copy)[secretLength] = '\0';
        }
        mRepo->WipeKeyPassword();
        secret = copy;
        ok = copy != nullptr;
    }
    // A failed read, a failed copy or an empty key path fails the call; a secret already obtained
    // is wiped and freed here rather than kept.
    if (!ok || keyPathLength == 0) {
        if (ok) {
            WipeAndFree(secret, secretLength);
        }
        mLastErrMsg = "Failed to get TLS private key file path.";
        RYX_LOG_ERROR(mLastErrMsg);
        Audit("SecuredTcpServer GetPrivateKey", "false");
        return false;
    }
    // Remembered so ReleaseKeyPassword wipes and frees it on the next call or at destruction; the
    // eraser handed out with it only overwrites.
    mKeyPassword = secret;
    mKeyPasswordLength = secretLength;
    keyPath = path;
    password = secret;
    length = secretLength;
    eraser = CryptorEraseSensitiveDataSafelyTcp;
    Audit("SecuredTcpServer GetPrivateKey", "success");
    return true;
}

void SecuredTcpServer::ReplyCredential(TransferableCredential &credential, const std::shared_ptr<TcpContext> &context)
{
    // Serialize fills mSerializedData, which becomes the whole reply body; its size is narrowed to
    // uint32_t for Reply.
    credential.Serialize();
    context->Reply(credential.mSerializedData.data(), static_cast<uint32_t>(credential.mSerializedData.size()));
}

bool SecuredTcpServer::AdmitRequest(const std::string &path, const std::shared_ptr<TcpContext> &context)
{
    // The exchange path is always admitted so an unmarked connection can authenticate; any other
    // path needs the mark HandleAuthAuthen sets.
    if (path == AUTH_PATH || context->IsAuthenticated()) {
        return true;
    }
    RYX_LOG_ERROR("Refuse request of service <" << path << "> on a connection that has not passed authentication.");
    Audit("SecuredTcpServer CheckConnectionAuth", "false, connection not authenticated");
    return false;
}

bool SecuredTcpServer::CheckAuthConfig(const std::string &clientAuthenticationResult,
                                       const std::shared_ptr<TcpContext> &context)
{
    // Any text other than "false", including an empty one, counts as the client having
    // authentication on.
    bool clientOff = clientAuthenticationResult == FALSE_TEXT;
    if (!clientOff && mAuthenticationSwitch) {
        return true;
    }
    TransferableCredential answer;
    // Both off replies "ok"; client off with server on, or client on with server off, replies
    // "false"; both on returns true above with no reply, leaving the exchange to run.
    answer.mAuthenticationResult = clientOff && !mAuthenticationSwitch ? OK_TEXT : FALSE_TEXT;
    ReplyCredential(answer, context);
    return false;
}

void SecuredTcpServer::HandleAuthAuthen(std::string path, const std::shared_ptr<TcpContext> &context)
{
    (void)path;
    // Whatever this exchange ends in decides the connection's mark.
    context->SetAuthenticated(false);
    TransferableCredential credential;
    // A body that does not parse still gets an answer, with authentication result "error", and the
    // connection stays unmarked.
    if (!credential.Deserialize(context->GetBodyData())) {
        credential.mAuthenticationResult = ERROR_TEXT;
        ReplyCredential(credential, context);
        Audit("SecuredTcpServer doDeserialize", "false");
        return;
    }
    if (!CheckAuthConfig(credential.mAuthenticationResult, context)) {
        return;
    }
    // The client token travels base64 encoded and is decoded before ServerAuth, which returns the
    // server's answer token in answer and answerLength.
    std::string token = credential.Base64Decode(reinterpret_cast<const unsigned char *>(credential.mClientToken.data()),
                                                static_cast<unsigned>(credential.mClientToken.size()));
    const void *answer = nullptr;
    uint32_t answerLength = 0;
    auto result =
        mServerAuthentication->ServerAuth(0, token.data(), static_cast<uint32_t>(token.size()), &answer, &answerLength);
    if (!result.Ok()) {
        // No name is authenticated yet: only the claimed one can be named.
        RYX_LOG_ERROR("Server authenticate client " << credential.mClientPrincipal
                                                    << " failed. Error info: " << result.message);
        credential.mAuthenticationResult = ERROR_TEXT;
        ReplyCredential(credential, context);
        SecuredAudit(std::string(MODULE) + ", clientPrinc:" + credential.mClientPrincipal,
                     "SecuredTcpServer doAuthentication", "false");
        return;
    }
    // The whitelist holds principals as authentication reports them, never
    // what the client claims.
    const std::string principal = ryx::security::AuthenticatedClientPrincipal(*mServerAuthentication);
    const std::string subject = std::string(MODULE) + ", clientPrinc:" + principal;
    credential.mAuthenticationResult = OK_TEXT;
    SecuredAudit(subject, "SecuredTcpServer doAuthentication", "success");
    // With authorization off no search runs and the authorization result is set to "ok" below.
    if (mAuthorizationSwitch) {
        auto searched = mAuthorization->ServerSearch(0, principal, "", "");
        if (!searched.Ok()) {
            RYX_LOG_ERROR("Server authorize client " << principal << " failed. Error info: " << searched.message);
            credential.mAuthorizationResult = ERROR_TEXT;
            ReplyCredential(credential, context);
            SecuredAudit(subject, "SecuredTcpServer doAuthorication", "false, ServerSearch whitelist failed");
            return;
        }
    }
    credential.mAuthorizationResult = OK_TEXT;
    SecuredAudit(subject, "SecuredTcpServer doAuthorication", "success");
    // A missing or empty answer token is sent as an empty string; otherwise it is base64 encoded
    // like the client token.
    credential.mServerToken = answer != nullptr && answerLength > 0
                                  ? credential.Base64Encode(static_cast<const unsigned char *>(answer), answerLength)
                                  : std::string();
    // The only place the mark is set, reached only after authentication and any whitelist search
    // succeeded.
    context->SetAuthenticated(true);
    ReplyCredential(credential, context);
}

}  // namespace ryx::rpc
