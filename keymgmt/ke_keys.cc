// Master keys, root key, key stores and the report of a context.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "chkmem.h"
#include "keymgmt/ke_internal.h"

namespace ryx::keymgmt {

uint32_t KeGenSecByteKeyInternal(KeContext *ctx, uint32_t *keyLen, uint8_t **key);

namespace {

// Capacity of the zeroed buffer GetKeyById hands to the key lookup; in raw mode this whole
// 128-byte block goes to the caller, with only the first returned-length bytes filled, and every
// wipe of it covers all 128 bytes.
constexpr uint32_t kKeyBufLen = 128;
// Upper bound for a plaintext master key in RegisterByteKey: lengths 1 to 112 are accepted, and
// 113 or more return KE_RET_LENGTH_RANGE before anything is registered.
constexpr int32_t kMkPlainLenMax = 112;

#pragma pack(push, 1)
// Packed byte image of VyqImportParam (4 + 2 + 1 + 1 = 8 bytes), filled by ImportKsf and passed by
// reinterpret_cast, so field order and widths must stay as they are.
struct ImportParams {
    uint32_t domainId;
    uint16_t two;
    uint8_t format;
    uint8_t mode;
};
// Packed byte image of VyqExportParam (4 + 1 + 3 + 4 = 12 bytes); ExportKsf zero-fills pad and
// zero and passes it by reinterpret_cast.
struct ExportParams {
    uint32_t domainId;
    uint8_t format;
    uint8_t pad[3];
    uint32_t zero;
};
#pragma pack(pop)
// Guards both reinterpret_casts: if either library struct changes size, the build fails instead of
// handing the library a block of the wrong length.
static_assert(sizeof(ImportParams) == sizeof(VyqImportParam) && sizeof(ExportParams) == sizeof(VyqExportParam),
              "key-store parameter layouts");

// Label for the origin byte in domain and key rows: 0 and 1 have names, and every other value
// prints the fixed text "Unknow".
const char *OriginName(uint8_t origin)
{
    return origin == 0 ? "Inner" : (origin == 1 ? "Imported" : "Unknow");
}

// Label for a key's status byte: 0, 1 and 2 have names, and any other value prints "Unknow".
const char *StatusName(uint8_t status)
{
    return status == 0 ? "Inactive" : (status == 1 ? "Active" : (status == 2 ? "ToBeActive" : "Unknow"));
}

// Wraps one domain/key pair into a one-entry list for the multi-key activate call; the entry lives
// on this stack frame, so the list is valid only during the call.
uint32_t ActivateOne(KeContext *ctx, uint32_t domain, uint32_t keyId)
{
    VyqKeyEntry entry{domain, keyId, {}};
    VyqKeyList list{1, &entry};
    return VyqActivateMkMul(ctx->instance, &list);
}

// Highest key id in a domain, with the minimum not requested (nullptr); RegisterByteKey adds one
// to this value to pick a new id.
uint32_t GetMaxMkId(KeContext *ctx, uint32_t domain, uint32_t *maxId)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (maxId == nullptr) {
        KeLog(t, kLevelWarn, "KeGetMaxMkIDInternal maxKeyID is NULL.");
        return KE_RET_INVALID_PARAM;
    }
    uint32_t max = 0;
    uint32_t ret = VyqGetMaxMinMkIdMul(ctx->instance, domain, &max, nullptr);
    // Return 268 is reported as success with id 0, so registering into a domain that yields it
    // starts at key id 1 instead of failing.
    if (ret == 268) {
        KeLog(t, kLevelWarn, "vyq get max id return key miss, fix to maxMkId to 0");
        *maxId = 0;
        return KE_RET_SUCCESS;
    }
    *maxId = ret == 0 ? max : 0;
    // By this point *maxId is already 0 on any other failure, so a caller that ignores the return
    // code still never reads a stale value.
    if (ret != 0) {
        KeLog(t, kLevelError, "vyq get max id failed domainID = %u failed : %lu", domain,
              static_cast<unsigned long>(ret));
        return ConvertToKeErrorCode(t, ret);
    }
    return KE_RET_SUCCESS;
}

// Validates the bytes, chooses the key id, registers the key, then activates it; the checks run in
// order: null or non-positive length, then more than kMkPlainLenMax.
uint32_t RegisterByteKey(KeContext *ctx, uint32_t domain, uint32_t keyId, const uint8_t *key, int32_t len)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (key == nullptr || len <= 0) {
        KeLog(t, kLevelError, "key is NULL or keyLen <= 0.");
        return KE_RET_INVALID_PARAM;
    }
    if (len > kMkPlainLenMax) {
        KeLog(t, kLevelError, "the keyLen = %d is over than YELT_MK_PLAIN_LEN_MAX %d or invalid", len, kMkPlainLenMax);
        return KE_RET_LENGTH_RANGE;
    }
    // Key id 0 means "next free id": for example, a domain whose maximum is 5 gets key 6. A
    // global-kind context goes through the public KeGetMaxMkID, which takes the read lock and
    // re-checks gContext itself.
    if (keyId == 0) {
        uint32_t max = 0;
        uint32_t ret = ctx->kind == kKindGlobal ? KeGetMaxMkID(domain, &max) : KeGetMaxMkIDEx(ctx, domain, &max);
        if (ret != 0) {
            KeLog(t, kLevelError, "Get MaxMkID domainID = %u failed : %d, version: %d ", domain, static_cast<int>(ret),
                  static_cast<int>(ctx->kind));
            return ret;
        }
        keyId = max + 1;
    }
    uint32_t ret = VyqRegisterMkMul(ctx->instance, domain, keyId, key, static_cast<uint32_t>(len));
    if (ret != 0) {
        KeLog(t, kLevelError, "vyq register mkEx domainID = %u regKeyId = %u failed : %lu", domain, keyId,
              static_cast<unsigned long>(ret));
        return ConvertToKeErrorCode(t, ret);
    }
    // Registration and activation are separate library calls; when activation fails, its error is
    // returned and the already registered key is left in place.
    ret = ActivateOne(ctx, domain, keyId);
    if (ret != 0) {
        KeLog(t, kLevelError, "Failed to vyq active mk, domainID = %u, regKeyId = %u; ret = %lu", domain, keyId,
              static_cast<unsigned long>(ret));
        return ConvertToKeErrorCode(t, ret);
    }
    return KE_RET_SUCCESS;
}

