/*
 * Implements the secured UCX client on Client: Initialize reads the exchange timeout, and SetUp
 * builds a client repository and, with authentication on, a Kerberos client object initialized
 * from its keytab. Connect installs the TLS CA callback, connects, then runs either the Kerberos
 * exchange (AuthProcess) or the configuration check (CheckServerAuthConfig); both send a
 * TransferableCredential as SECURED_AUTH_MSG_ID and accept the reply only when both results are
 * "ok". Call retries once after ReconnectAndAuth, which reconnects under mReconnectLock and
 * repeats the exchange, with tInReconnect making that exchange use the base Call so it cannot
 * start another reconnect.
 */
#include "comm/secured/ucx/secured_client.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "comm/fabrpc_lib/rpc_status.h"
#include "comm/secured/ucx/secured_server.h"
#include "common/util/log_line.h"
#include "security/certificate/cert_verify.h"

namespace ryx::rpc {

thread_local std::string SecuredClient::mLastErrorMessage;
// Set only by Initialize, holding SETUP_FAILED followed by the reason, and cleared at its start.
thread_local std::string SecuredClient::mSetupFailure;

namespace {
constexpr const char *OK_TEXT = "ok";
constexpr const char *TIMEOUT_KEY = "rpc.client.auth.timeout";
constexpr const char *SETUP_FAILED = "Failed to set up the client's security: ";

// Set while this thread runs the exchange inside ReconnectAndAuth: the
// exchange then sends with the base Call, never reconnecting again.
thread_local bool tInReconnect = false;
// A status no reconnect attempt ever writes.
constexpr int32_t STATUS_UNTOUCHED = 1;

// An empty text gives 0; otherwise the whole text must be a base-10 integer, so "1500" gives 1500
// while "15ms" stops at 'm' and fails, and an overflowing value fails through errno.
bool ParseTimeout(const std::string &text, int64_t &value)
{
    if (text.empty()) {
        value = 0;
        return true;
    }
    errno = 0;
    char *end = nullptr;
    long long parsed = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

// Only RYX_RPC_UNCONNECTED and the statuses -10 through -13 lead to a reconnect when it is not
// forced.
bool Retriable(int32_t status)
{
    return status == RYX_RPC_UNCONNECTED || (status <= -10 && status >= -13);
}
}  // namespace

SecuredClient::~SecuredClient()
{
    mRepo.reset();
    mAuthentication.reset();
}

bool SecuredClient::Initialize(const std::map<std::string, std::string> &options, long defaultTimeout)
{
    mSetupFailure.clear();
    // An option in the map wins over defaultTimeout, even an empty one, which sets 0; a
    // non-positive default leaves mAuthTimeout unchanged.
    auto timeout = options.find(TIMEOUT_KEY);
    if (timeout != options.end()) {
        if (!ParseTimeout(timeout->second, mAuthTimeout)) {
            mSetupFailure = SETUP_FAILED + std::string(TIMEOUT_KEY) + " is not a number";
            return false;
        }
    } else if (defaultTimeout > 0) {
        mAuthTimeout = defaultTimeout;
    }
    if (!SetUp(options)) {
        mSetupFailure = SETUP_FAILED + mLastErrorMessage;
        return false;
    }
    return true;
}

bool SecuredClient::SetUp(const std::map<std::string, std::string> &options)
{
    RYX_LOG_DEBUG("Secure client set timeout " << mAuthTimeout << " ms");
    mRepo.reset(new (std::nothrow) SecuredInfoRepo(true));
    if (!mRepo) {
        mLastErrorMessage = "Failed to new SecuredInfoRepo";
        return false;
    }
    // A client repository never asks for authorization material.
    if (!mRepo->Initialize(mTlsSwitch, mAuthenticationEnabled, false, options)) {
        mLastErrorMessage =
            "Failed to initialize securedInfoRepo for client. Error info: " + SecuredInfoRepo::mLastErrorMessage;
        return false;
    }
    // Without authentication no authentication object is made; Connect then runs only the
    // configuration check.
    if (!mAuthenticationEnabled) {
        return true;
    }
    std::string type = mRepo->GetAuthType();
    mAuthentication = ryx::security::ClientAuthentication::GetAuthentication(type);
    if (!mAuthentication) {
        mLastErrorMessage = "Client create " + type + " authentication object failed.";
        return false;
    }
    void *keytab = nullptr;
    unsigned length = 0;
    if (!mRepo->GetKerberosKeytab(keytab, length, false)) {
        mLastErrorMessage = SecuredInfoRepo::mLastErrorMessage;
        return false;
    }
    auto result = mAuthentication->ClientInit(mRepo->GetClientPrincipal().c_str(), mRepo->GetServerPrincipal().c_str(),
                                              keytab, length);
    // The keytab is wiped and freed right after ClientInit, before its result is checked, so it is
    // released on both paths.
    CryptorEraseSensitiveDataSafely(keytab, static_cast<int>(length));
    free(keytab);
    if (!result.Ok()) {
        mLastErrorMessage = "Client init authentication failed. Error info: " + result.message;
        return false;
    }
    return true;
}

bool SecuredClient::GetCaCertification(const std::string &name, std::string &caPath, std::string &crlPath,
                                       std::function<int(void *, const char *)> &verify)
{
    // The name is not used, so every connection is checked against the same CA, CRL and
    // verification function.
    verify = VerifyCertificate1;
    unsigned length = 0;
    mRepo->GetTLSCaCertPath(caPath, length);
    mRepo->GetTLSCrlPath(crlPath, length);
    return true;
}

bool SecuredClient::Connect()
{
    if (mTlsSwitch) {
        TlsCaCallback ca = [this](const std::string &name, std::string &caPath, std::string &crlPath,
                                  std::function<int(void *, const char *)> &verify) {
            return GetCaCertification(name, caPath, crlPath, verify);
        };
        if (!SetTLSCallback(ca, nullptr, nullptr)) {
            mLastErrorMessage = "Failed to set TLSCallback for secure tcp client";
            return false;
        }
    }
    // A failed first connect is not retried here; retries happen only through Call.
    if (!Client::Connect()) {
        mLastErrorMessage = "Failed to connect server";
        return false;
    }
    return mAuthenticationEnabled ? AuthProcess() : CheckServerAuthConfig();
}

bool SecuredClient::SendCredential(TransferableCredential &credential, Message &reply, int32_t &status)
{
    credential.Serialize();
    ClientContext ctx;
    ctx.mTimeout = mAuthTimeout;
    Message request(SECURED_AUTH_MSG_ID);
    Buffer buffer;
    // The serialized credential is copied into one buffer; a failed copy reports RYX_RPC_NO_MEMORY
    // without sending.
    if (!buffer.Dup(credential.mSerializedData.data(), credential.mSerializedData.size())) {
        status = RYX_RPC_NO_MEMORY;
        return false;
    }
    request.Bl().push_back(std::move(buffer));
    // During a reconnect the base Call is used so a failed exchange cannot trigger a nested
    // reconnect; status below takes the context's status either way.
    bool sent = tInReconnect ? Client::Call(&ctx, &request, &reply, nullptr) : Call(&ctx, &request, &reply, nullptr);
    status = ctx.mStatus;
    return sent;
}

bool SecuredClient::AuthProcess()
{
    void *token = nullptr;
    uint32_t tokenLength = 0;
    auto result = mAuthentication->ClientGetCred(0, &token, &tokenLength);
    if (!result.Ok()) {
        mLastErrorMessage = "Client get cred failed. Error info: " + result.message;
        // The token is freed on the failure path too.
        free(token);
        return false;
    }
    TransferableCredential credential;
    credential.mClientPrincipal = mRepo->GetClientPrincipal();
    credential.mClientToken = credential.Base64Encode(static_cast<const unsigned char *>(token), tokenLength);
    free(token);
    Message reply(SECURED_AUTH_MSG_ID);
    int32_t status = 0;
    if (!SendCredential(credential, reply, status)) {
        mLastErrorMessage = "RPC Call failed, error code: " + std::to_string(status);
        return false;
    }
    if (!DeserializeServerRsp(credential, reply)) {
        return false;
    }
    // Decoding the server's answer token and passing it to ClientAuthServer makes the client
    // authenticate the server as well.
    std::string serverToken =
        credential.Base64Decode(reinterpret_cast<const unsigned char *>(credential.mServerToken.data()),
                                static_cast<unsigned>(credential.mServerToken.size()));
    result = mAuthentication->ClientAuthServer(0, serverToken.data(), static_cast<uint32_t>(serverToken.size()));
    if (!result.Ok()) {
        mLastErrorMessage = "Authentication server failed. Error info: " + result.message;
        return false;
    }
    return true;
}

bool SecuredClient::CheckServerAuthConfig()
{
    TransferableCredential credential;
    // Only an authentication result of "false" is sent; success needs the server's reply to pass
    // DeserializeServerRsp.
    credential.mAuthenticationResult = "false";
    Message reply(SECURED_AUTH_MSG_ID);
    int32_t status = 0;
    if (!SendCredential(credential, reply, status)) {
        mLastErrorMessage = "RPC call failed, error code: " + std::to_string(status);
        return false;
    }
    return DeserializeServerRsp(credential, reply);
}

bool SecuredClient::DeserializeServerRsp(TransferableCredential &credential, Message &reply)
{
    auto &bl = reply.Bl();
    // The reply must be exactly one buffer with a non-null address.
    if (bl.size() != 1 || bl[0].Addr() == nullptr) {
        mLastErrorMessage = "RPC reply error. Return size: " + std::to_string(bl.size());
        return false;
    }
    if (!credential.Deserialize(std::string(static_cast<const char *>(bl[0].Addr()), bl[0].Len()))) {
        mLastErrorMessage = "Deserialize response data error, function do not work.";
        return false;
    }
    if (credential.mAuthenticationResult != OK_TEXT) {
        mLastErrorMessage = "Server authentication result: " + credential.mAuthenticationResult;
        return false;
    }
    if (credential.mAuthorizationResult != OK_TEXT) {
        mLastErrorMessage = "Server authorization result: " + credential.mAuthorizationResult;
        return false;
    }
    return true;
}

bool SecuredClient::Call(ClientContext *ctx, Message *request, Message *response, Callback *done)
{
    if (ctx == nullptr || request == nullptr) {
        return false;
    }
    // A failed call is retried once, only after ReconnectAndAuth reconnects and repeats the
    // exchange; during a reconnect no retry is attempted.
    if (Client::Call(ctx, request, response, done)) {
        return true;
    }
    if (tInReconnect || !ReconnectAndAuth(ctx, false)) {
        return false;
    }
    return Client::Call(ctx, request, response, done);
}

bool SecuredClient::ReconnectAndAuth(ClientContext *ctx, bool force)
{
    if (ctx == nullptr) {
        return false;
    }
    if (!force && !Retriable(ctx->mStatus)) {
        return false;
    }
    // Threads reconnect one at a time; one that waited may find the connection already restored
    // below.
    std::lock_guard<std::mutex> lock(mReconnectLock);
    mReconnectTimes = 0;
    Connection *conn = CurrentConn();
    if (conn != nullptr) {
        bool established = conn->IsEstablished();
        conn->DecRef();
        // An established connection means another thread already reconnected, so this reports
        // RYX_RPC_OK without reconnecting; DecRef balances the reference held from CurrentConn.
        if (established) {
            ctx->mStatus = RYX_RPC_OK;
            return true;
        }
    }
    // Repeats only while Reconnect fails with RYX_RPC_UNCONNECTED; any other failing status ends
    // the loop.
    while (true) {
        // The base leaves the status alone when it cannot try at all (no
        // network stack); that must end the loop instead of repeating it.
        int32_t before = ctx->mStatus;
        ctx->mStatus = STATUS_UNTOUCHED;
        bool reconnected = Client::Reconnect(ctx);
        if (ctx->mStatus == STATUS_UNTOUCHED) {
            ctx->mStatus = before;
            return false;
        }
        if (reconnected) {
            tInReconnect = true;
            bool exchanged = mAuthenticationEnabled ? AuthProcess() : CheckServerAuthConfig();
            tInReconnect = false;
            if (!exchanged) {
                // A failed exchange is reported as RYX_RPC_ERROR, so Call gives up instead of
                // retrying.
                ctx->mStatus = RYX_RPC_ERROR;
                return false;
            }
            return true;
        }
        if (ctx->mStatus != RYX_RPC_UNCONNECTED) {
            return false;
        }
    }
}

}  // namespace ryx::rpc
