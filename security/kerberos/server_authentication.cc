/*
 * Creates the server-side authenticator from a type string and reads the principal it
 * authenticated; only "kerberos" yields an object.
 */
#include "security/kerberos/server_authentication.h"

#include <new>

#include "security/kerberos/kerberos_server.h"

namespace ryx::security {

const std::string ServerAuthentication::KERBEROS = "kerberos";

std::shared_ptr<ServerAuthentication> ServerAuthentication::GetAuthentication(const std::string &type)
{
    if (type != KERBEROS) {
        return nullptr;
    }
    // nothrow makes an allocation failure return an empty pointer instead of throwing.
    auto server = std::shared_ptr<KerberosServer>(new (std::nothrow) KerberosServer());
    if (server != nullptr) {
        server->InitParam();
    }
    return server;
}

std::string AuthenticatedClientPrincipal(const ServerAuthentication &authentication)
{
    // The principal is returned as a copy, so it stays valid after a later ServerAuth changes the
    // object.
    const auto *server = dynamic_cast<const KerberosServer *>(&authentication);
    return server != nullptr ? server->GetClientPrincipal() : std::string();
}

}  // namespace ryx::security
