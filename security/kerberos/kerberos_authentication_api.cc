/*
 * Defines the process-wide binding table and its counted life cycle. Initialize, under the mutex,
 * either adds a hold or opens the GSS library and then the Kerberos library with RTLD_NOW, binds
 * the Kerberos groups and then the GSS groups, and sets the count to 1. Any failure closes
 * whatever it opened, leaving the count at 0 and both handles null. Uninitialize removes one hold,
 * and the call that reaches 0 closes both libraries. The lookup helpers and BindRows turn a
 * missing symbol into one uniform error text.
 */
#include "security/kerberos/kerberos_authentication_api.h"

#include <dlfcn.h>

#include "common/util/dl_symbols.h"

namespace ryx::security {

// Both handles are null whenever the hold count is 0; CloseLibraries restores that.
void *KerberosAuthenticationAPI::gssHandle = nullptr;
void *KerberosAuthenticationAPI::krb5Handle = nullptr;
// Atomic so HoldCount can read it without the mutex; every write to it happens under the mutex.
std::atomic<int32_t> KerberosAuthenticationAPI::holdCount{0};
std::mutex KerberosAuthenticationAPI::mutex;

// Each Kerberos pointer starts null and gets its address from one row of the Initialize* groups
// below.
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

// The ten GSS pointers, bound against gssHandle by InitializeGSSApi and its second part.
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

using common::DlSymbol;

// For example, "krb5_cc_close" with a null handle gives "Failed to load function <krb5_cc_close>
// with error <library not loaded>", whatever the lookup reported.
std::string LoadErrorText(const char *name, void *handle, const std::string &why)
{
    return std::string("Failed to load function <") + name + "> with error <" +
           (handle != nullptr ? why : std::string("library not loaded")) + ">";
}

// errorText is written only on a miss; a found symbol leaves it untouched, as Initialize's
// contract requires.
void *LoadFunction(void *handle, const char *name, std::string &errorText)
{
    std::string why;
    void *address = common::LookUpDlSymbol(handle, name, &why);
    if (address == nullptr) {
        errorText = LoadErrorText(name, handle, why);
    }
    return address;
}

// Binds rows in order; the pointers' types come from the header's prototypes.
int BindRows(void *handle, std::initializer_list<DlSymbol> rows, std::string &errorText)
{
    std::string why;
    // A non-null result is taken as the name of the row that failed, which is what the error text
    // reports.
    const char *missing = common::BindDlSymbols(handle, rows, &why);
    if (missing == nullptr) {
        return 0;
    }
    errorText = LoadErrorText(missing, handle, why);
    return -1;
}

}  // namespace

// Looks up in whichever handle is current, so before Initialize or after the last Uninitialize the
// text says the library is not loaded.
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
    // The groups chain so that one call binds all 20 Kerberos pointers in declaration order:
    // InitializeKrb5InitApi with its second part (9 rows), these four, then InitializeKrb5Api2Part
    // (7). It stops at the first failure.
    if (InitializeKrb5InitApi(errorText) != 0) {
        return -1;
    }
    if (BindRows(krb5Handle,
                 {DlSymbol::Plain(krb5ParseNameAPI, "krb5_parse_name"),
                  DlSymbol::Plain(krb5FreePrincipalAPI, "krb5_free_principal"),
                  DlSymbol::Plain(krb5FreeContextAPI, "krb5_free_context"),
                  DlSymbol::Plain(krb5PrincipalCompareAPI, "krb5_principal_compare")},
                 errorText) != 0) {
        return -1;
    }
    return InitializeKrb5Api2Part(errorText);
}

int KerberosAuthenticationAPI::InitializeKrb5InitApi(std::string &errorText)
{
    if (BindRows(krb5Handle,
                 {DlSymbol::Plain(krb5InitContextAPI, "krb5_init_context"),
                  DlSymbol::Plain(krb5GetInitCredsOptAllocAPI, "krb5_get_init_creds_opt_alloc"),
                  DlSymbol::Plain(krb5GetInitCredsKeytabAPI, "krb5_get_init_creds_keytab"),
                  DlSymbol::Plain(krb5CCInitializeAPI, "krb5_cc_initialize"),
                  DlSymbol::Plain(krb5GetInitCredsOptFreeAPI, "krb5_get_init_creds_opt_free")},
                 errorText) != 0) {
        return -1;
    }
    return InitializeKrb5InitApi2Part(errorText);
}

