// Client side of the authentication exchange, as the secured clients hold it.
//
// Made by GetAuthentication from the configured type; set up once with
// ClientInit, then per connection ClientGetCred (the first token, sent to the
// server) and ClientAuthServer (the server's reply token). Thread: the owner
// runs the operations of one object one at a time. Failure: every operation
// reports through its AuthResult and writes no log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "security/kerberos/auth_result.h"

namespace ryx::security {

class ClientAuthentication {
public:
    static const std::string KERBEROS;  // "kerberos"

    // A new object for "kerberos" exactly, else an empty pointer.
    static std::shared_ptr<ClientAuthentication> GetAuthentication(const std::string &type);

    // Keytab bytes are read during the call only; the caller wipes them.
    virtual AuthResult ClientInit(const char *clientPrincipal, const char *serverPrincipal, const void *keytab,
                                  uint32_t keytabLength) = 0;
    // Hands out a token allocated with malloc; the caller frees it.
    virtual AuthResult ClientGetCred(int reserved, void **tokenOut, uint32_t *tokenLengthOut) = 0;
    virtual AuthResult ClientAuthServer(int reserved, const void *token, uint32_t tokenLength) = 0;
    virtual ~ClientAuthentication() = default;
};

}  // namespace ryx::security
