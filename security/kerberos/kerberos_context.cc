/*
 * Holds the krb5 library state of one principal: a library context and the parsed principal, the
 * single keytab entry read from caller bytes, the in-memory keytab it is added to, a handle on the
 * default cache and the login options. Set-up runs in layers, KerberosInit then KerberosInitKeytab
 * then KerberosInitCCache, and a failing layer undoes itself and the layers below it. Teardown
 * runs the same layers in reverse through KerberosDestroyCCache and KerberosDestroyKeytab. The
 * release helpers test each handle and reset it, so they may run more than once.
 */
#include "security/kerberos/kerberos_context.h"

#include <cstdlib>

#include "chkmem.h"

namespace ryx::security {

namespace {
using Api = KerberosAuthenticationAPI;
}  // namespace

KerberosContext::KerberosContext()
{
    // The entry is zeroed so that its null principal marks it as absent for IsEmpty, ReleaseEntry
    // and KerberosDestroyKeytab.
    memset_s(&mEntry, sizeof(mEntry), 0, sizeof(mEntry));
}

bool KerberosContext::IsEmpty() const
{
    // The cache handle is not part of this test, so a context whose only live handle is the cache
    // still counts as Empty.
    return mContext == nullptr && mPrincipal == nullptr && mEntry.principal == nullptr && mKeytab == nullptr &&
           mOptions == nullptr;
}

// Creates the library context, then parses the principal within it. A failure at either step frees
// what was made, so a failed call leaves both handles null.
AuthResult KerberosContext::KerberosInit(const char *principal)
{
    if (Api::krb5InitContextAPI(&mContext) != 0) {
        mContext = nullptr;
        return {1, "krb5_init_context failed"};
    }
    if (principal == nullptr || Api::krb5ParseNameAPI(mContext, principal, &mPrincipal) != 0) {
        mPrincipal = nullptr;
        Api::krb5FreeContextAPI(mContext);
        mContext = nullptr;
        return {1, "krb5_parse_name could not parse principal"};
    }
    return {0, "KerberosInit Succeed"};
}

AuthResult KerberosContext::KerberosUninit()
{
    // The principal is freed before the context it was parsed in; handles that are already null
    // are skipped.
    if (mPrincipal != nullptr) {
        Api::krb5FreePrincipalAPI(mContext, mPrincipal);
        mPrincipal = nullptr;
    }
    if (mContext != nullptr) {
        Api::krb5FreeContextAPI(mContext);
        mContext = nullptr;
    }
    return {0, "KerberosUninit succeed"};
}

AuthResult KerberosContext::ResetEnv(const char *keytabName)
{
    // When KRB5_KTNAME cannot be set, the library context and principal are torn down as well.
    if (keytabName == nullptr || setenv("KRB5_KTNAME", keytabName, 1) != 0) {
        KerberosUninit();
        return {1, "could not set KRB5_KTNAME env"};
    }
    return {0, "reset success"};
}

void KerberosContext::ReleaseEntry()
{
    // The entry's contents go back through the library's free call, and only the principal pointer
    // is reset, since that pointer is the marker of absence.
    if (mEntry.principal != nullptr) {
        Api::krb5KTFreeEntryAPI(mContext, &mEntry);
        mEntry.principal = nullptr;
    }
}

void KerberosContext::CloseKeytab()
{
    if (mKeytab != nullptr) {
        Api::krb5KTCloseAPI(mContext, mKeytab);
        mKeytab = nullptr;
    }
}

void KerberosContext::DestroyCache()
{
    // Destroys the cache itself rather than only closing the handle; it is called only when
    // KerberosInitCCache fails after obtaining the cache.
    if (mCCache != nullptr) {
        Api::krb5CCDestroyAPI(mContext, mCCache);
        mCCache = nullptr;
    }
}

void KerberosContext::ReleaseOptions()
{
    if (mOptions != nullptr) {
        Api::krb5GetInitCredsOptFreeAPI(mContext, mOptions);
        mOptions = nullptr;
    }
}

AuthResult KerberosContext::KerberosInitKeytab(KeytabValue keytab, const char *principal, const char *keytabName)
{
    AuthResult result = KerberosInit(principal);
    if (!result.Ok()) {
        return result;
    }
    // Setting KRB5_KTNAME before resolving makes the named in-memory keytab the process default,
    // which is where the GSS library later finds the entry added here.
    if (keytabName == nullptr || setenv("KRB5_KTNAME", keytabName, 1) != 0) {
        KerberosUninit();
        return {1, "could not set KRB5_KTNAME env"};
    }
    if (Api::krb5KTResolveAPI(mContext, keytabName, &mKeytab) != 0) {
        mKeytab = nullptr;
        KerberosUninit();
        return {1, "unable to resolve keytab"};
    }
    // Version 0 and type 0 select the newest entry of mPrincipal with any key type.
    result = KerberosGetEntry(keytab, 0, 0, &mEntry);
    if (!result.Ok()) {
        CloseKeytab();
        KerberosUninit();
        return result;
    }
    if (Api::krb5KTAddEntryAPI(mContext, mKeytab, &mEntry) != 0) {
        ReleaseEntry();
        CloseKeytab();
        KerberosUninit();
        return {1, "krb5_kt_add_entry failed"};
    }
    return {0, "KerberosInitKeytab Succeed"};
}

// Adds the cache layer on top of the keytab layer. It points KRB5CCNAME at the cache name, opens
// the default cache (which that variable now names), allocates default login options and logs in
// once.
AuthResult KerberosContext::KerberosInitCCache(KeytabValue keytab, const char *principal, const char *keytabName,
                                               const char *cacheName)
{
    AuthResult result = KerberosInitKeytab(keytab, principal, keytabName);
    if (!result.Ok()) {
        return result;
    }
    if (cacheName == nullptr || setenv("KRB5CCNAME", cacheName, 1) != 0) {
        KerberosDestroyKeytab();
        return {1, "could not set KRB5CCNAME env"};
    }
    if (Api::krb5CCDefaultAPI(mContext, &mCCache) != 0) {
        mCCache = nullptr;
        KerberosDestroyKeytab();
        return {1, "unable to get default credentials cache"};
    }
    if (Api::krb5GetInitCredsOptAllocAPI(mContext, &mOptions) != 0) {
        mOptions = nullptr;
        DestroyCache();
        KerberosDestroyKeytab();
        return {1, "unable to allocate get_init_creds_opt struct"};
    }
    // The first login uses the same KerberosRelogin as later retries, so both store tickets in the
    // same way.
    result = KerberosRelogin();
    if (!result.Ok()) {
        ReleaseOptions();
        DestroyCache();
        KerberosDestroyKeytab();
        return result;
    }
    return {0, "KerberosInitCcache Succeed"};
}

AuthResult KerberosContext::KerberosRelogin()
{
    // Needs the context, principal, keytab and cache; mOptions may be null.
    if (mContext == nullptr || mPrincipal == nullptr || mKeytab == nullptr || mCCache == nullptr) {
        return {1, "unable to login from keytab"};
    }
    krb5_creds creds;
    memset_s(&creds, sizeof(creds), 0, sizeof(creds));
    if (Api::krb5GetInitCredsKeytabAPI(mContext, &creds, mPrincipal, mKeytab, 0, nullptr, mOptions) != 0) {
        return {1, "unable to login from keytab"};
    }
    AuthResult result{0, "KerberosInitCcache Succeed"};
    // Initialising the cache for the principal discards the earlier tickets before the new ones
    // are stored. The creds contents are freed on every path once the login has succeeded.
    if (Api::krb5CCInitializeAPI(mContext, mCCache, mPrincipal) != 0) {
        result = {1, "could not init ccache"};
    } else if (Api::krb5CCStoreCredAPI(mContext, mCCache, &creds) != 0) {
        result = {1, "could not store creds in cache"};
    }
    Api::krb5FreeCredContentsAPI(mContext, &creds);
    return result;
}

// The entry this context added is removed from the process-wide in-memory keytab before it is
// released, so a later set-up of another context does not find it there.
AuthResult KerberosContext::KerberosDestroyKeytab()
{
    if (mEntry.principal != nullptr) {
        if (mKeytab != nullptr) {
            Api::krb5KTRemoveEntryAPI(mContext, mKeytab, &mEntry);
        }
        ReleaseEntry();
    }
    CloseKeytab();
    KerberosUninit();
    return {0, "KerberosDestroyKeytab succeed"};
}

AuthResult KerberosContext::KerberosDestroyCCache()
{
    // Options are freed first while mContext is still alive, because KerberosDestroyKeytab frees
    // the context.
    ReleaseOptions();
    // Only the handle goes: the in-memory cache keeps its credentials until
    // the next login of the process initialises it again.
    if (mCCache != nullptr) {
        Api::krb5CCCloseAPI(mContext, mCCache);
        mCCache = nullptr;
    }
    KerberosDestroyKeytab();
    return {0, "KerberosDestroyCcache succeed"};
}

}  // namespace ryx::security
