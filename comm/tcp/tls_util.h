// TLS helpers shared by the server and the client (not exported).
#pragma once

#include <string>

namespace ryx::rpc {

enum class OpenSslInitStep { NONE, SSL_LIBRARY, ERROR_STRINGS, ALGORITHMS };

// Initialises libssl, its error strings, then all ciphers and digests.
// Returns the step that failed, NONE on success.
OpenSslInitStep InitOpenSsl();

// A certificate, key or CA path must be 1 to 4096 characters and resolve to
// a real path, which replaces it. False leaves it unchanged.
bool ResolveTlsFilePath(std::string &path);

}  // namespace ryx::rpc
