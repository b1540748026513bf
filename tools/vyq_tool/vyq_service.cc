/*
 * Wraps the key-management library for the key tool. Initialize points OpenSSL loading at the
 * installed libraries, opens the primary and standby key stores with a KeInitConfig, and gives
 * domains 1 to 3 a first master key where they have none; mIsInit makes repeated calls no-ops
 * until Finalize. The command methods then encrypt a password or a file under a domain, renew the
 * domains' master keys, or erase the stores, each logging its failure before returning -1.
 */
#include "tools/vyq_tool/vyq_service.h"

#include <cstdlib>
#include <sstream>

#include "chkmem.h"
#include "common/version/version_record.h"
#include "fabdl.h"
#include "keymgmt/ke_proc_lock.h"
#include "tools/vyq_tool/vyq_env.h"
#include "tools/vyq_tool/vyq_log.h"
#include "tools/vyq_tool/vyq_util.h"

namespace ryx {
namespace {

// Domains 0 to 3, of which only 1 to 3 get keys when the stores open.
constexpr int32_t DOMAIN_COUNT = 4;
constexpr uint32_t ROLE_MASTER = 1;
constexpr uint32_t SYMMETRIC_ALG_ID = 9;
constexpr uint32_t HMAC_ALG_ID = 2054;
constexpr uint32_t TLS_KEY_DOMAIN = 0;
constexpr uint32_t FIRST_DOMAIN = 1;
constexpr uint32_t LAST_DOMAIN = 3;
constexpr int KE_LOG_ALL = 5;
// Owner read-only permissions for the written cipher files.
constexpr int OUTPUT_MODE = 0400;

std::string Num(long long value)
{
    return std::to_string(value);
}

}  // namespace

// Empty paths select the default stores under HOME. A second call returns at once, so opening
// other stores needs Finalize first, as SecureEraseAllKeyStore does.
int VyqService::Initialize(std::string primary, std::string standby)
{
    if (mIsInit) {
        return 0;
    }
    if (SetSslPath() != 0) {
        VYQ_LOG_ERROR("Failed to set SSL path.");
        return -1;
    }
    if (InitVyq(primary, standby) != 0) {
        VYQ_LOG_ERROR("Failed to initialize VYQ.");
        return -1;
    }
    mIsInit = true;
    return 0;
}

int VyqService::SetSslPath()
{
    // For RYX_HOME R, version V and binary type T this is R/quarn/V/T/lib/common/openssl/, and
    // both libraries must resolve there.
    std::string libDir =
        mEnv->GetRyxHome() + "/quarn/" + mEnv->GetVersion() + "/" + mEnv->GetBinaryType() + "/lib/common/openssl/";
    std::string sslPath = libDir + "libssl.so";
    std::string ssl;
    if (GetRealPath(sslPath, ssl) != 0) {
        VYQ_LOG_ERROR("Invalid ssl path:" + sslPath);
        return -1;
    }
    std::string cryptoPath = libDir + "libcrypto.so";
    std::string crypto;
    if (GetRealPath(cryptoPath, crypto) != 0) {
        VYQ_LOG_ERROR("Invalid crypt path:" + cryptoPath);
        return -1;
    }
    int ret = SetOpensslDLopenLibPath(ssl.c_str(), crypto.c_str());
    // The library call reports success with 1.
    if (ret != 1) {
        VYQ_LOG_ERROR("Failed to set OpenSsl lib path. ret:" + Num(ret));
    }
    return 0;
}

int VyqService::BuildVyqConfig(KeInitConfig &config, std::string primary, std::string standby) const
{
    if (memset_s(&config, sizeof(config), 0, sizeof(config)) != 0) {
        VYQ_LOG_ERROR("Failed to memset VYQ config.");
        return -1;
    }
    // If either path is empty both are replaced, so a given primary with an empty standby still
    // opens the two default stores.
    if (primary.empty() || standby.empty()) {
        primary = mEnv->GetHome() + "/tools/sorel/master/ksfa";
        standby = mEnv->GetHome() + "/tools/sorel/standby/ksfb";
    }
    // The copies take the terminating NUL, so a path must leave room for it.
    if (memcpy_s(config.primaryKeyStoreFile, sizeof(config.primaryKeyStoreFile), primary.c_str(), primary.size() + 1) !=
        0) {
        VYQ_LOG_ERROR("Failed to memcpy primary key store path.");
        return -1;
    }
    if (memcpy_s(config.standbyKeyStoreFile, sizeof(config.standbyKeyStoreFile), standby.c_str(), standby.size() + 1) !=
        0) {
        VYQ_LOG_ERROR("Failed to memcpy standby key store path.");
        return -1;
    }
    config.domainCount = DOMAIN_COUNT;
    config.role = ROLE_MASTER;
    // The cryptor's lock for this user, so the tool and the daemon of a tree
    // lock through one set.
    config.procLockPerm = keymgmt::PROC_LOCK_PERM;
    config.qndAlgId = SYMMETRIC_ALG_ID;
    config.hmacAlgId = HMAC_ALG_ID;
    config.semKey = keymgmt::ProcLockKey();
    return 0;
}

int VyqService::InitVyq(const std::string &primary, const std::string &standby)
{
    // Logging is set up before KeInitialize, so messages at every level during opening reach
    // VyqLogCallback.
    KeSetLoggerLevel(KE_LOG_ALL);
    KeSetLoggerCallback(VyqLogCallback);
    KeInitConfig config;
    int ret = BuildVyqConfig(config, primary, standby);
    if (ret != 0) {
        VYQ_LOG_ERROR("Failed to initialize VYQ config. ret:" + Num(ret));
        return -1;
    }
    uint32_t keRet = KeInitialize(&config);
    if (keRet != 0) {
        VYQ_LOG_ERROR("Failed to initialize VYQ config. ret:" + Num(keRet));
        return -1;
    }
    // Stores that already hold keys keep them, and only empty domains get a first one.
    ret = ActivateMissingDomainKeys();
    if (ret != 0) {
        VYQ_LOG_ERROR("Failed to initialize VYQ config. ret:" + Num(ret));
        return -1;
    }
    VYQ_LOG_INFO("Initialized VYQ config success.");
    return 0;
}

int VyqService::ActivateMissingDomainKeys()
{
    return ActivateDomainKeys(false);
}

int VyqService::ActivateNewDomainKeys()
{
    return ActivateDomainKeys(true);
}

// Walks domains 1 to 3 in order. With always false, a domain whose highest key id is nonzero is
// skipped. A failure stops the walk and leaves the earlier domains already renewed.
int VyqService::ActivateDomainKeys(bool always)
{
    for (uint32_t domain = FIRST_DOMAIN; domain <= LAST_DOMAIN; ++domain) {
        uint32_t maxId = 0;
        uint32_t ret = KeGetMaxMkID(domain, &maxId);
        if (ret != 0) {
            VYQ_LOG_ERROR("Failed to initialize VYQ, ret:" + Num(ret));
            return -1;
        }
        if (!always && maxId != 0) {
            continue;
        }
        ret = KeActiveNewKey(domain);
        if (ret != 0) {
            VYQ_LOG_ERROR("Failed to active new key, ret:" + Num(ret) + ", domainId:" + Num(domain));
            return -1;
        }
    }
    return 0;
}

// The TLS key's password is kept in domain 0, which the stores open without a
// master key: its first one comes with the first password encrypted there.
int VyqService::ActivateTlsKeyDomain()
{
    // A failed query is handled like an empty domain and leads to an activation attempt.
    uint32_t maxId = 0;
    uint32_t ret = KeGetMaxMkID(TLS_KEY_DOMAIN, &maxId);
    if (ret == 0 && maxId != 0) {
        return 0;
    }
    ret = KeActiveNewKey(TLS_KEY_DOMAIN);
    if (ret != 0) {
        VYQ_LOG_ERROR("Failed to active new key, ret:" + Num(ret) + ", domainId:" + Num(TLS_KEY_DOMAIN));
        return -1;
    }
    return 0;
}

int VyqService::UpdateMasterKey()
{
    // Renews domains 1 to 3 unconditionally and leaves domain 0 alone.
    int ret = ActivateNewDomainKeys();
    if (ret != 0) {
        VYQ_LOG_ERROR("Update master key failed, active vyq key failed, ret:" + Num(ret));
        return -1;
    }
    return 0;
}

int VyqService::EncryptKey(int domain, const std::string &plain, std::string &cipher)
{
    // Domain 0 gets its first key here, when the first encryption there is requested.
    if (domain == TLS_KEY_DOMAIN && ActivateTlsKeyDomain() != 0) {
        return -1;
    }
    uint32_t ret = KeRefreshMkMask();
    if (ret != 0) {
        VYQ_LOG_ERROR("Failed to refresh mk mask, ret: " + Num(ret));
        return -1;
    }
    char *out = nullptr;
    uint32_t outLength = 0;
    ret = KeEncryptByDomain(static_cast<uint32_t>(domain), reinterpret_cast<const uint8_t *>(plain.data()),
                            static_cast<int32_t>(plain.size()), &out, &outLength);
    if (ret != 0) {
        VYQ_LOG_ERROR("Failed to encrypt key, ret:" + Num(ret));
        return -1;
    }
    // The cipher is taken by its returned length, and the library buffer is released with
    // std::free.
    cipher.assign(out, outLength);
    std::free(out);
    VYQ_LOG_INFO("Encrypted key successfully.");
    return 0;
}

int VyqService::GetCipherTextPath(int domain, std::string &path)
{
    std::string dir;
    if (GetRealPath("./", dir) != 0) {
        VYQ_LOG_ERROR("Failed to get current path.");
        return -1;
    }
    // Output files go in the current directory: domain 1 gives en_whitelist, 2 gives
    // en_keytab_server and 3 gives en_keytab_client. Domain 0 and all others are refused, so a
    // file cannot be encrypted under the TLS domain.
    switch (domain) {
        case 2:
            path = dir + "/en_keytab_server";
            return 0;
        case 3:
            path = dir + "/en_keytab_client";
            return 0;
        case 1:
            path = dir + "/en_whitelist";
            return 0;
        default:
            VYQ_LOG_ERROR("Error domainId:" + Num(domain));
            return -1;
    }
}

int VyqService::EncryptFile(int domain, const std::string &path)
{
    // The plain content is wiped on every exit after it is read.
    std::string content;
    if (ReadFile(path, content) != 0) {
        VYQ_LOG_ERROR("File encrypt failed, failed to read file." + path);
        return -1;
    }
    std::string output;
    if (GetCipherTextPath(domain, output) != 0) {
        VYQ_LOG_ERROR("File encrypt failed, failed to get cipher text path by domainId:" + Num(domain));
        WipeString(content);
        return -1;
    }
    int ret = EncryptAndWrite(domain, content, output);
    WipeString(content);
    if (ret != 0) {
        VYQ_LOG_ERROR("File encrypt failed, failed to encrypt and write cipher text, ret:" + Num(ret));
        return -1;
    }
    VYQ_LOG_INFO("Encrypted file successfully.");
    return 0;
}

int VyqService::EncryptAndWrite(int domain, const std::string &plain, const std::string &path)
{
    std::string cipher;
    int ret = EncryptKey(domain, plain, cipher);
    if (ret != 0) {
        VYQ_LOG_ERROR("Failed to encrypt key, ret:" + Num(ret));
        return -1;
    }
    if (WriteFile(path, cipher) != 0) {
        VYQ_LOG_ERROR("Failed to write cipher text to path, path:" + path);
        // A failed write or mode change removes the output, so no partial or still-writable cipher
        // file stays.
        RemoveFile(path);
        return -1;
    }
    if (ChangeFileMode(path, OUTPUT_MODE) != 0) {
        VYQ_LOG_ERROR("Failed to change r mode for path, path:" + path);
        RemoveFile(path);
        return -1;
    }
    return 0;
}

int VyqService::SecureEraseKeyStore()
{
    uint32_t ret = KeSecureEraseKeystore();
    if (ret != 0) {
        VYQ_LOG_ERROR("Failed to secure erase all key store, ret:" + Num(ret));
        return -1;
    }
    VYQ_LOG_INFO("Erased all key store successfully.");
    return 0;
}

int VyqService::SecureEraseAllKeyStore(const std::string &primary, const std::string &standby)
{
    // Erases the stores that are open now, closes them, reopens at the given paths and erases
    // those too. Reopening also gives their empty domains first keys before they are erased.
    if (mIsInit) {
        if (SecureEraseKeyStore() != 0) {
            return -1;
        }
        Finalize();
    }
    if (Initialize(primary, standby) != 0) {
        return -1;
    }
    return SecureEraseKeyStore();
}

void VyqService::Finalize()
{
    FinalizeVyq();
}

// Clears mIsInit, so a later Initialize opens stores again.
void VyqService::FinalizeVyq()
{
    (void)KeFinalize();
    mIsInit = false;
}

std::string VyqService::GetVersionInfo() const
{
    std::ostringstream text;
    // The build id is cut to its first 7 characters.
    text << "Component Name: " << ryx::common::COMPONENT_NAME << "\n"
         << "Component version: " << ryx::common::COMPONENT_VERSION << "\n"
         << "Component AppendInfo: " << RYX_ARCH_SUFFIX << "\n"
         << "SoftWare Name: vyq_tool \n"
         << "SoftWare Build Id: " << std::string(RYX_BUILD_ID).substr(0, 7) << "\n";
    return text.str();
}

}  // namespace ryx
