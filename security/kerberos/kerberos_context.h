// In-memory keytab and credential cache of one principal.
//
// The keytab arrives as bytes (never written to disk). The context parses
// them in the MIT keytab file format, picks the newest entry of its
// principal, adds that one entry to the in-memory keytab named by the caller
// and, for a client, logs in with it into the in-memory cache named by the
// caller. KRB5_KTNAME and KRB5CCNAME are pointed at those names, where the
// GSS-API finds them.
//
// Ownership: a member of a Kerberos client or server, whose owner holds the
// binding (KerberosAuthenticationAPI) while the context is in use. The
// in-memory keytab and cache belong to the process, not to the context.
// Thread: no lock; owners serialise set-ups with KerberosAuthenticationAPI::
// SetupLock(). Failure: every operation reports through its AuthResult and
// writes no log; a failed set-up leaves the context Empty.
#pragma once

#include <krb5/krb5.h>

#include <cstddef>
#include <cstdint>

#include "security/kerberos/auth_result.h"
#include "security/kerberos/kerberos_authentication_api.h"

namespace ryx::security {

class RYX_KERBEROS_API KerberosContext {
public:
    KerberosContext();
    ~KerberosContext() = default;
    KerberosContext(const KerberosContext &) = delete;
    KerberosContext &operator=(const KerberosContext &) = delete;

    AuthResult KerberosInit(const char *principal);
    AuthResult KerberosUninit();
    AuthResult ResetEnv(const char *keytabName);
    AuthResult KerberosInitKeytab(KeytabValue keytab, const char *principal, const char *keytabName);
    AuthResult KerberosInitCCache(KeytabValue keytab, const char *principal, const char *keytabName,
                                  const char *cacheName);
    AuthResult KerberosDestroyKeytab();
    AuthResult KerberosDestroyCCache();
    // Wanted version 0 means the newest, wanted type 0 any. Needs KerberosInit.
    AuthResult KerberosGetEntry(KeytabValue keytab, krb5_kvno wantedVno, krb5_enctype wantedType,
                                krb5_keytab_entry *entryOut);
    // Logs in once more from the entry already in the in-memory keytab into
    // the cache this context initialised (Cache held only). Callers hold
    // the set-up lock.
    AuthResult KerberosRelogin();

    // Parsing. Positions are byte offsets into the keytab, passed in and
    // out; every read is checked against the byte count.
    static uint32_t KerberosRead(KeytabValue keytab, void *dest, size_t size, size_t count, uint64_t &position);
    static int KerberosReadEntrySize(KeytabValue keytab, uint64_t &position, int32_t &size);
    static int KerberosReadEntry(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry);
    static int KerberosReadEntryContent(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry);
    static int KerberosReadEntryPrincipal(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry);
    static int KerberosReadEntryPrincipalRealm(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry);
    static int KerberosReadEntryPrincipalData(KeytabValue keytab, int32_t index, uint64_t &position,
                                              krb5_keytab_entry *entry);
    static int KerberosReadEntryTSVNo(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry);
    static int KerberosReadEntryKey(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry);
    // Releases a partly or wholly read entry (key bytes wiped first) and
    // clears its pointers.
    static void KerberosFreeEntry(krb5_keytab_entry *entry);
    static void KerberosFreeEntryPrincipalData(krb5_keytab_entry *entry);
    // 1 to go on scanning, 0 to stop.
    int KerberosCompareEntry(krb5_kvno wantedVno, krb5_keytab_entry *current, krb5_keytab_entry *candidate, int &found);
    static bool KerberosMoreRecent(const krb5_keytab_entry *a, const krb5_keytab_entry *b);
    static bool KerberosTSAfter(krb5_timestamp a, krb5_timestamp b);

    // State, for owners and tests.
    bool IsEmpty() const;
    const krb5_keytab_entry &Entry() const { return mEntry; }
    krb5_context LibraryContext() const { return mContext; }
    krb5_ccache CacheHandle() const { return mCCache; }

private:
    void ReleaseEntry();
    void CloseKeytab();
    void DestroyCache();
    void ReleaseOptions();

    krb5_context mContext = nullptr;
    krb5_principal mPrincipal = nullptr;
    krb5_keytab_entry mEntry;
    krb5_keytab mKeytab = nullptr;
    krb5_ccache mCCache = nullptr;
    krb5_get_init_creds_opt *mOptions = nullptr;
};

}  // namespace ryx::security
