// A shared library that carries its own copy of the Kerberos binding, as
// libsafewire, libzkglue and libcertwatch do.
#include <string>

#include "security/kerberos/kerberos_authentication_api.h"

#define RYX_CARRIER_EXPORT extern "C" __attribute__((visibility("default")))
#define RYX_CARRIER_CAT2(a, b) a##b
#define RYX_CARRIER_CAT(a, b) RYX_CARRIER_CAT2(a, b)

RYX_CARRIER_EXPORT int RYX_CARRIER_CAT(RYX_CARRIER_PREFIX, Initialize)()
{
    std::string text;
    return ryx::security::KerberosAuthenticationAPI::Initialize(text);
}

RYX_CARRIER_EXPORT void RYX_CARRIER_CAT(RYX_CARRIER_PREFIX, Uninitialize)()
{
    ryx::security::KerberosAuthenticationAPI::Uninitialize();
}

RYX_CARRIER_EXPORT int RYX_CARRIER_CAT(RYX_CARRIER_PREFIX, HoldCount)()
{
    return ryx::security::KerberosAuthenticationAPI::HoldCount();
}
