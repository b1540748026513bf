/*
 * Creates authorization checkers by type; "whitelist" gives a WhitelistAuthorization, and a failed
 * nothrow allocation gives an empty pointer.
 */
#include "security/whitelist/authorization.h"

#include <new>

#include "security/whitelist/whitelist_authorization.h"

namespace ryx::security {

const std::string Authorization::WHITELIST = "whitelist";

std::shared_ptr<Authorization> Authorization::GetAuthorization(const std::string &type)
{
    if (type != WHITELIST) {
        return nullptr;
    }
    return std::shared_ptr<Authorization>(new (std::nothrow) WhitelistAuthorization());
}

}  // namespace ryx::security
