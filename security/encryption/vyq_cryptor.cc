/*
 * Implements the cryptor over the key-management library, whose state lives in the process-wide
 * g_vyqConfig behind mVyqMutex. Initialize is counted: the first successful call resolves the key
 * store paths into a fresh configuration, installs the log callback, starts the library and gives
 * each of domains 1 to 3 a first master key if it has none. Later calls only raise mCount, and
 * UnInitialize finalizes the library only when the count returns to zero. Encrypt and Decrypt
 * check their arguments and refresh the master key mask before each library call; ReEncrypt does
 * not refresh. IsRootKeyExpired rates the root key's expiry against a lead time in days.
 */
#include "security/encryption/vyq_cryptor.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "chkmem.h"
#include "common/util/log_line.h"
#include "keymgmt/ke_proc_lock.h"
#include "vyq.h"

namespace ryx::security {

namespace {
// The parameter checks accept domains 0 to MAX_DOMAIN. Initialize demands exactly DOMAIN_COUNT
// domains and seeds keys only in 1 to DOMAIN_COUNT - 1.
constexpr uint32_t MAX_DOMAIN = 3;
constexpr uint32_t DOMAIN_COUNT = 4;
constexpr uint32_t QND_ALG_ID = 9;
constexpr uint32_t HMAC_ALG_ID = 2054;
constexpr uint32_t ROLE_MASTER = 1;
constexpr const char *INIT_RESULT_TEXT =
    "If Initialize succeeds, return KE_RET_SUCCESS(0), else return KE_RET_FAILURE(1)";
constexpr const char *UNINIT_RESULT_TEXT =
    "If UnInitialize succeeds, return KE_RET_SUCCESS(0), else return KE_RET_FAILURE(1)";
constexpr const char *ERASE_RESULT_TEXT =
    "If EraseSensitiveDataSafely succeeds, return KE_RET_SUCCESS(0), else return KE_RET_FAILURE(1)";
constexpr const char *NO_USER_TEXT = "Failed to obtain user name.";
constexpr const char *DOMAIN_RANGE_TEXT = "Error: domainID is not in the specified range";

AuthResult Result(int32_t code, const std::string &message)
{
    AuthResult r;
    r.code = code;
    r.message = message;
    return r;
}

// Canonical form of path into dest; false when it does not resolve or fit.
bool ResolveInto(const char *path, char *dest, size_t destSize, const char *resolveText, const char *copyText,
                 AuthResult &result)
{
    // realpath requires the path to exist, so a key store file not yet on disk makes Initialize
    // fail with the resolve text.
    char resolved[PATH_MAX + 1] = {};
    if (realpath(path, resolved) == nullptr) {
        result = Result(1, resolveText);
        return false;
    }
    if (strcpy_s(dest, destSize, resolved) != CHKMEM_EOK) {
        result = Result(1, copyText);
        return false;
    }
    return true;
}

void VyqLogLine(int32_t level, const std::string &text)
{
    if (ryx::common::LogAdmits(level)) {
        // The line number in the prefix is the line of this statement, so it is the same for every
        // message.
        ryx::common::LogHandOver(level, "vyq_cryption:" + std::to_string(__LINE__) + "] " + text);
    }
}
}  // namespace

std::shared_ptr<Cryptor> Cryptor::GetCryptor(const std::string &name)
{
    // Any other name yields an empty pointer, and so does a failed allocation.
    if (name != GetGVYQ()) {
        return nullptr;
    }
    return std::shared_ptr<Cryptor>(new (std::nothrow) VyqCryptor());
}

AuthResult Cryptor::EraseSensitiveDataSafely(char *buffer, uint32_t overwriteTimes, int length)
{
    // The checks run in this order, so a zero length is reported before a null buffer. A negative
    // length passes them and fails inside the loop with the erase text. Example: overwriteTimes 3
    // and length 16 zero the same 16 bytes three times.
    if (length == 0) {
        return Result(1, "Error: plainText length is not as expected, please check input plainText length");
    }
    if (overwriteTimes == 0) {
        return Result(1, "Error: overwriteTimes is not as expected, please check input overwtrieTimes");
    }
    if (buffer == nullptr) {
        return Result(1, "Error: no content for plainText");
    }
    for (uint32_t i = 0; i < overwriteTimes; ++i) {
        if (length < 0 || memset_s(buffer, static_cast<size_t>(length), 0, static_cast<size_t>(length)) != CHKMEM_EOK) {
            return Result(1, ERASE_RESULT_TEXT);
        }
    }
    return Result(0, ERASE_RESULT_TEXT);
}

void UserDefiVyqLogCallback(int level, const char *text)
{
    if (text == nullptr) {
        VyqLogLine(ryx::common::LOG_LEVEL_ERROR, "vyq log msg is null");
        return;
    }
    // The library's levels 1, 2 and 3 map to error, warn and info. Any other level logs a mismatch
    // notice at error and drops the library's text.
    switch (level) {
        case 1:
            VyqLogLine(ryx::common::LOG_LEVEL_ERROR, text);
            break;
        case 2:
            VyqLogLine(ryx::common::LOG_LEVEL_WARN, text);
            break;
        case 3:
            VyqLogLine(ryx::common::LOG_LEVEL_INFO, text);
            break;
        default:
            VyqLogLine(ryx::common::LOG_LEVEL_ERROR, "vyq log level not match");
            break;
    }
}

void VyqCryptor::FreeVyqConf()
{
    // free of a null pointer does nothing, so calling this when no configuration exists is a
    // no-op.
    free(g_vyqConfig);
    g_vyqConfig = nullptr;
}

AuthResult VyqCryptor::InitVyqConf(const char *primaryPath, const char *standbyPath, uint32_t domainCount)
{
    // Any earlier configuration is dropped first, so each call starts from a zeroed one. A path
    // that does not resolve frees it again and returns that path's result.
    FreeVyqConf();
    g_vyqConfig = static_cast<KeInitConfig *>(calloc(1, sizeof(KeInitConfig)));
    if (g_vyqConfig == nullptr) {
        return Result(1, "g_vyqConfig error.");
    }
    AuthResult result;
    if (!ResolveInto(primaryPath, g_vyqConfig->primaryKeyStoreFile, sizeof(g_vyqConfig->primaryKeyStoreFile),
                     "Failed to direct ksfPrimaryPath.", "Failed to memset.", result) ||
        !ResolveInto(standbyPath, g_vyqConfig->standbyKeyStoreFile, sizeof(g_vyqConfig->standbyKeyStoreFile),
                     "Failed to direct ksfStandbyPath.", "Failed to memset.", result)) {
        FreeVyqConf();
        return result;
    }
    g_vyqConfig->domainCount = static_cast<int32_t>(domainCount);
    g_vyqConfig->role = ROLE_MASTER;
    // The user's own lock, which the key tool of the same user shares.
    g_vyqConfig->procLockPerm = ryx::keymgmt::PROC_LOCK_PERM;
    g_vyqConfig->qndAlgId = QND_ALG_ID;
    g_vyqConfig->hmacAlgId = HMAC_ALG_ID;
    g_vyqConfig->semKey = ryx::keymgmt::ProcLockKey();
    return Result(0, "");
}

AuthResult VyqCryptor::Initialize(const char *primaryPath, const char *standbyPath, const char *backupPath,
                                  uint32_t domainCount)
{
    std::lock_guard<std::mutex> lock(mVyqMutex);
    // Under the mutex, a later call only raises the count without looking at the paths or
    // domainCount, so a second caller with different paths shares the first configuration.
    if (mCount.load() != 0) {
        mCount.fetch_add(1);
        return Result(0, "Ok: Initialize successfully");
    }
    // Counted only once the layer is up: a failed first attempt leaves nothing
    // to undo, and the next Initialize tries again.
    if (primaryPath == nullptr || standbyPath == nullptr || backupPath == nullptr || domainCount != DOMAIN_COUNT) {
        // A domainCount other than DOMAIN_COUNT is refused before anything is allocated.
        return Result(1, "Error: input param error");
    }
    AuthResult conf = InitVyqConf(primaryPath, standbyPath, domainCount);
    if (!conf.Ok()) {
        return conf;
    }
    KeSetLoggerLevel(5);
    KeSetLoggerCallback(UserDefiVyqLogCallback);
    if (KeInitialize(g_vyqConfig) != KE_RET_SUCCESS) {
        FreeVyqConf();
        return Result(1, "Failed to Initialize vyq configuration.");
    }
    uint32_t code = KE_RET_SUCCESS;
    // Domain 0 is never seeded. A domain whose highest key id cannot be read is skipped, and one
    // that reads 0 gets a new active key. If any activation fails, code keeps the last failing
    // code, and the library is finalized and the configuration freed before that code is returned.
    for (uint32_t domain = 1; domain < DOMAIN_COUNT; ++domain) {
        uint32_t maxId = 0;
        if (KeGetMaxMkID(domain, &maxId) == KE_RET_SUCCESS && maxId == 0) {
            uint32_t ret = KeActiveNewKey(domain);
            if (ret != KE_RET_SUCCESS) {
                code = ret;
            }
        }
    }
    if (code != KE_RET_SUCCESS) {
        KeFinalize();
        FreeVyqConf();
        return Result(static_cast<int32_t>(code), INIT_RESULT_TEXT);
    }
    mCount.fetch_add(1);
    return Result(0, INIT_RESULT_TEXT);
}

AuthResult VyqCryptor::UnInitialize()
{
    std::lock_guard<std::mutex> lock(mVyqMutex);
    // Example: after two Initialize calls, the first UnInitialize brings the count to 1 and
    // returns "still working", and the second reaches 0 and finalizes. A third goes to -1, is
    // reset to 0 and reports an error.
    int count = mCount.fetch_sub(1) - 1;
    if (count < 0) {
        mCount.store(0);
        return Result(1, "Error: Already unInitialized");
    }
    if (count > 0) {
        return Result(0, "Ok: Initialize still working");
    }
    // The library's finalize code is returned as is; the configuration is freed whatever that code
    // is.
    uint32_t ret = KeFinalize();
    FreeVyqConf();
    return Result(static_cast<int32_t>(ret), UNINIT_RESULT_TEXT);
}

AuthResult VyqCryptor::VerifyEncryptParams(uint32_t domain, const char *plainText, int length, char **cipherText) const
{
    // domain is unsigned, so only values above MAX_DOMAIN are out of range.
    if (domain > MAX_DOMAIN) {
        return Result(1, DOMAIN_RANGE_TEXT);
    }
    if (plainText == nullptr || cipherText == nullptr) {
        return Result(1, "Error: no content for plainText or cipherText");
    }
    // A non-null output pointer is refused rather than overwritten.
    if (*cipherText != nullptr) {
        return Result(1, "Error: cipherText pointer isn't initialized with nullptr");
    }
    if (length == 0) {
        return Result(1, "Error: plainText length is not as expected, please check input plainText length");
    }
    // Every operation except RefreshMkMask refuses to run when USER was unset at load time.
    if (g_userName == nullptr) {
        return Result(1, NO_USER_TEXT);
    }
    return Result(0, "");
}

AuthResult VyqCryptor::VerifyDecryptParams(uint32_t domain, const char *cipherText, char **plainText) const
{
    if (domain > MAX_DOMAIN) {
        return Result(1, DOMAIN_RANGE_TEXT);
    }
    if (cipherText == nullptr || plainText == nullptr) {
        return Result(1, "Error: no content for cipherText or plainText");
    }
    if (*plainText != nullptr) {
        return Result(1, "Error: plainText pointer isn't initialized with nullptr");
    }
    if (g_userName == nullptr) {
        return Result(1, NO_USER_TEXT);
    }
    return Result(0, "");
}

AuthResult VyqCryptor::VerifyReEncryptParams(uint32_t domain, const char *cipherText, char **newCipherText) const
{
    if (domain > MAX_DOMAIN) {
        return Result(1, DOMAIN_RANGE_TEXT);
    }
    if (cipherText == nullptr || newCipherText == nullptr) {
        return Result(1, "Error: no content for cipherText or newCipherText");
    }
    if (*newCipherText != nullptr) {
        return Result(1, "Error: newCipherText pointer isn't initialized with nullptr");
    }
    if (g_userName == nullptr) {
        return Result(1, NO_USER_TEXT);
    }
    return Result(0, "");
}

AuthResult VyqCryptor::Encrypt(uint32_t domain, const char *plainText, int length, char **cipherText)
{
    AuthResult check = VerifyEncryptParams(domain, plainText, length, cipherText);
    if (!check.Ok()) {
        return check;
    }
    // The mask is refreshed before every encryption, and a failed refresh returns its library code
    // without encrypting.
    AuthResult refresh = RefreshMkMask();
    if (!refresh.Ok()) {
        return refresh;
    }
    uint32_t cipherLength = 0;
    // The ciphertext's length is not returned; the caller finds its end by the terminating NUL.
    uint32_t ret =
        KeEncryptByDomain(domain, reinterpret_cast<const uint8_t *>(plainText), length, cipherText, &cipherLength);
    if (ret != KE_RET_SUCCESS) {
        return Result(static_cast<int32_t>(ret), "Failed to encrypt.");
    }
    return Result(0, "Encrypt successfully.");
}

AuthResult VyqCryptor::Decrypt(uint32_t domain, const char *cipherText, char **plainText, int *length)
{
    AuthResult check = VerifyDecryptParams(domain, cipherText, plainText);
    if (!check.Ok()) {
        return check;
    }
    AuthResult refresh = RefreshMkMask();
    if (!refresh.Ok()) {
        return refresh;
    }
    int32_t plainLength = 0;
    // The ciphertext length comes from strlen, so cipherText must be NUL-terminated.
    uint32_t ret = KeDecryptByDomain(domain, cipherText, static_cast<int32_t>(strlen(cipherText)),
                                     reinterpret_cast<uint8_t **>(plainText), &plainLength);
    // The length is stored before the library result is checked, so it is written on failure too.
    if (length != nullptr) {
        *length = plainLength;
    }
    if (ret != KE_RET_SUCCESS) {
        return Result(static_cast<int32_t>(ret), "Failed to decrypt.");
    }
    return Result(0, "Decrypt successfully.");
}

AuthResult VyqCryptor::ReEncrypt(uint32_t domain, const char *cipherText, char **newCipherText)
{
    AuthResult check = VerifyReEncryptParams(domain, cipherText, newCipherText);
    if (!check.Ok()) {
        return check;
    }
    uint32_t newLength = 0;
    uint32_t ret =
        KeReEncryptByDomain(domain, cipherText, static_cast<int32_t>(strlen(cipherText)), newCipherText, &newLength);
    if (ret != KE_RET_SUCCESS) {
        return Result(static_cast<int32_t>(ret), "Failed to re-encrypt.");
    }
    return Result(0, "Re-encrypt successfully.");
}

AuthResult VyqCryptor::RefreshMkMask()
{
    uint32_t ret = KeRefreshMkMask();
    if (ret != KE_RET_SUCCESS) {
        return Result(static_cast<int32_t>(ret), "Failed to refresh mk mask.");
    }
    return Result(0, "Refresh mk mask successfully.");
}

AuthResult VyqCryptor::IsRootKeyExpired(bool *expired, uint32_t leadDays)
{
    if (expired == nullptr) {
        return Result(1, "Error: isRkExpired ptr isn't initialized with nullptr");
    }
    if (g_userName == nullptr) {
        return Result(1, NO_USER_TEXT);
    }
    VyqRootKeyInfo info{};
    info.version = 2;
    info.iterations = 10000;
    (void)VyqGetRootKeyInfo(&info);
    time_t zero = 0;
    struct tm date {};
    // localtime_r of time 0 fills the fields not set below, such as the daylight-saving flag,
    // before the expiry date overwrites the rest. mktime then reads the date as local time and
    // ignores tm_wday.
    if (localtime_r(&zero, &date) == nullptr) {
        return Result(1, "Failed to get localtime.");
    }
    date.tm_year = static_cast<int>(info.expires.year) - 1900;
    date.tm_mon = static_cast<int>(info.expires.month) - 1;
    date.tm_mday = info.expires.day;
    date.tm_hour = info.expires.hour;
    date.tm_min = info.expires.minute;
    date.tm_sec = info.expires.second;
    date.tm_wday = info.expires.weekday;
    time_t expiry = mktime(&date);
    time_t now = time(nullptr);
    double left = difftime(expiry, now);
    // Example with leadDays 30, a threshold of 2,592,000 seconds: 40 days left gives "Effective"
    // and 10 days left gives "Close Expired", both with code 0 and *expired false. 0 or fewer
    // seconds left sets *expired true and returns code 1.
    if (left > static_cast<double>(leadDays) * 86400.0) {
        *expired = false;
        return Result(0, "Effective");
    }
    if (left > 0) {
        *expired = false;
        return Result(0, "Close Expired");
    }
    *expired = true;
    return Result(1, "Expired");
}

}  // namespace ryx::security
