// Kerberos mutual authentication over GSS-API, server side.
//
// ServerInit takes this object's binding hold and joins the process's one
// acceptor (KerberosAcceptor), setting it up when there is none. ServerAuth
// accepts one client token with the shared acceptor credential, hands out
// the reply token and records the authenticated client principal.
// Thread: ServerAuth may be called from several threads; this object's
// exchanges run one at a time under its mutex.
#pragma once

#include <gssapi/gssapi.h>

#include <mutex>
#include <string>

#include "security/kerberos/server_authentication.h"

namespace ryx::security {

class KerberosServer : public ServerAuthentication {
public:
    static constexpr const char *KEYTAB_NAME = "MEMORY:RYXSecurityKTName";

    KerberosServer() = default;
    ~KerberosServer() override;
    KerberosServer(const KerberosServer &) = delete;
    KerberosServer &operator=(const KerberosServer &) = delete;

    void InitParam();
    AuthResult ServerInit(const char *principal, const void *keytab, uint32_t keytabLength) override;
    AuthResult ServerAuth(int reserved, const void *token, uint32_t tokenLength, const void **replyOut,
                          uint32_t *replyLengthOut) override;
    AuthResult InitialKerberosAuthenticationAPI();
    AuthResult CheckReturn(OM_uint32 major, OM_uint32 minor);
    AuthResult ServerGetClientPrincipal();

    // The display name of the client the last successful ServerAuth
    // authenticated; empty after a failed one. Read it under the same
    // serialisation as the reply token.
    const std::string &GetClientPrincipal() const { return mClientPrincipal; }

private:
    void DeleteSecurityContext();
    void ReleaseReply();

    std::mutex mMutex;
    gss_ctx_id_t mSecurityContext = GSS_C_NO_CONTEXT;
    void *mReplyToken = nullptr;
    uint32_t mReplyLength = 0;
    std::string mClientPrincipal;
    bool mHoldsBinding = false;
    bool mAcceptorUser = false;
};

}  // namespace ryx::security
