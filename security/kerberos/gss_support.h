// Helpers shared by the Kerberos client and server objects (library-internal).
#pragma once

#include <gssapi/gssapi.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "security/kerberos/kerberos_authentication_api.h"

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

// Imports a principal text (up to its terminating zero) as a name of the
// given type; the name is left empty on failure.
inline OM_uint32 GssImportName(const char *principal, gss_OID nameType, gss_name_t &name, OM_uint32 &minor)
{
    gss_buffer_desc buffer{strlen(principal), const_cast<char *>(principal)};
    OM_uint32 major = KerberosAuthenticationAPI::gssImportNameAPI(&minor, &buffer, nameType, &name);
    if (major != GSS_S_COMPLETE) {
        name = GSS_C_NO_NAME;
    }
    return major;
}

}  // namespace ryx::security
