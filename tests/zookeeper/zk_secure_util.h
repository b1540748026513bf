// Fixtures of the secured session's tests: key stores holding the
// enciphered keytab and key passwords, certificates, the install tree of the
// scripted client and the SASL library, and checks that run in a forked
// child (the cryptor count, the bindings, the session and the environment are
// process-wide).
#pragma once

#include <dlfcn.h>
#include <krb5/krb5.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "security/kdc_env.h"
#include "security/keystore_support.h"
#include "support/scoped_env.h"
#include "support/test_pki.h"
#include "zk_test_util.h"
#include "zookeeper/zk_security.h"

namespace ryx::test {

// Library directory taken from a build definition.
constexpr const char *kZkSecureLibDir = RYX_ZK_SECURE_LIB_DIR;
// Plain key password: written to the password files, protecting the issued client key, and the
// last part of PlainCertText.
constexpr const char *kKeyPassword = "zk-key-pass";

// For use inside ZK_IN_CHILD: a failed condition prints its text and exits 1, which the parent's
// EXPECT_EXIT sees as a non-zero code.
#define ZK_CHECK(cond)                                                              \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "CHECK FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            exit(1);                                                                \
        }                                                                           \
    } while (0)
// Evaluates each side once and prints both through operator<<, so both types must be streamable.
#define ZK_CHECK_EQ(got, want)                                                                                         \
    do {                                                                                                               \
        auto g_ = (got);                                                                                               \
        auto w_ = (want);                                                                                              \
        if (!(g_ == w_)) {                                                                                             \
            std::cerr << "CHECK FAILED " << __FILE__ << ":" << __LINE__ << ": " << #got << " = <" << g_ << ">, want <" \
                      << w_ << ">" << std::endl;                                                                       \
            exit(1);                                                                                                   \
        }                                                                                                              \
    } while (0)
// Runs the block in a forked child, which ends with exit(0) so that
// LeakSanitizer looks at it.
#define ZK_IN_CHILD(...)                          \
    do {                                          \
        GTEST_FLAG_SET(death_test_style, "fast"); \
        EXPECT_EXIT(                              \
            {                                     \
                __VA_ARGS__;                      \
                exit(0);                          \
            },                                    \
            ::testing::ExitedWithCode(0), "");    \
    } while (0)

// Made once per suite: key stores with the domain-3 keytab (any bytes
// stand in when no KDC runs) and the key passwords, plus certificates.
class ZkSecureFixture {
public:
    // mDir is declared before mPki, so the temporary directory exists before the PKI is built over
    // its path.
    ZkSecureFixture() : mPki(mDir.Path()) {}

    // Returns true only if the PKI, the issued certificate and every key-store entry succeeded;
    // callers must not use the fixture otherwise.
    bool Make()
    {
        Kdc kdc;
        // Uses the KDC client's keytab when a KDC is available, otherwise a small file written
        // here; the explicit length 14 keeps the embedded NUL byte.
        mKeytab = Kdc::Available()
                      ? kdc.client.keytabPath
                      : WriteFile(mDir.Path() + "/stand_in.keytab", std::string("\x05\x02keytab\0bytes", 14));
        // The plain password that the domain 0 and domain 1 cipher files are made from.
        WriteFile(mDir.Path() + "/password", kKeyPassword);
        // A password containing a comma, used for the four-part format check.
        WriteFile(mDir.Path() + "/comma_password", "zk,pass");
        // Issues the "zkclient" certificate with its key protected by kKeyPassword.
        mIssued = mPki.Issue("zkclient", "zkclient", kKeyPassword);
        // Each entry gives a domain, a plain source file and the cipher file to write; the keytab
        // goes to EncKeytab under domain 3.
        return mPki.Ok() && mIssued.ok &&
               mStores.Make({{3, mKeytab, EncKeytab()},
                             {0, mDir.Path() + "/password", mDir.Path() + "/password.d0"},
                             {1, mDir.Path() + "/password", mDir.Path() + "/password.d1"},
                             {0, mDir.Path() + "/comma_password", mDir.Path() + "/comma_password.d0"}});
    }

    const std::string &Keytab() const { return mKeytab; }
    // Must match the cipher output path given to mStores.Make.
    std::string EncKeytab() const { return mDir.Path() + "/client.keytab.d3"; }
    std::string Ca() const { return mPki.CaCert(); }
    const IssuedCert &Issued() const { return mIssued; }
    // "ca,cert,key," and the cipher text of the named password file.
    std::string Prefix() const { return Ca() + "," + mIssued.cert + "," + mIssued.key + ","; }
    // The default is the domain-0 cipher of kKeyPassword, which DecryptPassWord can turn into
    // PlainCertText.
    std::string CertText(const std::string &cipherFile = "password.d0") const
    {
        return Prefix() + ReadFile(mDir.Path() + "/" + cipherFile);
    }
    std::string PlainCertText() const { return Prefix() + kKeyPassword; }
    const KeyStores &Stores() const { return mStores; }
    const std::string &Dir() const { return mDir.Path(); }

    // Configuration record over this fixture's key stores (texts live here).
    RyxZkConfParams Conf(bool keytabEncrypted, int connectTimeout = 5) const
    {
        // Fields not set below stay zeroed.
        RyxZkConfParams conf{};
        // The record holds pointers into this fixture's strings, so it is valid only while the
        // fixture lives; forked children keep their own copies.
        conf.ksfPrimaryPath = mPrimary.c_str();
        conf.ksfStandbyPath = mStandby.c_str();
        conf.ksfBackupPath = mBackup.c_str();
        conf.connectTimeout = connectTimeout;
        conf.isKeytabEncrypt = keytabEncrypted;
        return conf;
    }

private:
    // Declaration order is construction order: mDir before mPki, and mStores before the three path
    // copies that read from it.
    TempDir mDir;
    TestPki mPki;
    KeyStores mStores;
    IssuedCert mIssued;
    std::string mKeytab;
    // Copies of the store paths that Conf points into.
    std::string mPrimary = mStores.Primary();
    std::string mStandby = mStores.Standby();
    std::string mBackup = mStores.Backup();
};

