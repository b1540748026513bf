// Helpers shared by the Kerberos client and server objects (library-internal).
#pragma once

#include <gssapi/gssapi.h>

#include <cstdint>
#include <string>

namespace ryx::security {

// Name types as DER bytes of their OIDs: the library's exported OID objects
// would need linking, which this library never does.
// 1.2.840.113554.1.2.1.1, user name.
inline gss_OID_desc gUserNameOid = {10, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};
// 1.2.840.113554.1.2.2.1, Kerberos principal name.
inline gss_OID_desc gKrb5PrincipalNameOid = {10, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};

// The failure code of a GSS-API call: the mechanism's minor status when it
// has one, else the major status; all 32 bits go into the signed code.
inline int32_t GssFailureCode(OM_uint32 major, OM_uint32 minor)
{
    return static_cast<int32_t>(minor != 0 ? minor : major);
}

// "<prefix>majorStatus:<major>, minorStatus:<minor>", both unsigned decimal.
inline std::string GssStatusText(const char *prefix, OM_uint32 major, OM_uint32 minor)
{
    return std::string(prefix) + "majorStatus:" + std::to_string(major) + ", minorStatus:" + std::to_string(minor);
}

}  // namespace ryx::security
