#include "security/kerberos/kerberos_authentication_api.h"

#include <dlfcn.h>

namespace ryx::security {

void *KerberosAuthenticationAPI::gssHandle = nullptr;
void *KerberosAuthenticationAPI::krb5Handle = nullptr;
std::atomic<int32_t> KerberosAuthenticationAPI::holdCount{0};
std::mutex KerberosAuthenticationAPI::mutex;

decltype(&::krb5_init_context) KerberosAuthenticationAPI::krb5InitContextAPI = nullptr;
decltype(&::krb5_get_init_creds_opt_alloc) KerberosAuthenticationAPI::krb5GetInitCredsOptAllocAPI = nullptr;
decltype(&::krb5_get_init_creds_keytab) KerberosAuthenticationAPI::krb5GetInitCredsKeytabAPI = nullptr;
decltype(&::krb5_cc_initialize) KerberosAuthenticationAPI::krb5CCInitializeAPI = nullptr;
decltype(&::krb5_get_init_creds_opt_free) KerberosAuthenticationAPI::krb5GetInitCredsOptFreeAPI = nullptr;
decltype(&::krb5_cc_default) KerberosAuthenticationAPI::krb5CCDefaultAPI = nullptr;
decltype(&::krb5_cc_resolve) KerberosAuthenticationAPI::krb5CCResolveAPI = nullptr;
decltype(&::krb5_kt_add_entry) KerberosAuthenticationAPI::krb5KTAddEntryAPI = nullptr;
decltype(&::krb5_cc_store_cred) KerberosAuthenticationAPI::krb5CCStoreCredAPI = nullptr;
decltype(&::krb5_parse_name) KerberosAuthenticationAPI::krb5ParseNameAPI = nullptr;
decltype(&::krb5_free_principal) KerberosAuthenticationAPI::krb5FreePrincipalAPI = nullptr;
decltype(&::krb5_free_context) KerberosAuthenticationAPI::krb5FreeContextAPI = nullptr;
decltype(&::krb5_principal_compare) KerberosAuthenticationAPI::krb5PrincipalCompareAPI = nullptr;
decltype(&::krb5_kt_free_entry) KerberosAuthenticationAPI::krb5KTFreeEntryAPI = nullptr;
decltype(&::krb5_kt_resolve) KerberosAuthenticationAPI::krb5KTResolveAPI = nullptr;
decltype(&::krb5_free_cred_contents) KerberosAuthenticationAPI::krb5FreeCredContentsAPI = nullptr;
decltype(&::krb5_kt_close) KerberosAuthenticationAPI::krb5KTCloseAPI = nullptr;
decltype(&::krb5_cc_destroy) KerberosAuthenticationAPI::krb5CCDestroyAPI = nullptr;
decltype(&::krb5_kt_remove_entry) KerberosAuthenticationAPI::krb5KTRemoveEntryAPI = nullptr;
decltype(&::krb5_cc_close) KerberosAuthenticationAPI::krb5CCCloseAPI = nullptr;

decltype(&::gss_inquire_context) KerberosAuthenticationAPI::gssInquireContextAPI = nullptr;
decltype(&::gss_release_buffer) KerberosAuthenticationAPI::gssReleaseBufferAPI = nullptr;
decltype(&::gss_delete_sec_context) KerberosAuthenticationAPI::gssDeleteSecContextAPI = nullptr;
decltype(&::gss_init_sec_context) KerberosAuthenticationAPI::gssInitSecContextAPI = nullptr;
decltype(&::gss_import_name) KerberosAuthenticationAPI::gssImportNameAPI = nullptr;
decltype(&::gss_acquire_cred) KerberosAuthenticationAPI::gssAcquireCredAPI = nullptr;
decltype(&::gss_accept_sec_context) KerberosAuthenticationAPI::gssAcceptSecContextAPI = nullptr;
decltype(&::gss_display_name) KerberosAuthenticationAPI::gssDisplayNameAPI = nullptr;
decltype(&::gss_release_name) KerberosAuthenticationAPI::gssReleaseNameAPI = nullptr;
decltype(&::gss_release_cred) KerberosAuthenticationAPI::gssReleaseCredAPI = nullptr;

namespace {

void *LoadFunction(void *handle, const char *name, std::string &errorText)
{
    dlerror();
    void *address = handle != nullptr ? dlsym(handle, name) : nullptr;
    if (address == nullptr) {
        const char *why = dlerror();
        errorText = std::string("Failed to load function <") + name + "> with error <" +
                    (why != nullptr ? why : "library not loaded") + ">";
    }
    return address;
}

// Binds one row: the pointer's type comes from the header's prototype.
#define RYX_BIND_ROW(loader, pointer, symbol)                                \
    do {                                                                     \
        void *address = loader(symbol, errorText);                           \
        if (address == nullptr) {                                            \
            return -1;                                                       \
        }                                                                    \
        pointer = reinterpret_cast<decltype(pointer)>(address);              \
    } while (0)

}  // namespace

void *KerberosAuthenticationAPI::LoadGSSFunction(const char *name, std::string &errorText)
{
    return LoadFunction(gssHandle, name, errorText);
}

void *KerberosAuthenticationAPI::LoadKRB5Function(const char *name, std::string &errorText)
{
    return LoadFunction(krb5Handle, name, errorText);
}

int KerberosAuthenticationAPI::InitializeKrb5Api(std::string &errorText)
{
    if (InitializeKrb5InitApi(errorText) != 0) {
        return -1;
    }
    RYX_BIND_ROW(LoadKRB5Function, krb5ParseNameAPI, "krb5_parse_name");
    RYX_BIND_ROW(LoadKRB5Function, krb5FreePrincipalAPI, "krb5_free_principal");
    RYX_BIND_ROW(LoadKRB5Function, krb5FreeContextAPI, "krb5_free_context");
    RYX_BIND_ROW(LoadKRB5Function, krb5PrincipalCompareAPI, "krb5_principal_compare");
    return InitializeKrb5Api2Part(errorText);
}

int KerberosAuthenticationAPI::InitializeKrb5InitApi(std::string &errorText)
{
    RYX_BIND_ROW(LoadKRB5Function, krb5InitContextAPI, "krb5_init_context");
    RYX_BIND_ROW(LoadKRB5Function, krb5GetInitCredsOptAllocAPI, "krb5_get_init_creds_opt_alloc");
    RYX_BIND_ROW(LoadKRB5Function, krb5GetInitCredsKeytabAPI, "krb5_get_init_creds_keytab");
    RYX_BIND_ROW(LoadKRB5Function, krb5CCInitializeAPI, "krb5_cc_initialize");
    RYX_BIND_ROW(LoadKRB5Function, krb5GetInitCredsOptFreeAPI, "krb5_get_init_creds_opt_free");
    return InitializeKrb5InitApi2Part(errorText);
}

int KerberosAuthenticationAPI::InitializeKrb5InitApi2Part(std::string &errorText)
{
    RYX_BIND_ROW(LoadKRB5Function, krb5CCDefaultAPI, "krb5_cc_default");
    RYX_BIND_ROW(LoadKRB5Function, krb5CCResolveAPI, "krb5_cc_resolve");
    RYX_BIND_ROW(LoadKRB5Function, krb5KTAddEntryAPI, "krb5_kt_add_entry");
    RYX_BIND_ROW(LoadKRB5Function, krb5CCStoreCredAPI, "krb5_cc_store_cred");
    return 0;
}

int KerberosAuthenticationAPI::InitializeKrb5Api2Part(std::string &errorText)
{
    RYX_BIND_ROW(LoadKRB5Function, krb5KTFreeEntryAPI, "krb5_kt_free_entry");
    RYX_BIND_ROW(LoadKRB5Function, krb5KTResolveAPI, "krb5_kt_resolve");
    RYX_BIND_ROW(LoadKRB5Function, krb5FreeCredContentsAPI, "krb5_free_cred_contents");
    RYX_BIND_ROW(LoadKRB5Function, krb5KTCloseAPI, "krb5_kt_close");
    RYX_BIND_ROW(LoadKRB5Function, krb5CCDestroyAPI, "krb5_cc_destroy");
    RYX_BIND_ROW(LoadKRB5Function, krb5KTRemoveEntryAPI, "krb5_kt_remove_entry");
    RYX_BIND_ROW(LoadKRB5Function, krb5CCCloseAPI, "krb5_cc_close");
    return 0;
}

int KerberosAuthenticationAPI::InitializeGSSApi(std::string &errorText)
{
    RYX_BIND_ROW(LoadGSSFunction, gssInquireContextAPI, "gss_inquire_context");
    RYX_BIND_ROW(LoadGSSFunction, gssReleaseBufferAPI, "gss_release_buffer");
    RYX_BIND_ROW(LoadGSSFunction, gssDeleteSecContextAPI, "gss_delete_sec_context");
    RYX_BIND_ROW(LoadGSSFunction, gssInitSecContextAPI, "gss_init_sec_context");
    RYX_BIND_ROW(LoadGSSFunction, gssImportNameAPI, "gss_import_name");
    return InitializeGSSApi2Part(errorText);
}

int KerberosAuthenticationAPI::InitializeGSSApi2Part(std::string &errorText)
{
    RYX_BIND_ROW(LoadGSSFunction, gssAcquireCredAPI, "gss_acquire_cred");
    RYX_BIND_ROW(LoadGSSFunction, gssAcceptSecContextAPI, "gss_accept_sec_context");
    RYX_BIND_ROW(LoadGSSFunction, gssDisplayNameAPI, "gss_display_name");
    RYX_BIND_ROW(LoadGSSFunction, gssReleaseNameAPI, "gss_release_name");
    RYX_BIND_ROW(LoadGSSFunction, gssReleaseCredAPI, "gss_release_cred");
    return 0;
}

#undef RYX_BIND_ROW

void KerberosAuthenticationAPI::CloseLibraries()
{
    void *gss = gssHandle;
    gssHandle = nullptr;
    if (gss != nullptr) {
        dlclose(gss);
    }
    void *krb5 = krb5Handle;
    krb5Handle = nullptr;
    if (krb5 != nullptr) {
        dlclose(krb5);
    }
}

int KerberosAuthenticationAPI::Initialize(std::string &errorText)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (holdCount.load() >= 1) {
        holdCount.fetch_add(1);
        return 0;
    }
    gssHandle = dlopen(GSS_LIBRARY_NAME, RTLD_NOW);
    if (gssHandle == nullptr) {
        errorText = "dlopen gss failed";
        return -1;
    }
    krb5Handle = dlopen(KRB5_LIBRARY_NAME, RTLD_NOW);
    if (krb5Handle == nullptr) {
        errorText = "dlopen krb5 failed";
        CloseLibraries();
        return -1;
    }
    if (InitializeKrb5Api(errorText) != 0 || InitializeGSSApi(errorText) != 0) {
        CloseLibraries();
        return -1;
    }
    holdCount.store(1);
    return 0;
}

void KerberosAuthenticationAPI::Uninitialize()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (holdCount.load() <= 0) {
        // An unmatched call must not drive the count negative and close
        // libraries another holder still uses.
        return;
    }
    if (holdCount.fetch_sub(1) - 1 != 0) {
        return;
    }
    CloseLibraries();
}

int32_t KerberosAuthenticationAPI::HoldCount()
{
    return holdCount.load();
}

std::mutex &KerberosAuthenticationAPI::SetupLock()
{
    static std::mutex setupLock;
    return setupLock;
}

}  // namespace ryx::security
