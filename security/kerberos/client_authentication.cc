/*
 * Builds the client authentication object for a requested type, returning an initialised
 * KerberosClient only when the type text equals "kerberos".
 */
#include "security/kerberos/client_authentication.h"

#include <new>

#include "security/kerberos/kerberos_client.h"

namespace ryx::security {

const std::string ClientAuthentication::KERBEROS = "kerberos";

std::shared_ptr<ClientAuthentication> ClientAuthentication::GetAuthentication(const std::string &type)
{
    if (type != KERBEROS) {
        return nullptr;
    }
    // With nothrow new a failed allocation yields an empty pointer, which is returned as is and
    // InitParam is skipped.
    auto client = std::shared_ptr<KerberosClient>(new (std::nothrow) KerberosClient());
    if (client != nullptr) {
        client->InitParam();
    }
    return client;
}

}  // namespace ryx::security
