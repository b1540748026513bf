// Kerberos login of the ZooKeeper client: the keytab is read, decrypted
// when it is stored encrypted, and turned into the in-memory keytab and
// credential cache that SASL's GSSAPI mechanism finds.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "chkmem.h"
#include "common/util/log_line.h"
#include "zookeeper/zk_internal.h"
#include "zookeeper/zk_security.h"

using ryx::security::AuthResult;
using ryx::security::Cryptor;
using ryx::security::KerberosAuthenticationAPI;
using ryx::security::KerberosContext;
using ryx::security::KeytabValue;
using ryx::zk::AuditFailed;
using ryx::zk::WipeAndFree;

namespace {

// Operation and step names written into the audit record of each keytab failure.
constexpr const char *kInitOperation = "RyxZookeeperInit";
constexpr const char *kDecryptStep = "DoVyqDecryp";
// Names of the in-memory keytab and credential cache that the context is asked to build; the
// MEMORY: prefix selects Kerberos's in-process store.
constexpr const char *kZkKeytabName = "MEMORY:RYXZkKTName";
constexpr const char *kZkCacheName = "MEMORY:RYXZkCCName";
// A path of up to 4096 characters plus its terminator; longer paths are rejected before realpath.
constexpr size_t kPathBufLen = 4097;
// Upper bound in bytes for a keytab file, so size + 1 stays well inside the malloc range.
constexpr long kMaxKeytabSize = 1024000000;
constexpr uint32_t kKeytabDomain = 3;
constexpr uint32_t kDomainCount = 4;

// The binding stays loaded for the life of the process, because the
// in-memory cache lives inside it and SASL reads the ticket from there on
// every reconnection. One hold is enough; later logins give theirs back.
std::atomic<bool> gBindingHeld{false};

// Each call takes a binding hold, and only the first successful caller keeps it; the atomic
// exchange orders concurrent callers. A failed Initialize takes no hold and fills error.
bool HoldBinding(std::string &error)
{
    if (KerberosAuthenticationAPI::Initialize(error) != 0) {
        return false;
    }
    if (gBindingHeld.exchange(true)) {
        KerberosAuthenticationAPI::Uninitialize();
    }
    return true;
}

}  // namespace