int KerberosAuthenticationAPI::InitializeKrb5InitApi2Part(std::string &errorText)
{
    return BindRows(
        krb5Handle,
        {DlSymbol::Plain(krb5CCDefaultAPI, "krb5_cc_default"), DlSymbol::Plain(krb5CCResolveAPI, "krb5_cc_resolve"),
         DlSymbol::Plain(krb5KTAddEntryAPI, "krb5_kt_add_entry"),
         DlSymbol::Plain(krb5CCStoreCredAPI, "krb5_cc_store_cred")},
        errorText);
}

int KerberosAuthenticationAPI::InitializeKrb5Api2Part(std::string &errorText)
{
    return BindRows(
        krb5Handle,
        {DlSymbol::Plain(krb5KTFreeEntryAPI, "krb5_kt_free_entry"),
         DlSymbol::Plain(krb5KTResolveAPI, "krb5_kt_resolve"),
         DlSymbol::Plain(krb5FreeCredContentsAPI, "krb5_free_cred_contents"),
         DlSymbol::Plain(krb5KTCloseAPI, "krb5_kt_close"), DlSymbol::Plain(krb5CCDestroyAPI, "krb5_cc_destroy"),
         DlSymbol::Plain(krb5KTRemoveEntryAPI, "krb5_kt_remove_entry"),
         DlSymbol::Plain(krb5CCCloseAPI, "krb5_cc_close")},
        errorText);
}

int KerberosAuthenticationAPI::InitializeGSSApi(std::string &errorText)
{
    // Five GSS rows are bound here and the other five in InitializeGSSApi2Part; any failure stops
    // before the second group.
    if (BindRows(gssHandle,
                 {DlSymbol::Plain(gssInquireContextAPI, "gss_inquire_context"),
                  DlSymbol::Plain(gssReleaseBufferAPI, "gss_release_buffer"),
                  DlSymbol::Plain(gssDeleteSecContextAPI, "gss_delete_sec_context"),
                  DlSymbol::Plain(gssInitSecContextAPI, "gss_init_sec_context"),
                  DlSymbol::Plain(gssImportNameAPI, "gss_import_name")},
                 errorText) != 0) {
        return -1;
    }
    return InitializeGSSApi2Part(errorText);
}

int KerberosAuthenticationAPI::InitializeGSSApi2Part(std::string &errorText)
{
    return BindRows(
        gssHandle,
        {DlSymbol::Plain(gssAcquireCredAPI, "gss_acquire_cred"),
         DlSymbol::Plain(gssAcceptSecContextAPI, "gss_accept_sec_context"),
         DlSymbol::Plain(gssDisplayNameAPI, "gss_display_name"), DlSymbol::Plain(gssReleaseNameAPI, "gss_release_name"),
         DlSymbol::Plain(gssReleaseCredAPI, "gss_release_cred")},
        errorText);
}

void KerberosAuthenticationAPI::CloseLibraries()
{
    // Each handle is copied and cleared before dlclose and closed only if it was opened, so this
    // serves both the half-opened failure paths and the final release.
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
    // A later holder only adds a hold; the table bound by the first holder is left as it is.
    if (holdCount.load() >= 1) {
        holdCount.fetch_add(1);
        return 0;
    }
    // The GSS library is opened first; if the Kerberos open fails, the GSS handle is closed again,
    // so a failure never leaves a library open.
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
    // Kerberos rows are bound before GSS rows; the first missing symbol sets errorText and aborts,
    // so a failed call names exactly one function.
    if (InitializeKrb5Api(errorText) != 0 || InitializeGSSApi(errorText) != 0) {
        CloseLibraries();
        return -1;
    }
    // The count becomes 1 only after every pointer is bound, so a holder that sees a nonzero count
    // may call through the table without locking.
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
    // fetch_sub returns the old value: with 3 holds it returns 3 and the call ends with 2 left;
    // only an old value of 1 reaches 0 and closes the libraries.
    if (holdCount.fetch_sub(1) - 1 != 0) {
        return;
    }
    CloseLibraries();
}

int32_t KerberosAuthenticationAPI::HoldCount()
{
    // Read without the mutex, so the value may have changed by the time the caller acts on it.
    return holdCount.load();
}

std::mutex &KerberosAuthenticationAPI::SetupLock()
{
    // A function-local static built on first use, separate from the binding mutex, so holding it
    // never blocks Initialize or Uninitialize.
    static std::mutex setupLock;
    return setupLock;
}

}  // namespace ryx::security