// The process environment of the install tree.
struct InstallTreeEnv {
    // RYX_HOME comes from a build definition.
    ScopedEnv home{"RYX_HOME", std::string(RYX_ZK_SECURE_HOME)};
    ScopedEnv version{"RYX_VERSION", std::string("test")};
    ScopedEnv type{"RYX_BINARY_TYPE", std::string("linux-x86_64")};
};

// A final UnInitialize of the cryptor finds nothing left to finalise.
inline bool CryptorCountBalanced()
{
    // Gets the cryptor for the process's global handle and calls UnInitialize once more.
    auto cryptor = ryx::security::Cryptor::GetCryptor(ryx::security::Cryptor::GetGVYQ());
    auto result = cryptor->UnInitialize();
    // Code 1 with "Error: Already unInitialized" means nothing was left to finalise; any other
    // result means an initialise was unmatched, and this call has closed it.
    return result.code == 1 && result.message == "Error: Already unInitialized";
}

// Looks into the process's in-memory keytab and cache through the Kerberos
// library the binding loaded.
struct KrbLook {
    // Resolves a symbol from the library handle the binding loaded, so the lookups see the same
    // in-memory keytab and cache as the code under test.
    template <typename F>
    static F Fn(const char *name)
    {
        return reinterpret_cast<F>(dlsym(ryx::security::KerberosAuthenticationAPI::krb5Handle, name));
    }
    // The client principal of the cache's first credential with a server
    // starting with "krbtgt/", or "".
    static std::string TgtClient(const char *cacheName)
    {
        // Returns "" when no context can be made.
        krb5_context ctx = nullptr;
        if (ryx::security::KerberosAuthenticationAPI::krb5InitContextAPI(&ctx) != 0) {
            return "";
        }
        std::string found;
        krb5_ccache cache = nullptr;
        auto startSeq = Fn<decltype(&krb5_cc_start_seq_get)>("krb5_cc_start_seq_get");
        auto next = Fn<decltype(&krb5_cc_next_cred)>("krb5_cc_next_cred");
        auto endSeq = Fn<decltype(&krb5_cc_end_seq_get)>("krb5_cc_end_seq_get");
        auto unparse = Fn<decltype(&krb5_unparse_name)>("krb5_unparse_name");
        auto freeName = Fn<decltype(&krb5_free_unparsed_name)>("krb5_free_unparsed_name");
        krb5_cc_cursor cursor;
        // Credentials are read only when the name resolves and iteration can start.
        if (ryx::security::KerberosAuthenticationAPI::krb5CCResolveAPI(ctx, cacheName, &cache) == 0 &&
            startSeq(ctx, cache, &cursor) == 0) {
            krb5_creds creds;
            // Stops at the first credential whose server name starts with "krbtgt/".
            while (found.empty() && next(ctx, cache, &cursor, &creds) == 0) {
                char *server = nullptr;
                char *client = nullptr;
                if (unparse(ctx, creds.server, &server) == 0 && unparse(ctx, creds.client, &client) == 0 &&
                    std::string(server).rfind("krbtgt/", 0) == 0) {
                    found = client;
                }
                // Both names and the credential contents are freed for every credential, matched
                // or not.
                freeName(ctx, server);
                freeName(ctx, client);
                ryx::security::KerberosAuthenticationAPI::krb5FreeCredContentsAPI(ctx, &creds);
            }
            endSeq(ctx, cache, &cursor);
        }
        // Closed only if resolving gave a cache.
        if (cache != nullptr) {
            ryx::security::KerberosAuthenticationAPI::krb5CCCloseAPI(ctx, cache);
        }
        ryx::security::KerberosAuthenticationAPI::krb5FreeContextAPI(ctx);
        return found;
    }
    // Entries in a keytab.
    static int KeytabEntries(const char *name)
    {
        krb5_context ctx = nullptr;
        if (ryx::security::KerberosAuthenticationAPI::krb5InitContextAPI(&ctx) != 0) {
            return -1;
        }
        auto startSeq = Fn<decltype(&krb5_kt_start_seq_get)>("krb5_kt_start_seq_get");
        auto next = Fn<decltype(&krb5_kt_next_entry)>("krb5_kt_next_entry");
        auto endSeq = Fn<decltype(&krb5_kt_end_seq_get)>("krb5_kt_end_seq_get");
        int count = 0;
        krb5_keytab kt = nullptr;
        krb5_kt_cursor cursor;
        if (ryx::security::KerberosAuthenticationAPI::krb5KTResolveAPI(ctx, name, &kt) == 0 &&
            startSeq(ctx, kt, &cursor) == 0) {
            krb5_keytab_entry entry;
            // Counts and frees each entry until the iteration reports its end.
            while (next(ctx, kt, &entry, &cursor) == 0) {
                ++count;
                ryx::security::KerberosAuthenticationAPI::krb5KTFreeEntryAPI(ctx, &entry);
            }
            endSeq(ctx, kt, &cursor);
        }
        if (kt != nullptr) {
            ryx::security::KerberosAuthenticationAPI::krb5KTCloseAPI(ctx, kt);
        }
        ryx::security::KerberosAuthenticationAPI::krb5FreeContextAPI(ctx);
        return count;
    }
};

// Reports a missing variable as "<unset>", so an unset variable never compares equal to an empty
// one.
inline std::string Env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "<unset>";
}

}  // namespace ryx::test
