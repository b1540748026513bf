// Server side of the authentication exchange, as the secured servers hold it.
//
// Made by GetAuthentication from the configured type; ServerInit once, then
// ServerAuth once per client exchange. ServerAuth may run on several threads;
// one object serialises its own exchanges. Failure: every operation reports
// through its AuthResult and writes no log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "security/kerberos/auth_result.h"

namespace ryx::security {

class ServerAuthentication {
public:
    static const std::string KERBEROS;  // "kerberos"

    // A new object for "kerberos" exactly, else an empty pointer.
    static std::shared_ptr<ServerAuthentication> GetAuthentication(const std::string &type);

    // Keytab bytes are read during the call only; the caller wipes them.
    virtual AuthResult ServerInit(const char *principal, const void *keytab, uint32_t keytabLength) = 0;
    // The reply token belongs to the object: valid until the next ServerAuth
    // on it or its destruction; the caller copies it before letting another
    // ServerAuth on the same object start.
    virtual AuthResult ServerAuth(int reserved, const void *token, uint32_t tokenLength, const void **replyOut,
                                  uint32_t *replyLengthOut) = 0;
    virtual ~ServerAuthentication() = default;
};

}  // namespace ryx::security

namespace ryx::security {

// The client principal that the last successful ServerAuth of this object
// authenticated (the mechanism's display name, not what a client claims);
// empty for other kinds or before any success. Read it in the same
// serialised stretch in which the reply token is copied.
std::string AuthenticatedClientPrincipal(const ServerAuthentication &authentication);

}  // namespace ryx::security