// Makes a fresh key active in a domain. Domain 0 lets the library create the key; any other domain
// gets random bytes registered under the next free id.
uint32_t ActiveNewKey(KeContext *ctx, uint32_t domain)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (domain == 0) {
        // The same one-entry list goes first to create and then to activate, so activation sees
        // the entry exactly as create left it.
        VyqKeyEntry entry{0, 0, {}};
        VyqKeyList list{1, &entry};
        uint32_t ret = VyqCreateMkMul(ctx->instance, &list, 1);
        if (ret != 0) {
            KeLog(t, kLevelError, "Failed to create vyq mk, domainID = %u, ret = %lu", domain,
                  static_cast<unsigned long>(ret));
            return ConvertToKeErrorCode(t, ret);
        }
        ret = VyqActivateMkMul(ctx->instance, &list);
        if (ret != 0) {
            KeLog(t, kLevelError, "Failed to active mk, domainID = %u, ulKeyId = %u; ret = %lu", domain, entry.keyId,
                  static_cast<unsigned long>(ret));
            return ConvertToKeErrorCode(t, ret);
        }
        return KE_RET_SUCCESS;
    }
    uint8_t *key = nullptr;
    // Requested key size in bytes; the generator receives it by pointer, and the later WipeFree
    // uses whatever value it holds after generation.
    uint32_t len = 32;
    uint32_t ret = ctx->kind == kKindGlobal ? KeGenSecByteKey(&len, &key) : KeGenSecByteKeyEx(ctx, &len, &key);
    if (ret != 0) {
        KeLog(t, kLevelError, "GenSecByteKey failed,ret=%i", static_cast<int>(ret));
        return ret;
    }
    // Key id 0 makes the registration pick max id + 1. Global contexts use the public entry
    // points, which lock and check gContext themselves.
    ret = ctx->kind == kKindGlobal ? KeRegisterByteKey(domain, 0, key, static_cast<int32_t>(len))
                                   : KeRegisterByteKeyEx(ctx, domain, 0, key, static_cast<int32_t>(len));
    if (ret != 0) {
        KeLog(t, kLevelError, "Failed to register mk, domainID = %u ret = %i", domain, static_cast<int>(ret));
    }
    // The generated key is wiped and freed whether or not registration succeeded; the registration
    // result is returned unchanged.
    WipeFree(key, len);
    return ret;
}

