// Process-wide run-time binding of the MIT GSS-API and Kerberos 5 libraries.
//
// Nothing links the Kerberos libraries: the first holder opens them by their
// fixed file names and binds every function below; the last holder closes
// them. Several of our shared libraries carry this class; its static members
// have default visibility so that the first copy loaded serves the whole
// process (one handle pair, one table, one hold count).
//
// Ownership: a holder calls Initialize once before its first call through the
// table and Uninitialize exactly once for each successful Initialize, after
// its last call. Pointers are written only under the mutex before the count
// becomes 1 and are read without locking by holders.
// Failure: reported through the return value and the caller's text only; this
// class writes no log.
#pragma once

#include <gssapi/gssapi.h>
#include <krb5/krb5.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#define RYX_KERBEROS_API __attribute__((visibility("default")))

namespace ryx::security {

class RYX_KERBEROS_API KerberosAuthenticationAPI {
public:
    static constexpr const char *GSS_LIBRARY_NAME = "libgssapi_krb5.so.2.2";
    static constexpr const char *KRB5_LIBRARY_NAME = "libkrb5.so.3.3";

    // Takes one hold, loading and binding both libraries when there is none.
    // 0 on success (errorText untouched); -1 with errorText set otherwise.
    static int Initialize(std::string &errorText);
    // Gives back one hold; the last one closes both libraries.
    static void Uninitialize();

    // One exported function by name; null with errorText set on a miss.
    static void *LoadGSSFunction(const char *name, std::string &errorText);
    static void *LoadKRB5Function(const char *name, std::string &errorText);

    // Binding groups, in table order; 0 when every row is bound, -1 at the
    // first missing one (later rows are not tried).
    static int InitializeKrb5Api(std::string &errorText);
    static int InitializeKrb5InitApi(std::string &errorText);
    static int InitializeKrb5InitApi2Part(std::string &errorText);
    static int InitializeKrb5Api2Part(std::string &errorText);
    static int InitializeGSSApi(std::string &errorText);
    static int InitializeGSSApi2Part(std::string &errorText);

    // Current number of holds (for owners that report state, and tests).
    static int32_t HoldCount();

    // Serialises the steps that point the process's Kerberos environment
    // (KRB5_KTNAME, KRB5CCNAME, the in-memory keytab and cache) at a
    // principal and use it right away: client set-up and re-login, the
    // acceptor set-up. Process-wide like the binding.
    static std::mutex &SetupLock();

    static void *gssHandle;
    static void *krb5Handle;

    // Kerberos 5
    static decltype(&::krb5_init_context) krb5InitContextAPI;
    static decltype(&::krb5_get_init_creds_opt_alloc) krb5GetInitCredsOptAllocAPI;
    static decltype(&::krb5_get_init_creds_keytab) krb5GetInitCredsKeytabAPI;
    static decltype(&::krb5_cc_initialize) krb5CCInitializeAPI;
    static decltype(&::krb5_get_init_creds_opt_free) krb5GetInitCredsOptFreeAPI;
    static decltype(&::krb5_cc_default) krb5CCDefaultAPI;
    static decltype(&::krb5_cc_resolve) krb5CCResolveAPI;
    static decltype(&::krb5_kt_add_entry) krb5KTAddEntryAPI;
    static decltype(&::krb5_cc_store_cred) krb5CCStoreCredAPI;
    static decltype(&::krb5_parse_name) krb5ParseNameAPI;
    static decltype(&::krb5_free_principal) krb5FreePrincipalAPI;
    static decltype(&::krb5_free_context) krb5FreeContextAPI;
    static decltype(&::krb5_principal_compare) krb5PrincipalCompareAPI;
    static decltype(&::krb5_kt_free_entry) krb5KTFreeEntryAPI;
    static decltype(&::krb5_kt_resolve) krb5KTResolveAPI;
    static decltype(&::krb5_free_cred_contents) krb5FreeCredContentsAPI;
    static decltype(&::krb5_kt_close) krb5KTCloseAPI;
    static decltype(&::krb5_cc_destroy) krb5CCDestroyAPI;
    static decltype(&::krb5_kt_remove_entry) krb5KTRemoveEntryAPI;
    // Closes the cache handle a context gives up (in-memory caches keep
    // their credentials after the last handle closes).
    static decltype(&::krb5_cc_close) krb5CCCloseAPI;

    // GSS-API
    static decltype(&::gss_inquire_context) gssInquireContextAPI;
    static decltype(&::gss_release_buffer) gssReleaseBufferAPI;
    static decltype(&::gss_delete_sec_context) gssDeleteSecContextAPI;
    static decltype(&::gss_init_sec_context) gssInitSecContextAPI;
    static decltype(&::gss_import_name) gssImportNameAPI;
    static decltype(&::gss_acquire_cred) gssAcquireCredAPI;
    static decltype(&::gss_accept_sec_context) gssAcceptSecContextAPI;
    static decltype(&::gss_display_name) gssDisplayNameAPI;
    static decltype(&::gss_release_name) gssReleaseNameAPI;
    static decltype(&::gss_release_cred) gssReleaseCredAPI;

private:
    static void CloseLibraries();

    static std::atomic<int32_t> holdCount;
    static std::mutex mutex;
};

}  // namespace ryx::security
