/*
 * Builds the texts that explain a node's rules on namespace names and tokens. Each check returns
 * "" when nothing is wrong.
 */
#include "common/util/namespace_rules.h"

namespace ryx::common {

namespace {

// Only ASCII ranges pass: any other byte, non-ASCII included, fails.
bool LetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string NamespaceNameProblem(const std::string &appName)
{
    // The name is counted in bytes: 63 passes, while 64 gives "... has 64 characters ... at most
    // 63".
    if (appName.size() <= NAMESPACE_NAME_MAX) {
        return "";
    }
    return "application name " + appName + " has " + std::to_string(appName.size()) +
           " characters: it names the application's memory-fabric namespace, which takes at most " +
           std::to_string(NAMESPACE_NAME_MAX);
}

std::string NamespaceTokenProblem(const std::string &token)
{
    // Both refusals start with this same rule and then add what the token has instead.
    const std::string rule = "with the node's data isolation on (ryx.quarn.server.data.isolation), the token must be " +
                             std::to_string(NAMESPACE_TOKEN_LENGTH) + " letters or digits";
    // Length is tested first, so a 31-character token that also holds bad characters reports only
    // its length.
    if (token.size() != NAMESPACE_TOKEN_LENGTH) {
        return rule + ", and it has " + std::to_string(token.size()) + " characters";
    }
    for (char c : token) {
        if (!LetterOrDigit(c)) {
            return rule + ", and it holds other characters";
        }
    }
    return "";
}

std::string NamespaceTokenRefusal(const std::string &appName)
{
    return "the node refused this process's namespace token for " + appName +
           ": a node's namespace token is fixed by the first registration of the application on that node, and this "
           "process's token differs from it (every process of the application, on every node, must pass the same "
           "token)";
}

}  // namespace ryx::common