extern "C" {

// Reads the whole file into a malloc'd, NUL-terminated buffer that the caller owns. length gets
// the bytes actually read, which can be fewer than measured. *length is zeroed first whenever it
// is non-null, and *buffer is set only on success.
ZKGLUE_API bool GetKeyTabVal(char **buffer, uint32_t *length, const char *keytabPath)
{
    if (length != nullptr) {
        *length = 0;
    }
    if (buffer == nullptr || length == nullptr) {
        return false;
    }
    const char *shown = keytabPath != nullptr ? keytabPath : "";
    char resolved[kPathBufLen] = {0};
    FILE *file = nullptr;
    if (keytabPath == nullptr || strnlen(keytabPath, kPathBufLen) >= kPathBufLen ||
        realpath(keytabPath, resolved) == nullptr || (file = fopen(resolved, "rb")) == nullptr) {
        RYX_LOG_ERROR("Failed to read Kerberos keytab file " << shown);
        return false;
    }
    if (fseek(file, 0, SEEK_END) != 0) {
        RYX_LOG_ERROR("Failed to read Kerberos keytab file " << shown);
        (void)fclose(file);
        return false;
    }
    long size = ftell(file);
    // ftell's error result of -1 is caught by size <= 0.
    if (size <= 0 || size > kMaxKeytabSize) {
        RYX_LOG_ERROR("keytab length " << size << " is invalid, which should be positive");
        (void)fclose(file);
        return false;
    }
    rewind(file);
    auto *bytes = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (bytes == nullptr) {
        RYX_LOG_ERROR("Failed to malloc memory for keytab.");
        (void)fclose(file);
        return false;
    }
    size_t read = fread(bytes, 1, static_cast<size_t>(size), file);
    (void)fclose(file);
    // The terminator goes after the bytes read, inside the size + 1 allocation.
    bytes[read] = '\0';
    if (read == 0) {  // emptied between the measure and the read
        RYX_LOG_ERROR("keytab length " << read << " is invalid, which should be positive");
        WipeAndFree(bytes, static_cast<size_t>(size));
        return false;
    }
    *buffer = bytes;
    *length = static_cast<uint32_t>(read);
    return true;
}

// Replaces the ciphertext in *buffer with its plaintext. Past the argument check, the ciphertext
// is always freed, and every failure leaves *buffer null and *length zero. On success the caller
// owns the plaintext and must wipe it. Once Initialize has succeeded, the cryptor is uninitialised
// on both outcomes.
ZKGLUE_API bool SolveVyqRet(char **buffer, uint32_t *length, RyxZkConfParams *confParams)
{
    if (buffer == nullptr || length == nullptr || confParams == nullptr) {
        return false;
    }
    std::shared_ptr<Cryptor> cryptor = Cryptor::GetCryptor(Cryptor::GetGVYQ());
    AuthResult result = cryptor != nullptr ? cryptor->Initialize(confParams->ksfPrimaryPath, confParams->ksfStandbyPath,
                                                                 confParams->ksfBackupPath, kDomainCount)
                                           : AuthResult{1, "no cryptor"};
    if (!result.Ok()) {
        RYX_LOG_ERROR("Failed to initialize cryptor in decypting Keytab. vyqRet:" << result.code
                                                                                  << "  mMessage:" << result.message);
        AuditFailed(kInitOperation, kDecryptStep);
        free(*buffer);
        *buffer = nullptr;
        *length = 0;
        return false;
    }
    char *plain = nullptr;
    int plainLength = 0;
    result = cryptor->Decrypt(kKeytabDomain, *buffer, &plain, &plainLength);
    free(*buffer);  // cipher text: nothing secret
    *buffer = nullptr;
    *length = 0;
    if (result.Ok() && plain != nullptr && plainLength > 0) {
        // A failed UnInitialize fails the whole call, and the plaintext is wiped instead of handed
        // out.
        AuthResult un = cryptor->UnInitialize();
        if (!un.Ok()) {
            WipeAndFree(plain, static_cast<size_t>(plainLength));
            RYX_LOG_ERROR("SecuredInfoRepo::UnInitialize CryptorResult Fail. vyqRet:" << un.code
                                                                                      << "  mMessage:" << un.message);
            AuditFailed(kInitOperation, kDecryptStep);
            return false;
        }
        *buffer = plain;
        *length = static_cast<uint32_t>(plainLength);
        return true;
    }
    // A buffer handed out along with a failure may still hold plain bytes.
    WipeAndFree(plain, plainLength > 0 ? static_cast<size_t>(plainLength) : 0);
    RYX_LOG_ERROR("Failed to decrypt kerberos keytab");
    AuditFailed(kInitOperation, kDecryptStep);
    (void)cryptor->UnInitialize();
    return false;
}

// On success *buffer holds the plain keytab bytes, decrypted first when confParams marks the file
// encrypted. Decrypt failures are audited inside SolveVyqRet.
ZKGLUE_API bool GetDecyptKerberosKeytab(char **buffer, uint32_t *length, const char *keytabPath,
                                        RyxZkConfParams *confParams)
{
    if (confParams == nullptr) {
        return false;
    }
    if (!GetKeyTabVal(buffer, length, keytabPath)) {
        RYX_LOG_ERROR("Fail to get keyTable value. keyTable path:" << (keytabPath != nullptr ? keytabPath : ""));
        AuditFailed(kInitOperation, kDecryptStep);
        return false;
    }
    if (confParams->isKeytabEncrypt) {
        if (!SolveVyqRet(buffer, length, confParams)) {
            return false;
        }
        RYX_LOG_INFO("Getting PlainText of Keytab Success");
        return true;
    }
    RYX_LOG_INFO("Getting Unencrypted Keytab Success");
    return true;
}

// Fetches the plain keytab, takes the binding hold, then builds the cache under SetupLock. Once
// fetched, the plaintext is wiped on every path.
ZKGLUE_API bool KeyTabInitial(KerberosContext *context, const char *principal, const char *keytabPath,
                              RyxZkConfParams *confParams)
{
    if (context == nullptr) {
        RYX_LOG_ERROR("zkClient init authentication failed. Error info: no Kerberos context");
        return false;
    }
    char *bytes = nullptr;
    uint32_t length = 0;
    if (!GetDecyptKerberosKeytab(&bytes, &length, keytabPath, confParams)) {
        return false;
    }
    std::string error;
    if (!HoldBinding(error)) {
        WipeAndFree(bytes, length);
        RYX_LOG_ERROR("zkClient init authentication failed. Error info: " << error);
        return false;
    }
    AuthResult result;
    {
        // The context resolves its cache through KRB5CCNAME: a secured RPC
        // client set up at the same moment must not see the names switch.
        std::lock_guard<std::mutex> guard(KerberosAuthenticationAPI::SetupLock());
        KeytabValue keytab;
        keytab.data = reinterpret_cast<const uint8_t *>(bytes);
        keytab.length = length;
        // Builds the in-memory keytab from the plaintext, then a credential cache for principal,
        // under the two MEMORY: names.
        result = context->KerberosInitCCache(keytab, principal, kZkKeytabName, kZkCacheName);
    }
    WipeAndFree(bytes, length);
    if (!result.Ok()) {
        RYX_LOG_ERROR("zkClient init authentication failed. Error info: " << result.message);
        return false;
    }
    RYX_LOG_INFO("Zookeeper keytab kinit Success");
    return true;
}

}  // extern "C"
