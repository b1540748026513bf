// Kerberos mutual authentication over GSS-API, client side.
//
// ClientInit logs the client principal in from its keytab bytes into the
// in-memory keytab and cache, imports both names and acquires an initiator
// credential, which every exchange uses until destruction. When the ticket
// has expired, ClientGetCred logs in once more and retries once.
// Ownership: holds a binding hold from ClientInit to destruction. Thread: no
// lock; the owner serialises calls on one object.
#pragma once

#include <gssapi/gssapi.h>

#include "security/kerberos/client_authentication.h"
#include "security/kerberos/kerberos_context.h"

namespace ryx::security {

class KerberosClient : public ClientAuthentication {
public:
    static constexpr const char *KEYTAB_NAME = "MEMORY:RYXSecurityKTName";
    static constexpr const char *CACHE_NAME = "MEMORY:RYXSecurityCCName";
    // Request flags: mutual, replay, sequence, confidentiality, integrity.
    static constexpr OM_uint32 REQUEST_FLAGS = 0x3e;

    KerberosClient() = default;
    ~KerberosClient() override;
    KerberosClient(const KerberosClient &) = delete;
    KerberosClient &operator=(const KerberosClient &) = delete;

    void InitParam();
    AuthResult ClientInit(const char *clientPrincipal, const char *serverPrincipal, const void *keytab,
                          uint32_t keytabLength) override;
    AuthResult ClientGetCred(int reserved, void **tokenOut, uint32_t *tokenLengthOut) override;
    AuthResult ClientAuthServer(int reserved, const void *token, uint32_t tokenLength) override;
    AuthResult ClientInitClient(const char *clientPrincipal);
    AuthResult ClientInitServer(const char *serverPrincipal);

private:
    AuthResult StartContext(void **tokenOut, uint32_t *tokenLengthOut);
    void DeleteSecurityContext();
    void ReleaseCredential();
    void ReleaseName(gss_name_t &name);

    KerberosContext mKerberosContext;
    gss_name_t mClientName = GSS_C_NO_NAME;
    gss_name_t mServerName = GSS_C_NO_NAME;
    gss_ctx_id_t mSecurityContext = GSS_C_NO_CONTEXT;
    gss_cred_id_t mCredential = GSS_C_NO_CREDENTIAL;
    bool mHoldsBinding = false;
};

}  // namespace ryx::security