// Base64 form of RegisterByteKey: decodes the text, then registers the bytes through the public
// entry that matches the context kind.
uint32_t RegisterKey(KeContext *ctx, uint32_t domain, uint32_t keyId, const char *key, int32_t len)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (key == nullptr || len <= 0) {
        KeLog(t, kLevelError, "base64Key is NULL or base64KeyLen <= 0.");
        return KE_RET_INVALID_PARAM;
    }
    uint8_t *raw = nullptr;
    uint32_t rawLen = 0;
    // Any decode failure becomes KE_RET_FAILURE, whatever code DecodeBase64 returned.
    if (DecodeBase64(t, key, static_cast<uint32_t>(len), &raw, &rawLen) != 0) {
        KeLog(t, kLevelError, "DecodeBase64 failed");
        return KE_RET_FAILURE;
    }
    uint32_t ret = ctx->kind == kKindGlobal
                       ? KeRegisterByteKey(domain, keyId, raw, static_cast<int32_t>(rawLen))
                       : KeRegisterByteKeyEx(ctx, domain, keyId, raw, static_cast<int32_t>(rawLen));
    if (ret != 0) {
        KeLog(t, kLevelError, "Failed to RegisterByteKey,domainID = %u, keyID = %u; ret = %i", domain, keyId,
              static_cast<int>(ret));
    }
    WipeFree(raw, rawLen + 1);
    return ret;
}

// Key id 0 fetches the domain's active key; any other id fetches that key's details. asBase64 0
// hands over the raw buffer, and any other value hands over NUL-terminated Base64 text.
uint32_t GetKeyById(KeContext *ctx, uint32_t domain, uint32_t keyId, uint8_t **key, uint32_t *len, int asBase64)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (key == nullptr || len == nullptr) {
        KeLog(t, kLevelError, "key is NULL or keyLen is NULL.");
        return KE_RET_INVALID_PARAM;
    }
    auto *buf = static_cast<uint8_t *>(calloc(1, kKeyBufLen));
    if (buf == nullptr) {
        KeLog(t, kLevelError, "failed to get memory for secbyte key");
        return KE_RET_NO_MEMORY;
    }
    VyqMkInfo info;
    uint32_t bufLen = kKeyBufLen;
    uint32_t ret = keyId == 0 ? VyqGetActiveMkMul(ctx->instance, domain, &info, buf, &bufLen)
                              : VyqGetMkDetailMul(ctx->instance, domain, keyId, &info, buf, &bufLen);
    if (ret != 0) {
        KeLog(t, kLevelError, "VYQ_GetActiveMk or VYQ_GetMkDetail domainID:%u,keyID:%u, failed : %lu", domain, keyId,
              static_cast<unsigned long>(ret));
        WipeFree(buf, kKeyBufLen);
        return ConvertToKeErrorCode(t, ret);
    }
    // Ownership of buf passes to the caller here, and it is not wiped; the caller is responsible
    // for clearing and freeing it.
    if (asBase64 == 0) {
        *key = buf;
        *len = bufLen;
        return KE_RET_SUCCESS;
    }
    char *text = nullptr;
    uint32_t textLen = 0;
    ret = EncodeBase64(t, buf, bufLen, &text, &textLen);
    // The plaintext buffer is wiped before the encode result is checked, so in Base64 mode the raw
    // key never outlives this call, even when encoding fails.
    WipeFree(buf, kKeyBufLen);
    if (ret != 0) {
        KeLog(t, kLevelError, "EncodeBase64 failed,ret=%i", static_cast<int>(ret));
        return ret;
    }
    *key = reinterpret_cast<uint8_t *>(text);
    *len = textLen;
    return KE_RET_SUCCESS;
}

// Existence is judged by whether the status query succeeds: a missing key surfaces as the
// converted library error. status is optional and is written only on success.
uint32_t IsExistMkId(KeContext *ctx, uint32_t domain, uint32_t keyId, uint8_t *status)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    uint8_t st = 0;
    uint32_t ret = VyqGetMkStatusMul(ctx->instance, domain, keyId, &st);
    if (ret != 0) {
        KeLog(t, kLevelError, "vyq get mk status failed domainID = %u, ulKeyId = %u,yeltRet = %lu", domain, keyId,
              static_cast<unsigned long>(ret));
        return ConvertToKeErrorCode(t, ret);
    }
    if (status != nullptr) {
        *status = st;
    }
    return KE_RET_SUCCESS;
}

// Existence check with no status output; only the return code carries the answer.
uint32_t KeyExists(KeContext *ctx, uint32_t domain, uint32_t keyId)
{
    return IsExistMkId(ctx, domain, keyId, nullptr);
}

// Same query as IsExistMkId, but here a status pointer is required and null returns
// KE_RET_INVALID_PARAM.
uint32_t GetMkStatus(KeContext *ctx, uint32_t domain, uint32_t keyId, uint8_t *status)
{
    KE_CHECK_CONTEXT(ctx);
    if (status == nullptr) {
        KeLog(TargetOf(ctx), kLevelError, "status is NULL");
        return KE_RET_INVALID_PARAM;
    }
    return IsExistMkId(ctx, domain, keyId, status);
}

