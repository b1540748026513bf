/*
 * Accepts a client's GSS-API Kerberos token on the server side and records which client it
 * authenticated. ServerInit takes this object's hold on the API binding and joins the shared
 * KerberosAcceptor. ServerAuth borrows the acceptor's credential through AcceptorUse and runs one
 * gss_accept_sec_context under the object's mutex. It copies the reply token into memory the
 * object owns and, on success, reads the initiator's display name into mClientPrincipal. Each
 * exchange starts and ends with no security context, so one call is one complete acceptance.
 */
#include "security/kerberos/kerberos_server.h"

#include <cstdlib>
#include <new>

#include "chkmem.h"
#include "security/kerberos/gss_support.h"
#include "security/kerberos/kerberos_acceptor.h"

namespace ryx::security {

namespace {

using Api = KerberosAuthenticationAPI;

// Keeps the acceptor from being undone while an acceptance uses it.
class AcceptorUse {
public:
    // BeginUse fills credential and reports whether an acceptor is in place; only a true result is
    // paired with EndUse in the destructor.
    explicit AcceptorUse(gss_cred_id_t &credential) : mInUse(KerberosAcceptor::Instance().BeginUse(credential)) {}
    ~AcceptorUse()
    {
        if (mInUse) {
            KerberosAcceptor::Instance().EndUse();
        }
    }
    // Copying is removed so that one BeginUse can never be ended twice.
    AcceptorUse(const AcceptorUse &) = delete;
    AcceptorUse &operator=(const AcceptorUse &) = delete;
    bool InUse() const { return mInUse; }

private:
    bool mInUse;
};

}  // namespace

KerberosServer::~KerberosServer()
{
    // The reply and the context are released while the binding hold is still held, since releasing
    // the context calls through Api.
    ReleaseReply();
    DeleteSecurityContext();
    // The flags let the destructor undo only what ServerInit completed: a failed Join leaves
    // mAcceptorUser false, so Leave is not called.
    if (mAcceptorUser) {
        mAcceptorUser = false;
        KerberosAcceptor::Instance().Leave();
    }
    if (mHoldsBinding) {
        mHoldsBinding = false;
        Api::Uninitialize();
    }
}

// Resets only the exchange state, not the binding or acceptor flags; GetAuthentication calls it on
// each new object.
void KerberosServer::InitParam()
{
    mSecurityContext = GSS_C_NO_CONTEXT;
    mReplyToken = nullptr;
    mReplyLength = 0;
    mClientPrincipal.clear();
}

void KerberosServer::DeleteSecurityContext()
{
    // The guard makes repeated calls harmless, and resetting the handle keeps later calls and the
    // destructor from deleting it again.
    if (mSecurityContext != GSS_C_NO_CONTEXT) {
        OM_uint32 minor = 0;
        Api::gssDeleteSecContextAPI(&minor, &mSecurityContext, GSS_C_NO_BUFFER);
        mSecurityContext = GSS_C_NO_CONTEXT;
    }
}

void KerberosServer::ReleaseReply()
{
    // free accepts nullptr, so this may run when there is no reply; the length is reset with the
    // pointer so the two stay consistent.
    free(mReplyToken);
    mReplyToken = nullptr;
    mReplyLength = 0;
}

AuthResult KerberosServer::InitialKerberosAuthenticationAPI()
{
    std::string errorText;
    if (Api::Initialize(errorText) != 0) {
        return {-1, errorText};
    }
    return {0, "KerberosAuthenticationAPI initial success"};
}

AuthResult KerberosServer::ServerInit(const char *principal, const void *keytab, uint32_t keytabLength)
{
    // A principal or keytab whose first byte is zero is refused with code 1, just like a null or
    // zero-length one.
    if (principal == nullptr || principal[0] == '\0' || keytab == nullptr || keytabLength == 0 ||
        static_cast<const uint8_t *>(keytab)[0] == 0) {
        return {1, "ServerInit parameter error"};
    }
    // The binding hold is taken once per object; if Join fails afterwards, the hold stays and a
    // later call retries only the Join.
    if (!mHoldsBinding) {
        AuthResult hold = InitialKerberosAuthenticationAPI();
        if (!hold.Ok()) {
            return hold;
        }
        mHoldsBinding = true;
    }
    // Once joined, later calls succeed without joining again, and their principal and keytab are
    // not used.
    if (mAcceptorUser) {
        return {0, "ServerInit Succeed"};
    }
    AuthResult result =
        KerberosAcceptor::Instance().Join(principal, KeytabValue{static_cast<const uint8_t *>(keytab), keytabLength});
    mAcceptorUser = result.Ok();
    return result;
}

AuthResult KerberosServer::CheckReturn(OM_uint32 major, OM_uint32 minor)
{
    // Example: a token that needs another round gives GSS_S_CONTINUE_NEEDED (1), so the text
    // carries "majorStatus[1]" and the half-built context is deleted.
    if (major == GSS_S_COMPLETE) {
        return {0, "checkout success"};
    }
    // Continue-needed fails too: a context is accepted in one exchange.
    DeleteSecurityContext();
    return {GssFailureCode(major, minor), "ServerAuth Failed, minorStatus[" + std::to_string(minor) +
                                              "], majorStatus[" + std::to_string(major) + "]"};
}

AuthResult KerberosServer::ServerGetClientPrincipal()
{
    OM_uint32 minor = 0;
    gss_name_t source = GSS_C_NO_NAME;
    gss_name_t target = GSS_C_NO_NAME;
    // Only the initiator and acceptor names are requested; the other outputs are passed as null,
    // which GSS-API allows.
    OM_uint32 major = Api::gssInquireContextAPI(&minor, mSecurityContext, &source, &target, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
    if (major != GSS_S_COMPLETE) {
        return {GssFailureCode(major, minor), GssStatusText("gss_inquire_context failed, ", major, minor)};
    }
    // Both names are released on every exit after a successful inquire, including the display
    // failure path.
    auto releaseNames = [&source, &target] {
        OM_uint32 ignored = 0;
        if (source != GSS_C_NO_NAME) {
            Api::gssReleaseNameAPI(&ignored, &source);
        }
        if (target != GSS_C_NO_NAME) {
            Api::gssReleaseNameAPI(&ignored, &target);
        }
    };
    gss_buffer_desc display = GSS_C_EMPTY_BUFFER;
    major = Api::gssDisplayNameAPI(&minor, source, &display, nullptr);
    if (major != GSS_S_COMPLETE) {
        releaseNames();
        return {GssFailureCode(major, minor), "gss_display_name failed"};
    }
    AuthResult result{0, "ServerGetClientPrincipal succeed"};
    // An empty display name is a failure with code 1, not an empty principal.
    if (display.length == 0 || display.value == nullptr) {
        result = {1, "clientNameToken.length failed"};
    } else {
        try {
            // The explicit length copies exactly display.length bytes without relying on a
            // terminating NUL.
            mClientPrincipal.assign(static_cast<const char *>(display.value), display.length);
        } catch (const std::bad_alloc &) {
            mClientPrincipal.clear();
            // Allocation failure gives code 12 and an empty principal; the display buffer and
            // names are still released below.
            result = {12, "clientPrincipal malloc failed"};
        }
    }
    OM_uint32 ignored = 0;
    Api::gssReleaseBufferAPI(&ignored, &display);
    releaseNames();
    return result;
}

AuthResult KerberosServer::ServerAuth(int reserved, const void *token, uint32_t tokenLength, const void **replyOut,
                                      uint32_t *replyLengthOut)
{
    // As in ServerInit, a token whose first byte is zero is refused; reserved is not read.
    if (token == nullptr || tokenLength == 0 || static_cast<const uint8_t *>(token)[0] == 0 || replyOut == nullptr ||
        replyLengthOut == nullptr) {
        return {1, "ServerAuth parameter error"};
    }
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    // The acceptor use is taken before the mutex, so an acceptance still waiting for the lock
    // already keeps the acceptor from being undone.
    AcceptorUse use(credential);
    if (!use.InUse()) {
        return {1, "ServerAuth failed, no Kerberos acceptor is set up"};
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // This ends the previous reply pointer handed to a caller, which is why callers copy it before
    // the next ServerAuth.
    ReleaseReply();
    // A failed exchange authenticated nobody: never leave the previous
    // client's name for the owner to authorize.
    mClientPrincipal.clear();
    // A context left over from an earlier exchange is dropped, so the accept call always starts
    // from GSS_C_NO_CONTEXT.
    DeleteSecurityContext();

    OM_uint32 minor = 0;
    // gss_buffer_desc holds a non-const pointer; the accept call only reads the input token.
    gss_buffer_desc input{tokenLength, const_cast<void *>(token)};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    OM_uint32 major =
        Api::gssAcceptSecContextAPI(&minor, &mSecurityContext, credential, &input, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                                    nullptr, &output, nullptr, nullptr, nullptr);
    // The reply length goes out as uint32_t, so a longer output is treated like a missing reply
    // and falls through to the failure path below.
    if (output.length != 0 && output.value != nullptr && output.length <= UINT32_MAX) {
        OM_uint32 ignored = 0;
        // The copy is owned by this object, so the library's buffer can be released at once and
        // the handed-out pointer stays valid until the next ServerAuth or destruction.
        mReplyToken = malloc(output.length);
        if (mReplyToken == nullptr) {
            Api::gssReleaseBufferAPI(&ignored, &output);
            DeleteSecurityContext();
            return {1, "ServerAuth malloc == nullptr"};
        }
        if (memcpy_s(mReplyToken, output.length, output.value, output.length) != 0) {
            Api::gssReleaseBufferAPI(&ignored, &output);
            DeleteSecurityContext();
            // ReleaseReply frees the buffer just allocated; *replyOut has not been set yet, so the
            // caller never sees it.
            ReleaseReply();
            return {1, "ServerAuth memcpy_s failed"};
        }
        mReplyLength = static_cast<uint32_t>(output.length);
        *replyOut = mReplyToken;
        *replyLengthOut = mReplyLength;
        Api::gssReleaseBufferAPI(&ignored, &output);
        // The reply is handed out before the status is checked, so a failed acceptance still
        // returns a token to send.
        AuthResult result = CheckReturn(major, minor);
        if (!result.Ok()) {
            // The library's error token still goes back to the client.
            return result;
        }
        // The name is read while the context still exists, and the context is deleted only
        // afterwards.
        result = ServerGetClientPrincipal();
        if (!result.Ok()) {
            mClientPrincipal.clear();
        }
        DeleteSecurityContext();
        return result;
    }
    // This is also reached when major is GSS_S_COMPLETE but no reply was produced; a value with
    // zero or oversized length is still released.
    if (output.value != nullptr) {
        OM_uint32 ignored = 0;
        Api::gssReleaseBufferAPI(&ignored, &output);
    }
    DeleteSecurityContext();
    // Without a reply token the client cannot authenticate the server.
    return {1, GssStatusText("ServerAuth gss_accept_sec_context failed, ", major, minor)};
}

}  // namespace ryx::security
