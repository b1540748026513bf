// The process's one Kerberos acceptor (library-internal): the server
// principal's newest keytab entry in the in-memory keytab, its GSS-API name
// and the acceptor credential every KerberosServer accepts with.
//
// State none -> running -> ready, under one lock. A ServerInit joins a ready
// set-up, waits out a running one, or runs it when there is none; a failed
// set-up leaves none, so the next ServerInit retries. The last user to leave
// undoes the set-up, never while an acceptance uses it. The credential keeps
// its own keytab handle, so later changes of KRB5_KTNAME do not matter.
#pragma once

#include <gssapi/gssapi.h>

#include <condition_variable>
#include <mutex>

#include "security/kerberos/kerberos_context.h"

namespace ryx::security {

class KerberosAcceptor {
public:
    static KerberosAcceptor &Instance();

    // On success (code 0) the caller is a user until it calls Leave. The
    // caller holds the binding.
    AuthResult Join(const char *principal, KeytabValue keytab);
    void Leave();

    // Waits while a set-up runs; false when none is in place. On true the
    // credential stays valid until EndUse.
    bool BeginUse(gss_cred_id_t &credential);
    void EndUse();

private:
    enum class State { NONE, RUNNING, READY };

    AuthResult SetUp(const char *principal, KeytabValue keytab);
    void TearDown();

    std::mutex mMutex;
    std::condition_variable mChanged;
    State mState = State::NONE;
    int mUsers = 0;
    int mActive = 0;
    KerberosContext mKerberosContext;
    gss_name_t mServerName = GSS_C_NO_NAME;
    gss_cred_id_t mCredential = GSS_C_NO_CREDENTIAL;
};

}  // namespace ryx::security