uint32_t SetMkStatus(KeContext *ctx, uint32_t domain, uint32_t keyId, uint32_t status)
{
    KE_CHECK_CONTEXT(ctx);
    // Only the low byte of status is passed, so for example 0x101 is sent as 1.
    uint32_t ret = VyqSetMkStatusMul(ctx->instance, domain, keyId, static_cast<uint8_t>(status & 0xff));
    return ConvertToKeErrorCode(TargetOf(ctx), ret);
}

uint32_t RemoveKey(KeContext *ctx, uint32_t domain, uint32_t keyId)
{
    KE_CHECK_CONTEXT(ctx);
    uint32_t ret = VyqRmvMkMul(ctx->instance, domain, keyId);
    return ConvertToKeErrorCode(TargetOf(ctx), ret);
}

uint32_t CheckAndUpdateMk(KeContext *ctx, uint32_t domain, uint32_t daysAhead)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    uint32_t need = 0;
    VyqMkInfo info{};
    int32_t remain = 0;
    // Asks whether the domain's latest key is within daysAhead days of expiry; it fills the need
    // flag, that key's information and its remaining days.
    uint32_t ret = VyqAutoCheckDomainLatestMkMul(ctx->instance, domain, daysAhead, &need, &info, &remain);
    if (ret != 0) {
        return ConvertToKeErrorCode(t, ret);
    }
    KeLog(t, kLevelInfo, "domain %u mk check expireRemainDay %d advanceDay %d need update %s", domain, remain,
          static_cast<int>(daysAhead), need == 1 ? "YES" : "NO");
    KeMkInfo ke;
    // Copies sizeof(KeMkInfo) bytes from the library struct; this relies on the two layouts
    // matching, as GetMk's reinterpret_cast also does.
    memcpy(&ke, &info, sizeof(ke));
    LogKeyTableHeader(t);
    LogKeyRow(t, &ke);
    // Only a flag of exactly 1 starts rotation; the key row is logged in every successful case.
    if (need != 1) {
        return KE_RET_SUCCESS;
    }
    // A global-kind context rotates through KeActiveNewKey, which takes the read lock and checks
    // gContext again.
    return ctx->kind == kKindGlobal ? KeActiveNewKey(domain) : KeActiveNewKeyEx(ctx, domain);
}

uint32_t RefreshMkMask(KeContext *ctx)
{
    KE_CHECK_CONTEXT(ctx);
    uint32_t ret = VyqRefreshMkMaskMul(ctx->instance);
    if (ret != 0) {
        KeLog(TargetOf(ctx), kLevelError, "vyq refresh Mk Mask failed, errorcode = %lu.",
              static_cast<unsigned long>(ret));
        return ConvertToKeErrorCode(TargetOf(ctx), ret);
    }
    return KE_RET_SUCCESS;
}

// Fills the caller's KeMkInfo directly by index through a reinterpret_cast, with no bounds check
// here; the library reports an index out of range.
uint32_t GetMk(KeContext *ctx, uint32_t index, KeMkInfo *info)
{
    KE_CHECK_CONTEXT(ctx);
    if (info == nullptr) {
        KeLog(TargetOf(ctx), kLevelError, "memMk is NULL");
        return KE_RET_INVALID_PARAM;
    }
    uint32_t ret = VyqGetMkMul(ctx->instance, index, reinterpret_cast<VyqMkInfo *>(info));
    return ConvertToKeErrorCode(TargetOf(ctx), ret);
}

// Library call with no extra input (nullptr, 0), bracketed by info lines that carry the process id
// so the two can be matched in the log.
uint32_t UpdateRootKey(KeContext *ctx)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    KeLog(t, kLevelInfo, "[%d]  Begin do UpdateRootKey ", ProcessId());
    uint32_t ret = VyqUpdateRootKeyMul(ctx->instance, nullptr, 0);
    KeLog(t, kLevelInfo, "[%d]  Finish do UpdateRootKey ", ProcessId());
    return ConvertToKeErrorCode(t, ret);
}

// Logs begin and finish around the erase with the process id; the library result is converted and
// returned.
uint32_t SecureErase(KeContext *ctx)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    KeLog(t, kLevelInfo, "[%d]  Begin do SecureEraseKeystore ", ProcessId());
    uint32_t ret = VyqSecureEraseKeystoreMul(ctx->instance);
    KeLog(t, kLevelInfo, "[%d]  Finish do SecureEraseKeystore ", ProcessId());
    return ConvertToKeErrorCode(t, ret);
}

