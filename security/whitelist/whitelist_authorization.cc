/*
 * Fills mWhitelist from the JSON document in ServerInit, answers lookups from it in ServerSearch,
 * and empties it in ServerUnInit. Only ServerInit and ServerUnInit write the map, so concurrent
 * ServerSearch calls only read it.
 */
#include "security/whitelist/whitelist_authorization.h"

#include <rapidjson/document.h>

namespace ryx::security {

AuthResult WhitelistAuthorization::ServerInit(std::string &document)
{
    rapidjson::Document parsed;
    // Default flags: one value, white space around it, nothing after it.
    parsed.Parse(document.c_str(), document.size());
    // Any syntax error, including text after the value, fails with code 1 before the map is
    // touched.
    if (parsed.HasParseError()) {
        return {1, "document parse has error"};
    }
    // Each access is checked first: release builds compile RapidJSON's
    // asserts out.
    if (!parsed.IsObject()) {
        return {1, "document root is not an object"};
    }
    auto ryx = parsed.FindMember("ryx");
    if (ryx == parsed.MemberEnd()) {
        return {1, "document doesn't have member of ryx"};
    }
    if (!ryx->value.IsArray()) {
        return {1, "document member ryx is not an array"};
    }
    for (const auto &node : ryx->value.GetArray()) {
        if (!node.IsObject()) {
            return {1, "node of ryx is not an object"};
        }
        auto user = node.FindMember("user");
        if (user == node.MemberEnd() || !user->value.IsString()) {
            return {1, "node member user is wrong or is not a string type"};
        }
        auto allow = node.FindMember("allow");
        if (allow == node.MemberEnd() || !allow->value.IsBool()) {
            return {1, "node member allow is wrong or is not a bool type"};
        }
        // Full length, so an embedded \u0000 cannot shorten the name.
        std::string name(user->value.GetString(), user->value.GetStringLength());
        const bool allowed = allow->value.GetBool();
        // Example: two nodes for "u1", both true, leave one entry; true then false fails with code
        // 1, and the first entry stays in the map.
        auto known = mWhitelist.find(name);
        if (known == mWhitelist.end()) {
            mWhitelist.emplace(std::move(name), allowed);
        } else if (known->second != allowed) {
            return {1, "user " + name + " has two different access"};
        }
    }
    return {0, "ServerInit Succeed"};
}

AuthResult WhitelistAuthorization::ServerSearch(int reserved, const std::string &principal, const std::string &unused1,
                                                const std::string &unused2)
{
    // Lookup is by exact string; an unknown principal and a listed one with allow false both give
    // (1, "false").
    auto found = mWhitelist.find(principal);
    if (found != mWhitelist.end() && found->second) {
        return {0, "true"};
    }
    return {1, "false"};
}

AuthResult WhitelistAuthorization::ServerUnInit()
{
    // After this every search returns (1, "false") until ServerInit runs again.
    mWhitelist.clear();
    return {0, "ServerUnInit Succeed"};
}

}  // namespace ryx::security
