// Whitelist authorization: a JSON document {"ryx": [{"user": ..., "allow":
// true|false}, ...]} read into a map from principal to allow flag.
#pragma once

#include <map>
#include <string>

#include "security/whitelist/authorization.h"

namespace ryx::security {

class WhitelistAuthorization : public Authorization {
public:
    // Adds the document's entries to the map; entries read before a failing
    // one stay (the caller treats any failure as a failed set-up).
    AuthResult ServerInit(std::string &document) override;
    AuthResult ServerSearch(int reserved, const std::string &principal, const std::string &unused1,
                            const std::string &unused2) override;
    AuthResult ServerUnInit() override;

private:
    std::map<std::string, bool> mWhitelist;
};

}  // namespace ryx::security
