/*
 * Adds optional TLS and a credential exchange on top of TcpClient's connection, once Initialize
 * has run. Initialize builds a client SecuredInfoRepo from the options. With authentication on, it
 * also builds an authentication object primed with the keytab. Connect then installs the CA
 * callback when TLS is on, connects, and sends one TransferableCredential to /AuthAuthen. While
 * that exchange runs, mInExchange makes IsResponseComplete find the end of a reply from the
 * credential's own header. Errors go to the thread-local mLastErrMsg.
 */
#include "comm/secured/tcp/secured_tcp_client.h"

#include <cstdlib>
#include <new>

#include "comm/secured/common/transferable_credential.h"
#include "comm/secured/tcp/secured_tcp_server.h"
#include "security/certificate/cert_verify.h"

namespace ryx::rpc {

thread_local std::string SecuredTcpClient::mLastErrMsg;

namespace {
constexpr const char *AUTH_PATH = "/AuthAuthen";
constexpr const char *OK_TEXT = "ok";
constexpr size_t HEADER_TEXT_LENGTH = 40;
constexpr size_t HEADER_BYTES = 28;
constexpr size_t TEXT_COUNT = 6;
constexpr uint32_t MAX_TEXT_LENGTH = 4096;

uint32_t GetWord(const std::string &bytes, size_t at)
{
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// The whole length of the credential whose header opens content; 0 when
// the header is not (yet) a valid one.
size_t CredentialLength(const std::string &content)
{
    if (content.size() < HEADER_TEXT_LENGTH) {
        return 0;
    }
    TransferableCredential decoder;
    std::string header =
        decoder.Base64Decode(reinterpret_cast<const unsigned char *>(content.data()), HEADER_TEXT_LENGTH);
    if (header.size() != HEADER_BYTES) {
        return 0;
    }
    size_t total = HEADER_TEXT_LENGTH;
    // Starts at word 1, because word 0 is the code, not a length. For example, lengths summing to
    // 19 give 59, so 59 characters must have arrived.
    for (size_t i = 1; i <= TEXT_COUNT; ++i) {
        uint32_t length = GetWord(header, 4 * i);
        if (length > MAX_TEXT_LENGTH) {
            return 0;
        }
        total += length;
    }
    return total;
}

// Passes the string's bytes in place to CryptorEraseSensitiveDataSafelyTcp; empty strings are
// skipped.
void WipeString(std::string &text)
{
    if (!text.empty()) {
        CryptorEraseSensitiveDataSafelyTcp(text.data(), static_cast<int>(text.size()));
    }
}
}  // namespace

SecuredTcpClient::SecuredTcpClient(const std::string &ip, uint16_t port, bool tls, bool authentication,
                                   uint32_t keytabDomain)
    : TcpClient(ip, port), mTlsSwitch(tls), mAuthenticationSwitch(authentication), mKeytabDomain(keytabDomain)
{}

SecuredTcpClient::~SecuredTcpClient()
{
    mRepo.reset();
    mClientAuthentication.reset();
    mOptions.clear();
}

// The options are copied twice: into mOptions as given, and into a plain string map for the repo.
// The repo is built as a client in mKeytabDomain and is never asked for authorization. A failure
// leaves whatever was built so far in place.
bool SecuredTcpClient::Initialize(const std::map<std::string, const std::string> &options)
{
    mOptions.clear();
    mOptions.insert(options.begin(), options.end());
    mRepo.reset(new (std::nothrow) SecuredInfoRepo(true, mKeytabDomain));
    if (!mRepo) {
        mLastErrMsg = "Failed to new info repository for secure tcp client.";
        return false;
    }
    std::map<std::string, std::string> repoOptions(options.begin(), options.end());
    if (!mRepo->Initialize(mTlsSwitch, mAuthenticationSwitch, false, repoOptions)) {
        mLastErrMsg = SecuredInfoRepo::mLastErrorMessage;
        return false;
    }
    if (!mAuthenticationSwitch) {
        return true;
    }
    std::string type = mRepo->GetAuthType();
    // The kind comes from the "auth.type" option; an unknown kind yields no object.
    mClientAuthentication = ryx::security::ClientAuthentication::GetAuthentication(type);
    if (!mClientAuthentication) {
        mLastErrMsg = "Client get authentication type " + type + " failed.";
        return false;
    }
    void *keytab = nullptr;
    unsigned length = 0;
    // A zero length also counts as failure, and free on a null keytab does nothing.
    if (!mRepo->GetKerberosKeytab(keytab, length, false) || length == 0) {
        free(keytab);
        mLastErrMsg = "Failed to get kerberos keytab, " + SecuredInfoRepo::mLastErrorMessage;
        return false;
    }
    auto result = mClientAuthentication->ClientInit(mRepo->GetClientPrincipal().c_str(),
                                                    mRepo->GetServerPrincipal().c_str(), keytab, length);
    // The keytab is overwritten and freed right after ClientInit, whether or not that call
    // succeeded.
    CryptorEraseSensitiveDataSafelyTcp(keytab, static_cast<int>(length));
    free(keytab);
    if (!result.Ok()) {
        mLastErrMsg = "Client init authentication failed. Error info: " + result.message;
        return false;
    }
    return true;
}

// Hands the TLS layer the CA and CRL paths from the repo, with VerifyCertificate1 as the verifier.
// kind is ignored and the path getters cannot fail, so this always returns true.
bool SecuredTcpClient::GetCaCertification(const std::string &kind, std::string &caPath, std::string &crlPath,
                                          std::function<int(void *, const char *)> &verify)
{
    (void)kind;
    verify = VerifyCertificate1;
    unsigned length = 0;
    mRepo->GetTLSCrlPath(crlPath, length);
    mRepo->GetTLSCaCertPath(caPath, length);
    return true;
}

bool SecuredTcpClient::Connect()
{
    // Without a successful Initialize there is nothing to connect with.
    if (!mRepo || (mAuthenticationSwitch && !mClientAuthentication)) {
        mLastErrMsg = "Failed to connect secure tpc server";
        return false;
    }
    // The CA callback is set before TcpClient::Connect runs.
    if (mTlsSwitch) {
        CaCallback ca = [this](const std::string &kind, std::string &caPath, std::string &crlPath,
                               std::function<int(void *, const char *)> &verify) {
            return GetCaCertification(kind, caPath, crlPath, verify);
        };
        if (!SetTLSCallback(ca)) {
            mLastErrMsg = "Failed to set TLS callback for secure tcp client";
            return false;
        }
    }
    if (!TcpClient::Connect()) {
        mLastErrMsg = "Failed to connect secure tpc server";
        return false;
    }
    // With authentication on, the full exchange runs. With it off, the server is still asked to
    // confirm that it expects no authentication either.
    return mAuthenticationSwitch ? AuthProcess() : CheckServerAuthConfig();
}

// Returns false only when the request cannot be allocated; the transport outcome goes to result,
// where 0 means success. mInExchange is set only while Request runs, so credential framing applies
// to this reply alone.
bool SecuredTcpClient::Exchange(const std::string &serialized, std::shared_ptr<TcpClientResponse> &response,
                                int &result)
{
    std::shared_ptr<TcpClientRequest> request(new (std::nothrow) TcpClientRequest());
    if (!request) {
        mLastErrMsg = "Fail to make request.";
        return false;
    }
    request->Name(AUTH_PATH);
    request->Body(serialized);
    mInExchange = true;
    result = Request(request, response);
    mInExchange = false;
    return true;
}

bool SecuredTcpClient::CheckServerAuthConfig()
{
    TransferableCredential credential;
    // "false" tells the server that this client runs without authentication, and the server must
    // answer "ok".
    credential.mAuthenticationResult = "false";
    credential.Serialize();
    std::shared_ptr<TcpClientResponse> response;
    int result = 0;
    if (!Exchange(credential.mSerializedData, response, result)) {
        return false;
    }
    if (result != 0) {
        mLastErrMsg = "RPC request failed, error code: " + std::to_string(result);
        return false;
    }
    (void)credential.Deserialize(response->Content());
    // The parse result is ignored. When the reply does not parse, credential keeps "false", and
    // the check fails with the mismatch message.
    if (credential.mAuthenticationResult != OK_TEXT) {
        mLastErrMsg = "Server authentication configure different with Client.";
        return false;
    }
    return true;
}

bool SecuredTcpClient::AuthProcess()
{
    void *token = nullptr;
    uint32_t tokenLength = 0;
    auto result = mClientAuthentication->ClientGetCred(0, &token, &tokenLength);
    if (!result.Ok()) {
        mLastErrMsg = "Client get cred failed. Error info: " + result.message;
        return false;
    }
    TransferableCredential credential;
    credential.mClientPrincipal = mRepo->GetClientPrincipal();
    // The raw token is sent base64-encoded, then overwritten and freed at once.
    credential.mClientToken = credential.Base64Encode(static_cast<const unsigned char *>(token), tokenLength);
    if (token != nullptr) {
        CryptorEraseSensitiveDataSafelyTcp(token, static_cast<int>(tokenLength));
        free(token);
    }
    credential.Serialize();
    std::shared_ptr<TcpClientResponse> response;
    int sent = 0;
    bool made = Exchange(credential.mSerializedData, response, sent);
    // The encoded token and the serialized text are overwritten before any outcome is checked, so
    // they are wiped on every path after the exchange.
    WipeString(credential.mClientToken);
    WipeString(credential.mSerializedData);
    if (!made) {
        return false;
    }
    if (sent != 0) {
        mLastErrMsg = "RPC request failed, error code:" + std::to_string(sent);
        return false;
    }
    TransferableCredential reply;
    if (!reply.Deserialize(response->Content())) {
        mLastErrMsg = "RPC deserialize failed, error code:0";
        return false;
    }
    // Both verdicts must be exactly "ok"; otherwise both are reported.
    if (reply.mAuthenticationResult != OK_TEXT || reply.mAuthorizationResult != OK_TEXT) {
        mLastErrMsg = "Authentication result: " + reply.mAuthenticationResult +
                      "Authorization result: " + reply.mAuthorizationResult;
        return false;
    }
    // A server token that is not valid base64 decodes to "" and is passed on with length 0. The
    // decoded copy is overwritten afterwards, whatever ClientAuthServer returns.
    std::string serverToken = reply.Base64Decode(reinterpret_cast<const unsigned char *>(reply.mServerToken.data()),
                                                 static_cast<unsigned>(reply.mServerToken.size()));
    result = mClientAuthentication->ClientAuthServer(0, serverToken.data(), static_cast<uint32_t>(serverToken.size()));
    WipeString(serverToken);
    if (!result.Ok()) {
        mLastErrMsg = "Authentication server failed. Error info: " + result.message;
        return false;
    }
    return true;
}

// Outside an exchange, the base rule applies. During one, the reply is complete once it holds as
// many characters as its credential header announces, or when the base rule says so. An incomplete
// or invalid header gives 0 and leaves only the base rule.
bool SecuredTcpClient::IsResponseComplete(const std::string &content) const
{
    if (!mInExchange) {
        return TcpClient::IsResponseComplete(content);
    }
    size_t whole = CredentialLength(content);
    return (whole != 0 && content.size() >= whole) || TcpClient::IsResponseComplete(content);
}

}  // namespace ryx::rpc
