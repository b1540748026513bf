// What a node asks of an application's name and token when it makes the
// application's memory-fabric namespace at registration. The client
// libraries check them to tell a caller why a registration was refused, or
// to refuse a name no node can take at the first call that sees it.
#pragma once

#include <cstddef>
#include <string>

namespace ryx::common {

// The fabric keeps a namespace name with its terminating zero in 64 bytes.
inline constexpr size_t NAMESPACE_NAME_MAX = 63;
// With the node's data isolation on, a namespace's token.
inline constexpr size_t NAMESPACE_TOKEN_LENGTH = 32;

// "" when a node can make a namespace named appName; else the limit it
// breaks, naming the application.
std::string NamespaceNameProblem(const std::string &appName);

// "" when token is 32 letters or digits; else the rule and what the token
// has instead. The token itself is never quoted.
std::string NamespaceTokenProblem(const std::string &token);

// Why a node refuses the requests of a process whose token is not the one
// its namespace of appName was made with.
std::string NamespaceTokenRefusal(const std::string &appName);

}  // namespace ryx::common
