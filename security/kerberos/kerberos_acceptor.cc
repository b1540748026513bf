/*
 * Implements the shared acceptor's life cycle under mMutex and mChanged. Join counts users and,
 * when none is set up, runs SetUp outside the lock while the state reads RUNNING, so other joiners
 * and BeginUse callers wait on mChanged. Leave drops one user; the last one waits for every
 * BeginUse to get its EndUse before TearDown. SetUp builds the keytab, then the name, then the
 * credential, and undoes the earlier steps when a later one fails.
 */
#include "security/kerberos/kerberos_acceptor.h"

#include <cstring>

#include "security/kerberos/gss_support.h"
#include "security/kerberos/kerberos_server.h"

namespace ryx::security {

namespace {
using Api = KerberosAuthenticationAPI;
}  // namespace

KerberosAcceptor &KerberosAcceptor::Instance()
{
    // Never destroyed: server objects may outlive static destruction.
    static auto *acceptor = new KerberosAcceptor();
    return *acceptor;
}

AuthResult KerberosAcceptor::Join(const char *principal, KeytabValue keytab)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // After the wait, READY means this caller only joins; NONE, including after an earlier failed
    // set-up, means this caller runs the set-up itself.
    mChanged.wait(lock, [this] { return mState != State::RUNNING; });
    if (mState == State::READY) {
        ++mUsers;
        return {0, "ServerInit Succeed"};
    }
    mState = State::RUNNING;
    // Released during SetUp so EndUse and Leave are not held behind slow Kerberos calls; the
    // RUNNING state keeps other joiners and BeginUse callers waiting meanwhile.
    lock.unlock();
    AuthResult result = SetUp(principal, keytab);
    lock.lock();
    if (result.Ok()) {
        mState = State::READY;
        ++mUsers;
    } else {
        mState = State::NONE;
    }
    // Wakes everyone blocked on RUNNING, whether the set-up succeeded or left the state at NONE.
    mChanged.notify_all();
    return result;
}

AuthResult KerberosAcceptor::SetUp(const char *principal, KeytabValue keytab)
{
    // Held across keytab set-up and credential acquisition so a client set-up cannot repoint the
    // process's Kerberos environment between the two steps.
    std::lock_guard<std::mutex> setup(Api::SetupLock());
    AuthResult result = mKerberosContext.KerberosInitKeytab(keytab, principal, KerberosServer::KEYTAB_NAME);
    if (!result.Ok()) {
        return result;
    }
    OM_uint32 minor = 0;
    OM_uint32 major = GssImportName(principal, &gUserNameOid, mServerName, minor);
    if (major != GSS_S_COMPLETE) {
        mKerberosContext.KerberosDestroyKeytab();
        return {GssFailureCode(major, minor), "gss_import_name Failed"};
    }
    major = Api::gssAcquireCredAPI(&minor, mServerName, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &mCredential,
                                   nullptr, nullptr);
    if (major != GSS_S_COMPLETE) {
        // Undoes the name and then the keytab, leaving all three members empty for the next
        // attempt.
        mCredential = GSS_C_NO_CREDENTIAL;
        OM_uint32 ignored = 0;
        Api::gssReleaseNameAPI(&ignored, &mServerName);
        mServerName = GSS_C_NO_NAME;
        mKerberosContext.KerberosDestroyKeytab();
        return {GssFailureCode(major, minor), "gss_acquire_cred Failed"};
    }
    return result;
}

void KerberosAcceptor::TearDown()
{
    OM_uint32 minor = 0;
    if (mCredential != GSS_C_NO_CREDENTIAL) {
        Api::gssReleaseCredAPI(&minor, &mCredential);
        mCredential = GSS_C_NO_CREDENTIAL;
    }
    if (mServerName != GSS_C_NO_NAME) {
        Api::gssReleaseNameAPI(&minor, &mServerName);
        mServerName = GSS_C_NO_NAME;
    }
    mKerberosContext.KerberosDestroyKeytab();
}

void KerberosAcceptor::Leave()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // An unmatched Leave is ignored rather than driving the user count negative.
    if (mUsers <= 0) {
        return;
    }
    --mUsers;
    if (mUsers != 0) {
        return;
    }
    // The wait releases mMutex until every BeginUse has had its EndUse, so the credential is never
    // released under a running acceptance.
    mChanged.wait(lock, [this] { return mActive == 0; });
    // A server may have joined while the acceptances drained.
    if (mUsers == 0 && mState == State::READY) {
        TearDown();
        mState = State::NONE;
        mChanged.notify_all();
    }
}

bool KerberosAcceptor::BeginUse(gss_cred_id_t &credential)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mState != State::RUNNING; });
    if (mState != State::READY) {
        return false;
    }
    // mActive counts callers that hold a copy of the credential; Leave's teardown waits on it.
    ++mActive;
    credential = mCredential;
    return true;
}

void KerberosAcceptor::EndUse()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // notify_all wakes a Leave waiting for mActive to reach 0.
    --mActive;
    mChanged.notify_all();
}

}  // namespace ryx::security
