/*
 * Drives the client side of a GSS-API Kerberos exchange. ClientInit passes the keytab bytes to the
 * member KerberosContext, which logs the client in to an in-memory cache; it then imports the
 * client and server names and acquires an initiator credential. ClientGetCred opens a fresh
 * security context and hands back its first token as a malloc'd copy, and ClientAuthServer feeds
 * the server's reply into that same context. The binding to the Api is held from the first
 * successful Initialize until destruction, and steps that depend on KRB5CCNAME run under the
 * process-wide Api::SetupLock(). Each GSS handle is released by a helper that also resets it to
 * its empty value, so teardown and a second set-up can follow each other safely.
 */
#include "security/kerberos/kerberos_client.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "chkmem.h"
#include "security/kerberos/gss_support.h"

namespace ryx::security {

namespace {
using Api = KerberosAuthenticationAPI;
}  // namespace

// The names, credential and context are released before the cache and keytab, and the binding is
// dropped last, so every release call still runs while the binding is held.
KerberosClient::~KerberosClient()
{
    ReleaseName(mClientName);
    ReleaseName(mServerName);
    ReleaseCredential();
    DeleteSecurityContext();
    mKerberosContext.KerberosDestroyCCache();
    // Only an object whose ClientInit got past Initialize gives the binding back, which keeps
    // Initialize and Uninitialize paired one to one.
    if (mHoldsBinding) {
        mHoldsBinding = false;
        Api::Uninitialize();
    }
}

// Sets the four GSS handles to their empty values without releasing anything, so it suits only
// handles that hold nothing yet.
void KerberosClient::InitParam()
{
    mClientName = GSS_C_NO_NAME;
    mServerName = GSS_C_NO_NAME;
    mSecurityContext = GSS_C_NO_CONTEXT;
    mCredential = GSS_C_NO_CREDENTIAL;
}

// The name is taken by reference so the caller's member is reset; a second call on the same member
// then does nothing. The minor status is discarded.
void KerberosClient::ReleaseName(gss_name_t &name)
{
    if (name != GSS_C_NO_NAME) {
        OM_uint32 minor = 0;
        Api::gssReleaseNameAPI(&minor, &name);
        name = GSS_C_NO_NAME;
    }
}

void KerberosClient::ReleaseCredential()
{
    if (mCredential != GSS_C_NO_CREDENTIAL) {
        OM_uint32 minor = 0;
        Api::gssReleaseCredAPI(&minor, &mCredential);
        mCredential = GSS_C_NO_CREDENTIAL;
    }
}

void KerberosClient::DeleteSecurityContext()
{
    if (mSecurityContext != GSS_C_NO_CONTEXT) {
        OM_uint32 minor = 0;
        // GSS_C_NO_BUFFER asks for no output token, so the context is dropped locally and the peer
        // is not told.
        Api::gssDeleteSecContextAPI(&minor, &mSecurityContext, GSS_C_NO_BUFFER);
        mSecurityContext = GSS_C_NO_CONTEXT;
    }
}

AuthResult KerberosClient::ClientInit(const char *clientPrincipal, const char *serverPrincipal, const void *keytab,
                                      uint32_t keytabLength)
{
    // Null or empty principals and an empty keytab are refused before any library call, and so is
    // a keytab whose first byte is zero. Code 1 marks these input errors, apart from the -1 of a
    // failed Initialize.
    if (clientPrincipal == nullptr || clientPrincipal[0] == '\0' || serverPrincipal == nullptr ||
        serverPrincipal[0] == '\0' || keytab == nullptr || keytabLength == 0 ||
        static_cast<const uint8_t *>(keytab)[0] == 0) {
        return {1, "ClientInit parameter error"};
    }
    // Initialize runs at most once per object; later ClientInit calls reuse the binding taken
    // here.
    if (!mHoldsBinding) {
        std::string errorText;
        if (Api::Initialize(errorText) != 0) {
            return {-1, errorText};
        }
        mHoldsBinding = true;
    }
    // A second set-up of one object starts over rather than leaking the first.
    ReleaseName(mClientName);
    ReleaseName(mServerName);
    ReleaseCredential();
    DeleteSecurityContext();
    // Destroying the cache layer also removes the earlier keytab entry and frees the krb5 context,
    // leaving the context Empty for KerberosInitCCache.
    mKerberosContext.KerberosDestroyCCache();

    // Another set-up in this process may repoint KRB5CCNAME between our
    // login and the credential acquisition that reads it.
    std::lock_guard<std::mutex> setup(Api::SetupLock());
    // The lock is held until ClientInit returns, so it also covers the name import and credential
    // acquisition in ClientInitClient and ClientInitServer.
    AuthResult result = mKerberosContext.KerberosInitCCache(
        KeytabValue{static_cast<const uint8_t *>(keytab), keytabLength}, clientPrincipal, KEYTAB_NAME, CACHE_NAME);
    if (!result.Ok()) {
        return result;
    }
    // Each later step releases what the earlier steps set up when it fails, because ClientInit
    // returns at once without cleaning up itself.
    result = ClientInitClient(clientPrincipal);
    if (!result.Ok()) {
        return result;
    }
    result = ClientInitServer(serverPrincipal);
    if (!result.Ok()) {
        return result;
    }
    return {0, "ClientInit Succeed"};
}

// Imports the principal as a user name and acquires an initiate-only credential for it, with the
// default mechanisms and lifetime. The library reads the ticket from the cache that KRB5CCNAME
// names, which KerberosInitCCache has just pointed at the in-memory cache.
AuthResult KerberosClient::ClientInitClient(const char *clientPrincipal)
{
    OM_uint32 minor = 0;
    OM_uint32 major = GssImportName(clientPrincipal, &gUserNameOid, mClientName, minor);
    if (major != GSS_S_COMPLETE) {
        mKerberosContext.KerberosDestroyCCache();
        return {GssFailureCode(major, minor), "gss_import_name(inClientName) Failed"};
    }
    major = Api::gssAcquireCredAPI(&minor, mClientName, 0, GSS_C_NO_OID_SET, GSS_C_INITIATE, &mCredential, nullptr,
                                   nullptr);
    if (major != GSS_S_COMPLETE) {
        mCredential = GSS_C_NO_CREDENTIAL;
        ReleaseName(mClientName);
        mKerberosContext.KerberosDestroyCCache();
        return {GssFailureCode(major, minor), "gss_acquire_cred Failed"};
    }
    return {0, "ClientInitClient Succeed"};
}

// Imports the server principal as a Kerberos principal name. On failure it also undoes the name,
// the credential and the cache layer that ClientInitClient set up.
AuthResult KerberosClient::ClientInitServer(const char *serverPrincipal)
{
    OM_uint32 minor = 0;
    OM_uint32 major = GssImportName(serverPrincipal, &gKrb5PrincipalNameOid, mServerName, minor);
    if (major != GSS_S_COMPLETE) {
        ReleaseName(mClientName);
        ReleaseCredential();
        mKerberosContext.KerberosDestroyCCache();
        return {GssFailureCode(major, minor), "gss_import_name(inServiceName) Failed"};
    }
    return {0, "ClientInitServer Succeed"};
}

// Calls gss_init_sec_context with no input token to open a new context toward mServerName. The
// first output token is copied into malloc'd memory, which the caller owns and must free. The copy
// is made only when the token is non-empty and fits in 32 bits; otherwise the context is deleted
// and code 1 comes back with the GSS status text.
AuthResult KerberosClient::StartContext(void **tokenOut, uint32_t *tokenLengthOut)
{
    // A finished exchange keeps its established context; the next one
    // starts from none, so the old one goes first.
    DeleteSecurityContext();
    OM_uint32 minor = 0;
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = Api::gssInitSecContextAPI(&minor, mCredential, &mSecurityContext, mServerName, GSS_C_NO_OID,
                                                REQUEST_FLAGS, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                                                GSS_C_NO_BUFFER, nullptr, &output, nullptr, nullptr);
    // The UINT32_MAX bound makes the later cast of the length to uint32_t exact.
    if (output.length != 0 && output.value != nullptr && output.length <= UINT32_MAX) {
        void *copy = malloc(output.length);
        // If the copy fails, both the copy and the library buffer are freed and the half-open
        // context is deleted, so nothing of this attempt remains.
        if (copy == nullptr || memcpy_s(copy, output.length, output.value, output.length) != 0) {
            free(copy);
            OM_uint32 ignored = 0;
            Api::gssReleaseBufferAPI(&ignored, &output);
            DeleteSecurityContext();
            return {1, GssStatusText("clientCredOut malloc failed, ", major, minor)};
        }
        *tokenOut = copy;
        *tokenLengthOut = static_cast<uint32_t>(output.length);
        // The library's own buffer is released after copying; the caller only ever sees the copy.
        OM_uint32 ignored = 0;
        Api::gssReleaseBufferAPI(&ignored, &output);
        return {0, "ClientGetCred succeed"};
    }
    if (output.value != nullptr) {
        OM_uint32 ignored = 0;
        Api::gssReleaseBufferAPI(&ignored, &output);
    }
    DeleteSecurityContext();
    return {1, GssStatusText("gss_init_sec_context error, ", major, minor)};
}

AuthResult KerberosClient::ClientGetCred(int reserved, void **tokenOut, uint32_t *tokenLengthOut)
{
    if (tokenOut == nullptr || tokenLengthOut == nullptr) {
        return {1, "ClientGetCred parameter error"};
    }
    // Without the binding no ClientInit has succeeded, so GSS_S_NO_CRED is reported without
    // calling the library.
    if (!mHoldsBinding) {
        return {1, GssStatusText("gss_init_sec_context error, ", GSS_S_NO_CRED, 0)};
    }
    AuthResult result = StartContext(tokenOut, tokenLengthOut);
    // With no credential held a relogin could not help, so the first result is returned as it is.
    if (result.Ok() || mCredential == GSS_C_NO_CREDENTIAL) {
        return result;
    }
    // Most likely the ticket has expired: log in once more from the keytab
    // entry this client added, then retry once.
    AuthResult login;
    {
        // A relogin rewrites the shared in-memory cache, so it takes the same lock as the set-up
        // in ClientInit.
        std::lock_guard<std::mutex> setup(Api::SetupLock());
        login = mKerberosContext.KerberosRelogin();
    }
    if (!login.Ok()) {
        // If the relogin fails, the caller sees the first attempt's error, not the relogin's.
        return result;
    }
    // There is exactly one retry, and its result is returned whatever it is.
    return StartContext(tokenOut, tokenLengthOut);
}

// Feeds the server's reply into the context that StartContext opened, using the same credential,
// name and flags. GSS_S_COMPLETE ends mutual authentication, CONTINUE_NEEDED returns code 1 but
// keeps the context, and any other status deletes it.
AuthResult KerberosClient::ClientAuthServer(int reserved, const void *token, uint32_t tokenLength)
{
    // A null, empty or zero-first-byte token is refused before the library sees it.
    if (token == nullptr || tokenLength == 0 || static_cast<const uint8_t *>(token)[0] == 0) {
        return {1, "ClientAuthServer parameter error"};
    }
    if (!mHoldsBinding) {
        return {1, GssStatusText("ClientAuthServer unknown error, ", GSS_S_NO_CONTEXT, 0)};
    }
    OM_uint32 minor = 0;
    // The caller's bytes are passed in place through a const_cast; the descriptor only points at
    // them and nothing is freed here.
    gss_buffer_desc input{tokenLength, const_cast<void *>(token)};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = Api::gssInitSecContextAPI(&minor, mCredential, &mSecurityContext, mServerName, GSS_C_NO_OID,
                                                REQUEST_FLAGS, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, &input,
                                                nullptr, &output, nullptr, nullptr);
    // Any output token is released unread, so no further client token is produced from this call.
    if (output.value != nullptr) {
        OM_uint32 ignored = 0;
        Api::gssReleaseBufferAPI(&ignored, &output);
    }
    // The credential is kept: without it the library would take whatever
    // cache KRB5CCNAME names now, possibly another principal's.
    if (major == GSS_S_COMPLETE) {
        return {0, "ClientAuthServer Succeed"};
    }
    if (major == GSS_S_CONTINUE_NEEDED) {
        return {1, "ClientAuthServer Failed need continue"};
    }
    DeleteSecurityContext();
    return {1, GssStatusText("ClientAuthServer unknown error, ", major, minor)};
}

}  // namespace ryx::security
