// The result pair of the Kerberos operations (and of the authorization and
// the cryptor): a signed code, 0 on success, and a message text.
#pragma once

#include <cstdint>
#include <string>

namespace ryx::security {

struct AuthResult {
    int32_t code = 0;
    std::string message;

    bool Ok() const { return code == 0; }
};

// Keytab bytes lent for one call: read only during it, never kept; the
// caller wipes and frees them afterwards.
struct KeytabValue {
    const uint8_t *data = nullptr;
    uint32_t length = 0;
};

}  // namespace ryx::security