uint32_t ExportMkFile(KeContext *ctx, const char *file, const uint8_t *pwd, uint32_t pwdLen)
{
    KE_CHECK_CONTEXT(ctx);
    // The constants 2 and 10000 are passed exactly as written; the file and password are not
    // checked here.
    uint32_t ret = VyqExportMkFileMul(ctx->instance, 2, file, pwd, pwdLen, 10000);
    return ConvertToKeErrorCode(TargetOf(ctx), ret);
}

uint32_t ImportMkFile(KeContext *ctx, const char *file, const uint8_t *pwd, uint32_t pwdLen)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    uint32_t ret = VyqImportMkFileMul(ctx->instance, file, pwd, pwdLen);
    if (ret != 0) {
        KeLog(t, kLevelError, "failed to import vyq mk file, ret = %lu", static_cast<unsigned long>(ret));
    }
    // The library result is converted whether or not it failed; the error line is added only on
    // failure.
    return ConvertToKeErrorCode(t, ret);
}

// Global-only path: logs the entry line to the global target, then runs the same import as the Ex
// variant.
uint32_t ImportMkFileGlobal(KeContext *ctx, const char *file, const uint8_t *pwd, uint32_t pwdLen)
{
    KeLog(GlobalTarget(), kLevelInfo, "Func enter: VYQI_ImportMkFile");
    return ImportMkFile(ctx, file, pwd, pwdLen);
}

uint32_t ImportKsf(KeContext *ctx, const KeImportCfg *cfg)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (cfg == nullptr) {
        KeLog(t, kLevelError, "keImporKsf Config is null");
        return KE_RET_INVALID_PARAM;
    }
    // Only modes 1 and 2 reach the library; any other value returns KE_RET_INVALID_IMPORT_MODE
    // without touching the key store.
    if (cfg->importMode != 1 && cfg->importMode != 2) {
        KeLog(t, kLevelError, "keImporKsf mode is invalid!");
        return KE_RET_INVALID_IMPORT_MODE;
    }
    // The second and third fields are fixed at 2; only the domain and the mode come from the
    // caller.
    ImportParams p{cfg->domainId, 2, 2, static_cast<uint8_t>(cfg->importMode)};
    uint32_t ret = VyqImportKsfMul(ctx->instance, cfg->importKsfName, reinterpret_cast<const VyqImportParam *>(&p));
    return ConvertToKeErrorCode(t, ret);
}

uint32_t ExportKsf(KeContext *ctx, const KeExportCfg *cfg)
{
    KE_CHECK_CONTEXT(ctx);
    LogTarget t = TargetOf(ctx);
    if (cfg == nullptr) {
        KeLog(t, kLevelError, "keExporKsf Config is null");
        return KE_RET_INVALID_PARAM;
    }
    // The format is fixed at 2, and the pad and trailing field are zero-filled; only the domain
    // comes from the caller.
    ExportParams p{cfg->domainId, 2, {}, 0};
    uint32_t ret = VyqExportKsfMul(ctx->instance, cfg->exportKsfName, reinterpret_cast<const VyqExportParam *>(&p));
    return ConvertToKeErrorCode(t, ret);
}

// Root-key section of the report: the configuration first, then the key information. A failure at
// either step logs one error line and ends the section.
void DumpRootKey(KeContext *ctx, const LogTarget &t)
{
    KeLog(t, kLevelInfo, "**********1.Root Key information************");
    VyqRootKeyCfg cfg{};
    uint32_t ret = VyqGetRootKeyCfgMul(ctx->instance, &cfg);
    if (ret != 0) {
        KeLog(t, kLevelError, "VYQ GetRootKeyCfg failed : %lu", static_cast<unsigned long>(ret));
        return;
    }
    KeRootKeyInfo info{};
    ret = VyqGetRootKeyInfoMul(ctx->instance, reinterpret_cast<VyqRootKeyInfo *>(&info));
    if (ret != 0) {
        KeLog(t, kLevelError, "VYQ GetRootKeyInfo failed : %lu", static_cast<unsigned long>(ret));
        return;
    }
    KeLog(t, kLevelInfo, "RootKeyLifeDays: %u", cfg.lifeDays);
    KeLog(t, kLevelInfo, "RootMasterKeyIterations: %u", cfg.iterations);
    KeLog(t, kLevelInfo, "Version: %hu", info.version);
    KeLog(t, kLevelInfo, "MeterialFrom: %hu", info.materialOrigin);
    // "YYYY-MM-DD HH:MM:SS" is 19 characters, so 20 bytes hold it with the NUL terminator.
    char created[20];
    char expires[20];
    if (FormatDate(t, &info.createTime, created, sizeof(created)) != 0 ||
        FormatDate(t, &info.expireTime, expires, sizeof(expires)) != 0) {
        KeLog(t, kLevelError, "Format Date Error");
        return;
    }
    KeLog(t, kLevelInfo, "CreateTime: %s", created);
    KeLog(t, kLevelInfo, "ExpiredTime: %s", expires);
    KeLog(t, kLevelInfo, "RmkIterations: %u", info.iterations);
}

