// Authorization of an authenticated client principal, as the secured servers
// hold it.
//
// Made by GetAuthorization from the configured type; ServerInit once while
// the server initialises, ServerSearch on the authentication threads (reads
// only, several at once), ServerUnInit when the server stops. Failure: every
// operation reports through its result pair and writes no log.
#pragma once

#include <memory>
#include <string>

#include "security/kerberos/auth_result.h"

namespace ryx::security {

class Authorization {
public:
    static const std::string WHITELIST;  // "whitelist"

    // A new WhitelistAuthorization for "whitelist" exactly, else empty.
    static std::shared_ptr<Authorization> GetAuthorization(const std::string &type);

    virtual AuthResult ServerInit(std::string &document) = 0;
    // (0, "true") when the principal may use the service, else (1, "false").
    virtual AuthResult ServerSearch(int reserved, const std::string &principal, const std::string &unused1,
                                    const std::string &unused2) = 0;
    virtual AuthResult ServerUnInit() = 0;
    virtual ~Authorization() = default;
};

}  // namespace ryx::security
