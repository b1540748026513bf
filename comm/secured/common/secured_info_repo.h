// Option store of every secured server and client: checks the option map
// when the owner initialises, finds the TLS files, and reads and decrypts the
// protected secrets (TLS key password, keytab, whitelist) through the cryptor,
// which each secret read initialises and uninitialises anew.
//
// Keys are exact and case-sensitive; a missing key reads as "". A switch is on
// only for the exact text "true". Cryptor domains: 0 TLS key password,
// 1 whitelist, 2 server keytab, 3 client keytab.
//
// No lock: it belongs to one secured object. Failures return false and leave
// their text in the calling thread's mLastErrorMessage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "comm/secured/common/secured_api.h"
#include "security/encryption/cryptor.h"

namespace ryx::rpc {

// Domains of the cryptor, one per kind of secret.
constexpr uint32_t CRYPTOR_DOMAIN_TLS_KEY = 0;
constexpr uint32_t CRYPTOR_DOMAIN_WHITELIST = 1;
constexpr uint32_t CRYPTOR_DOMAIN_SERVER_KEYTAB = 2;
constexpr uint32_t CRYPTOR_DOMAIN_CLIENT_KEYTAB = 3;
constexpr uint32_t SENSITIVE_OVERWRITE_TIMES = 5;

class SAFEWIRE_API SecuredInfoRepo {
public:
    // An encrypted keytab is decrypted in the domain of the keytab the owner
    // presents: a client's own, or the server keytab for a server and for a
    // client that speaks as the server principal.
    explicit SecuredInfoRepo(bool isClient)
        : SecuredInfoRepo(isClient, isClient ? CRYPTOR_DOMAIN_CLIENT_KEYTAB : CRYPTOR_DOMAIN_SERVER_KEYTAB)
    {}
    SecuredInfoRepo(bool isClient, uint32_t keytabDomain) : mIsClient(isClient), mKeytabDomain(keytabDomain) {}

    bool Initialize(bool tls, bool authentication, bool authorization,
                    const std::map<std::string, std::string> &options);
    bool UnInitialize() const { return true; }
    std::string GetOptionsValue(const std::string &key) const;
    // Whole content of the file the key names; "" when it cannot be read.
    std::string GetValFromFile(const std::string &key) const;
    bool SetServerTlsConfig();
    bool SetClientTlsConfig();
    bool SetAuthenConfig();
    bool GetCryptorInitialPath();

    // password: the decrypted buffer (encrypted form) or the stored text
    // (plain form); see the owners for who wipes and frees it.
    bool GetTLSKey(std::string &keyPath, unsigned &keyPathLength, void *&password, int &passwordLength);
    // keytab: a malloc buffer the caller wipes and frees.
    bool GetKerberosKeytab(void *&keytab, unsigned &length, bool unused);
    bool GetKeyTabVal(char *&keytab, unsigned &length);
    bool GetWhitelist(std::string &text, unsigned &length, bool unused);
    bool GetTLSCertPath(std::string &path, unsigned &length);
    bool GetTLSCaCertPath(std::string &path, unsigned &length);
    bool GetTLSCrlPath(std::string &path, unsigned &length);
    std::string GetAuthType() const { return GetOptionsValue("auth.type"); }
    std::string GetAuthorType() const { return GetOptionsValue("author.type"); }
    std::string &GetServerPrincipal() { return mServerPrincipal; }
    std::string &GetClientPrincipal() { return mClientPrincipal; }
    bool IsKeyEncrypted() const { return mKeyEncrypted; }
    // Wipes the stored plain key password (after a copy was handed out).
    void WipeKeyPassword();

    static thread_local std::string mLastErrorMessage;

private:
    // Head of the secret reads: key-store paths and an initialised cryptor.
    bool PrepareCryptor(const char *initFailurePrefix);
    // Decrypts text in domain; on success out is a malloc buffer of length bytes.
    bool DecryptSecret(uint32_t domain, const std::string &text, char *&out, int &length);
    void ReleaseCryptor();

    std::map<std::string, std::string> mOptions;
    bool mIsClient;
    uint32_t mKeytabDomain;
    bool mKeyEncrypted = false;
    std::string mKeyPath;
    std::string mCertPath;
    std::string mCaCertPath;
    std::string mCrlPath;
    std::string mKeyPassword;
    std::string mClientPrincipal;
    std::string mServerPrincipal;
    std::string mPrimaryPath;
    std::string mStandbyPath;
    std::string mBackupPath;
    uint32_t mDomainCount = 4;
    bool mKeytabEncrypted = false;
    std::string mKeytabPath;
    bool mWhitelistEncrypted = false;
    std::string mWhitelistContent;
    std::shared_ptr<ryx::security::Cryptor> mCryptor;
};

}  // namespace ryx::rpc