void DumpDomains(KeContext *ctx, const LogTarget &t)
{
    KeLog(t, kLevelInfo, "**********2.Domain information**************");
    KeLog(t, kLevelInfo, "|--------+------------+------------|");
    KeLog(t, kLevelInfo, "|   ID   |  KEY FROM  |  DESC");
    KeLog(t, kLevelInfo, "|--------+------------+------------|");
    // The count is read once, and domains are fetched by index from 0 to count - 1; an index that
    // fails is logged and skipped.
    uint32_t count = VyqGetDomainCountMul(ctx->instance);
    for (uint32_t i = 0; i < count; ++i) {
        VyqDomainInfo d{};
        uint32_t ret = VyqGetDomainMul(ctx->instance, i, &d);
        if (ret != 0) {
            KeLog(t, kLevelError, "Get Domain ID %d Error code %lu\n", static_cast<int>(i),
                  static_cast<unsigned long>(ret));
            continue;
        }
        // Forces the last byte of the description to NUL so that %s stops inside the array even
        // when the library filled all of it.
        d.desc[sizeof(d.desc) - 1] = '\0';
        uint32_t id = d.domainId;
        KeLog(t, kLevelInfo, "| %6u |%11s |%20s", id, OriginName(d.origin), d.desc);
    }
}

void DumpKeys(KeContext *ctx, const LogTarget &t)
{
    KeLog(t, kLevelInfo, "**********3.Master Key information**********");
    LogKeyTableHeader(t);
    // The count is re-read on every pass, so the loop bound follows the library's count during the
    // dump.
    for (uint32_t i = 0; i < VyqGetMkCountMul(ctx->instance); ++i) {
        KeMkInfo info{};
        uint32_t ret = VyqGetMkMul(ctx->instance, i, reinterpret_cast<VyqMkInfo *>(&info));
        if (ret != 0) {
            KeLog(t, kLevelError, "Call VYQ_GetMk index=%i failed : %lu", static_cast<int>(i),
                  static_cast<unsigned long>(ret));
            continue;
        }
        char date[20];
        // Both dates are formatted here only to check them, into one shared buffer whose text is
        // then discarded; a key whose dates fail to format is skipped, and LogKeyRow formats them
        // again.
        if (FormatDate(t, &info.createTime, date, sizeof(date)) != 0) {
            KeLog(t, kLevelError, "createTime format error Mk idx %d", static_cast<int>(i));
            continue;
        }
        if (FormatDate(t, &info.expireTime, date, sizeof(date)) != 0) {
            KeLog(t, kLevelError, "expireDatetime format error Mk idx %d", static_cast<int>(i));
            continue;
        }
        LogKeyRow(t, &info);
    }
}

// Whole report for one context; a context that fails CheckContext returns with nothing logged, and
// the sections follow in a fixed order.
void DumpAllInfo(KeContext *ctx)
{
    if (CheckContext(ctx) != KE_RET_SUCCESS) {
        return;
    }
    LogTarget t = TargetOf(ctx);
    KeLog(t, kLevelInfo, "************CryptoLib Info******************");
    KeLog(t, kLevelInfo, "CryptoLib version %s\n", "VYQ 23.0.0");
    KeLog(t, kLevelInfo, "VYQ version %s\n", YeltGetVersion());
    DumpRootKey(ctx, t);
    DumpDomains(ctx, t);
    DumpKeys(ctx, t);
    KeLog(t, kLevelInfo, "************CryptoLib Info end**************");
}

}  // namespace

// Zeroes the whole buffer first, then writes at most len - 1 characters; returns 0 on success and
// -1 if either step fails, logging the reason.
int FormatDate(const LogTarget &t, const KeDateTime *date, char *buf, size_t len)
{
    if (memset_s(buf, len, 0, len) != 0) {
        KeLog(t, kLevelError, "reset buffer when format date error %d", -1);
        return -1;
    }
    int n = snprintf_s(buf, len, len - 1, "%04hu-%02d-%02d %02d:%02d:%02d", date->year, date->month, date->day,
                       date->hour, date->minute, date->second);
    if (n < 0) {
        KeLog(t, kLevelError, "format timebuf failed : %d", n);
        return -1;
    }
    return 0;
}

