// Binds Kerberos twice in a fresh process and prints what happened, so a
// test can run it with a chosen LD_LIBRARY_PATH (read once at start-up).
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "security/kerberos/kerberos_authentication_api.h"

using ryx::security::KerberosAuthenticationAPI;

static int Loaded(const char *name)
{
    void *handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return 0;
    }
    dlclose(handle);
    return 1;
}

int main()
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string text = "unchanged";
        int rc = KerberosAuthenticationAPI::Initialize(text);
        std::printf("rc=%d count=%d gss=%d text=%s\n", rc, KerberosAuthenticationAPI::HoldCount(),
                    Loaded(KerberosAuthenticationAPI::GSS_LIBRARY_NAME), text.c_str());
    }
    return 0;
}