// Column widths match the format in LogKeyRow, so header and rows line up.
void LogKeyTableHeader(const LogTarget &t)
{
    static const char *kLine =
        "|----------+----------+------------+-----------+-----------+---------------------+---------------------|";
    KeLog(t, kLevelInfo, "%s", kLine);
    KeLog(t, kLevelInfo,
          "|  DOMAIN  |    ID    |    FROM    |   TYPE    |   STATUS  |    CREATION TIME    |   EXPIRATION TIME   |");
    KeLog(t, kLevelInfo, "%s", kLine);
}

// Logs one table row; a null info or a date that fails to format logs an error and emits no row.
void LogKeyRow(const LogTarget &t, const KeMkInfo *info)
{
    if (info == nullptr) {
        KeLog(t, kLevelError, "mk info is NULL");
        return;
    }
    char created[20];
    char expires[20];
    if (FormatDate(t, &info->createTime, created, sizeof(created)) != 0) {
        KeLog(t, kLevelError, "format mk create time error");
        return;
    }
    if (FormatDate(t, &info->expireTime, expires, sizeof(expires)) != 0) {
        KeLog(t, kLevelError, "format mk expire time error");
        return;
    }
    // Copied into a uint16_t so that the argument matches the %hu in the format.
    uint16_t type = info->keyType;
    KeLog(t, kLevelInfo, "|%9u |%9u |%11s |%10hu |%10s | %19s |%19s |", info->domainId, info->keyId,
          OriginName(info->origin), type, StatusName(info->status), created, expires);
}

}  // namespace ryx::keymgmt

using namespace ryx::keymgmt;

extern "C" {

// Unlike KE_GLOBAL_CALL, this checks gContext with CheckContext under the read lock and returns
// that function's code, not the "No initialize" path.
uint32_t KeActiveNewKey(uint32_t domain)
{
    ReadLock lock;
    uint32_t rc = CheckContext(gContext);
    return rc != KE_RET_SUCCESS ? rc : ActiveNewKey(gContext, domain);
}
// Ex variants take no lock; the caller's context is checked inside the shared operation.
uint32_t KeActiveNewKeyEx(KeContext *ctx, uint32_t domain)
{
    return ActiveNewKey(ctx, domain);
}
uint32_t KeRegisterByteKey(uint32_t domain, uint32_t keyId, const uint8_t *key, int32_t len)
{
    // Holds the read lock for the whole operation, including the nested public calls
    // RegisterByteKey makes for key id 0.
    KE_GLOBAL_CALL(RegisterByteKey, domain, keyId, key, len);
}
uint32_t KeRegisterByteKeyEx(KeContext *ctx, uint32_t domain, uint32_t keyId, const uint8_t *key, int32_t len)
{
    return RegisterByteKey(ctx, domain, keyId, key, len);
}
uint32_t KeRegisterKey(uint32_t domain, uint32_t keyId, const char *key, int32_t len)
{
    KE_GLOBAL_CALL(RegisterKey, domain, keyId, key, len);
}
uint32_t KeRegisterKeyEx(KeContext *ctx, uint32_t domain, uint32_t keyId, const char *key, int32_t len)
{
    return RegisterKey(ctx, domain, keyId, key, len);
}
uint32_t KeGetKeyByID(uint32_t domain, uint32_t keyId, uint8_t **key, uint32_t *len, int asBase64)
{
    KE_GLOBAL_CALL(GetKeyById, domain, keyId, key, len, asBase64);
}
uint32_t KeGetKeyByIDEx(KeContext *ctx, uint32_t domain, uint32_t keyId, uint8_t **key, uint32_t *len, int asBase64)
{
    return GetKeyById(ctx, domain, keyId, key, len, asBase64);
}
uint32_t KeGetMaxMkID(uint32_t domain, uint32_t *maxId)
{
    KE_GLOBAL_CALL(GetMaxMkId, domain, maxId);
}
uint32_t KeGetMaxMkIDEx(KeContext *ctx, uint32_t domain, uint32_t *maxId)
{
    return GetMaxMkId(ctx, domain, maxId);
}
uint32_t KeIsExistMkID(uint32_t domain, uint32_t keyId)
{
    KE_GLOBAL_CALL(KeyExists, domain, keyId);
}
uint32_t KeIsExistMkIDEx(KeContext *ctx, uint32_t domain, uint32_t keyId)
{
    return KeyExists(ctx, domain, keyId);
}
uint32_t KeGetMkStatus(uint32_t domain, uint32_t keyId, uint8_t *status)
{
    KE_GLOBAL_CALL(GetMkStatus, domain, keyId, status);
}
uint32_t KeGetMkStatusEx(KeContext *ctx, uint32_t domain, uint32_t keyId, uint8_t *status)
{
    return GetMkStatus(ctx, domain, keyId, status);
}
uint32_t KeSetMkStatus(uint32_t domain, uint32_t keyId, uint32_t status)
{
    KE_GLOBAL_CALL(SetMkStatus, domain, keyId, status);
}
uint32_t KeSetMkStatusEx(KeContext *ctx, uint32_t domain, uint32_t keyId, uint32_t status)
{
    return SetMkStatus(ctx, domain, keyId, status);
}
uint32_t KeRemoveKeyByID(uint32_t domain, uint32_t keyId)
{
    KE_GLOBAL_CALL(RemoveKey, domain, keyId);
}
uint32_t KeRemoveKeyByIDEx(KeContext *ctx, uint32_t domain, uint32_t keyId)
{
    return RemoveKey(ctx, domain, keyId);
}
uint32_t KeCheckAndUpdateMk(uint32_t domain, uint32_t daysAhead)
{
    KE_GLOBAL_CALL(CheckAndUpdateMk, domain, daysAhead);
}
uint32_t KeCheckAndUpdateMkEx(KeContext *ctx, uint32_t domain, uint32_t daysAhead)
{
    return CheckAndUpdateMk(ctx, domain, daysAhead);
}
uint32_t KeRefreshMkMask(void)
{
    KE_GLOBAL_CALL(RefreshMkMask);
}
uint32_t KeRefreshMkMaskEx(KeContext *ctx)
{
    return RefreshMkMask(ctx);
}
// Returns -1 when there is no process-wide context; otherwise the library count, cast to a signed
// value.
int32_t KeGetMkCount(void)
{
    ReadLock lock;
    if (gContext == nullptr) {
        KeLog(GlobalTarget(), kLevelError, "No initialize the VYQ component");
        return -1;
    }
    return static_cast<int32_t>(VyqGetMkCountMul(gContext->instance));
}
int32_t KeGetMkCountEx(KeContext *ctx)
{
    // Only null is checked here, not CheckContext, so a context that exists but cannot serve still
    // reaches the library.
    return ctx == nullptr ? -1 : static_cast<int32_t>(VyqGetMkCountMul(ctx->instance));
}
uint32_t KeGetMk(uint32_t index, KeMkInfo *info)
{
    KE_GLOBAL_CALL(GetMk, index, info);
}
uint32_t KeGetMkEx(KeContext *ctx, uint32_t index, KeMkInfo *info)
{
    return GetMk(ctx, index, info);
}
uint32_t KeUpdateRootKey(void)
{
    KE_GLOBAL_CALL(UpdateRootKey);
}
uint32_t KeUpdateRootKeyEx(KeContext *ctx)
{
    return UpdateRootKey(ctx);
}
uint32_t KeExportMkFile(const char *file, const uint8_t *pwd, uint32_t pwdLen)
{
    KE_GLOBAL_CALL(ExportMkFile, file, pwd, pwdLen);
}
uint32_t KeExportMkFileEx(KeContext *ctx, const char *file, const uint8_t *pwd, uint32_t pwdLen)
{
    return ExportMkFile(ctx, file, pwd, pwdLen);
}
uint32_t KeImportMkFile(const char *file, const uint8_t *pwd, uint32_t pwdLen)
{
    // Goes through ImportMkFileGlobal, which adds the global entry log line before the shared
    // import.
    KE_GLOBAL_CALL(ImportMkFileGlobal, file, pwd, pwdLen);
}
uint32_t KeImportMkFileEx(KeContext *ctx, const char *file, const uint8_t *pwd, uint32_t pwdLen)
{
    return ImportMkFile(ctx, file, pwd, pwdLen);
}
uint32_t KeImportKsf(const KeImportCfg *cfg)
{
    KE_GLOBAL_CALL(ImportKsf, cfg);
}
uint32_t KeImportKsfEx(KeContext *ctx, const KeImportCfg *cfg)
{
    return ImportKsf(ctx, cfg);
}
uint32_t KeExportKsf(const KeExportCfg *cfg)
{
    KE_GLOBAL_CALL(ExportKsf, cfg);
}
uint32_t KeExportKsfEx(KeContext *ctx, const KeExportCfg *cfg)
{
    return ExportKsf(ctx, cfg);
}
uint32_t KeSecureEraseKeystore(void)
{
    KE_GLOBAL_CALL(SecureErase);
}
uint32_t KeSecureEraseKeystoreEx(KeContext *ctx)
{
    return SecureErase(ctx);
}
void KeDumpAllInfo(void)
{
    // The read lock is held across the whole report; a null gContext is left to DumpAllInfo's
    // context check.
    ReadLock lock;
    DumpAllInfo(gContext);
}
void KeDumpAllInfoEx(KeContext *ctx)
{
    DumpAllInfo(ctx);
}

}  // extern "C"
