/*
 * Key-management API: one process-wide context (the Ke functions) and
 * caller-held contexts (the same names with the suffix Ex).
 *
 * Results are unsigned 32-bit codes (KE_RET_*). Nothing throws.
 *
 * Process-wide functions hold the read side of one read-write lock for their
 * whole run (KeInitialize and KeFinalize the write side) and answer
 * KE_RET_NOT_INIT (1001) without a context. Ex functions take the context
 * first and no lock; the key libraries serialise through their own callbacks.
 *
 * Ownership: every buffer handed out (cipher text, MAC, protected password,
 * plain text, keys) is newly allocated, zero-filled, belongs to the caller and
 * is released with free(); buffers that held plain text or keys are to be
 * wiped by the caller first. Records handed in are read during the call only
 * (KeInitializeEx copies the KeCbParam).
 *
 * Logging: only through the callbacks set here, with standard error as the
 * fallback, and only up to the level set with KeSetLoggerLevel (0 at start:
 * nothing is logged). No key or password is ever logged.
 */
#ifndef KE_API_H
#define KE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KE_API __attribute__((visibility("default")))

#define KE_RET_SUCCESS 0u
#define KE_RET_FAILURE 1u
#define KE_RET_NO_MEMORY 50u
#define KE_RET_B64_COPY 51u
#define KE_RET_NOT_INIT 1001u
#define KE_RET_ALREADY_INIT 1002u
#define KE_RET_INVALID_CONFIG 1003u
#define KE_RET_INVALID_PARAM 1004u
#define KE_RET_INVALID_ROLE 1005u
#define KE_RET_NULL_CONFIG_OR_SLOT 1006u
#define KE_RET_NO_EXT_CONTEXT 1007u
#define KE_RET_INVALID_KIND 1008u
#define KE_RET_INVALID_IMPORT_MODE 1009u
#define KE_RET_CREATE_DIR 2001u
#define KE_RET_ADD_DOMAIN 2002u
#define KE_RET_LIB_263 2003u
#define KE_RET_LIB_279 2004u
#define KE_RET_MAC_MISMATCH 2005u
#define KE_RET_KEY_NOT_EXIST 2006u
#define KE_RET_LIB_351 2007u
#define KE_RET_INVALID_PWD_ALG 2008u
#define KE_RET_LENGTH_RANGE 3001u
#define KE_RET_HW_CALLBACK 3008u
#define KE_RET_INVALID_ENABLE_HW 3010u
#define KE_RET_SEM_NOT_EXIST 3600u
#define KE_RET_SEM_RANGE 3601u

#define KE_PATH_LEN 4096
#define KE_SEM_KEY_MIN 0x20161111u
#define KE_SEM_KEY_MAX 0x20169999u

typedef struct {
    char primaryKeyStoreFile[KE_PATH_LEN]; /* version 1: a buffer named "%p_%u" */
    char standbyKeyStoreFile[KE_PATH_LEN];
    int32_t domainCount;   /* the master role adds domains 2 .. domainCount - 1 */
    uint32_t role;         /* 0 agent, 1 master */
    uint32_t procLockPerm; /* 0600 .. 0660 */
    uint32_t qndAlgId;     /* 5, 7 .. 11 */
    uint32_t hmacAlgId;    /* 2052 .. 2055 */
    uint32_t semKey;       /* KE_SEM_KEY_MIN .. KE_SEM_KEY_MAX */
    uint32_t innerSymmAlgId;
    uint32_t innerHashAlgId;
    uint32_t innerHmacAlgId;
    uint32_t innerKdfAlgId;
    uint32_t workKeyIter;
    int32_t rootKeyIter; /* below 1: 10000 */
    uint16_t version;    /* 0 files, 1 memory buffers */
} KeInitConfig;

typedef struct {
    void *notifyParam; /* first argument of the Ex notification callbacks */
    void *logParam;    /* first argument of the Ex log callback */
    void *hwParam;     /* first argument of every hardware callback */
} KeCbParam;

typedef struct {
    uint32_t enableHw; /* 0 or 1 */
    uint32_t hwParam32;
    uint64_t hwParam64;
    KeCbParam *cbParam; /* copied; may be freed after the call */
    KeInitConfig config;
} KeInitConfigEx;

typedef struct {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t weekday;
} KeDateTime;

typedef struct {
    uint32_t domainId;
    uint32_t keyId;
    uint16_t keyType;
    uint8_t status; /* 0 inactive, 1 active, 2 to be active */
    uint8_t origin; /* 0 created inside, 1 registered by the application */
    KeDateTime createTime;
    KeDateTime expireTime;
} KeMkInfo;

typedef struct {
    uint16_t version;
    uint16_t materialOrigin;
    KeDateTime createTime;
    KeDateTime expireTime;
    uint32_t iterations;
} KeRootKeyInfo;

typedef struct {
    char importKsfName[KE_PATH_LEN];
    uint32_t domainId;
    uint32_t importMode; /* 1 merge (ids present stay), 2 replace the domain's keys */
} KeImportCfg;

typedef struct {
    char exportKsfName[KE_PATH_LEN];
    uint32_t domainId;
} KeExportCfg;

/* Data of one hardware encryption or decryption. */
typedef struct {
    const uint8_t *in;
    uint32_t inLen;
    uint8_t *out;
    uint32_t *outLen; /* capacity on entry, written length on return */
} KeHwBuffs;

/*
 * Hardware key manager. Every entry gets the hwParam of the context's
 * KeCbParam first and returns 0 on success. The handle block made by
 * hwNewRootKey or hwLoadRootKey is freed by hwUnLoadRootKey or hwRemoveKey;
 * extra data from hwGetEncExtraData/hwGetDecExtraData is freed by
 * hwEncData/hwDecData.
 */
typedef struct {
    int64_t (*hwDecData)(void *hwParam, void *handle, uint8_t *extra, uint32_t extraLen, KeHwBuffs *buffs);
    int64_t (*hwEncData)(void *hwParam, void *handle, uint8_t *extra, uint32_t extraLen, KeHwBuffs *buffs);
    int64_t (*hwGetCipherLen)(void *hwParam, uint32_t plainLen, uint32_t *cipherLen);
    int64_t (*hwGetEncExtraData)(void *hwParam, uint8_t **data, uint32_t *len);
    int64_t (*hwGetPersistentDataLen)(void *hwParam, uint32_t *len);
    int64_t (*hwLoadRootKey)(void *hwParam, const uint8_t *data, uint32_t len, void **handle);
    int64_t (*hwNewRootKey)(void *hwParam, uint8_t *data, uint32_t *len, void **handle);
    int64_t (*hwInitKeyMgr)(void *hwParam, uint64_t param64, uint32_t param32);
    int64_t (*hwUnLoadRootKey)(void *hwParam, void *handle);
    int64_t (*hwRemoveKey)(void *hwParam, void *handle);
    int64_t (*hwGetDecExtraData)(void *hwParam, uint8_t **data, uint32_t *len);
    int64_t (*hwUinitKeyMgr)(void *hwParam);
} KeHwCallBack;

typedef struct KeContext KeContext;

typedef void (*KeLoggerCallback)(int level, const char *text);
typedef void (*KeLoggerCallbackEx)(void *logParam, int level, const char *text);
typedef void (*KeUpdateKsfCallback)(const char *fileName);
typedef void (*KeUpdateKsfCallbackEx)(void *notifyParam, const char *fileName);
typedef void (*KeMkHasChangedCallback)(const KeMkInfo *info);
typedef void (*KeMkHasChangedCallbackEx)(void *notifyParam, const KeMkInfo *info);

/* Contexts. */
KE_API uint32_t KeInitialize(const KeInitConfig *config);
KE_API uint32_t KeInitializeEx(const KeInitConfigEx *config, KeContext **slot);
KE_API uint32_t KeFinalize(void);
KE_API uint32_t KeFinalizeEx(KeContext **slot);

/* Logging and notifications (1 error, 2 warning, 3 information, 4 debug, 5 trace). */
KE_API void KeSetLoggerLevel(int level);
KE_API void KeSetLoggerCallback(KeLoggerCallback cb);
KE_API void KeSetLoggerCallbackEx(KeLoggerCallbackEx cb);
KE_API void KeSetUpdateKsfCallback(KeUpdateKsfCallback cb);
KE_API void KeSetUpdateKsfCallbackEx(KeUpdateKsfCallbackEx cb);
KE_API void KeSetMkHasChangedCallback(KeMkHasChangedCallback cb);
KE_API void KeSetMkHasChangedCallbackEx(KeMkHasChangedCallbackEx cb);
KE_API uint32_t KeSetHwCallBackEx(const KeHwCallBack *table);
KE_API uint32_t KeDeleteSemInternal(int semKey, int perm);

/* Encryption, HMAC, passwords and random keys. */
KE_API uint32_t KeGetCipherDataLen(int32_t plainLen, uint32_t *cipherLen);
KE_API uint32_t KeGetCipherDataLenEx(KeContext *ctx, int32_t plainLen, uint32_t *cipherLen);
KE_API uint32_t KeEncryptByDomain(uint32_t domain, const uint8_t *plain, int32_t plainLen, char **cipher,
                                  uint32_t *cipherLen);
KE_API uint32_t KeEncryptByDomainEx(KeContext *ctx, uint32_t domain, const uint8_t *plain, int32_t plainLen,
                                    char **cipher, uint32_t *cipherLen);
KE_API uint32_t KeDecryptByDomain(uint32_t domain, const char *cipher, int32_t cipherLen, uint8_t **plain,
                                  int32_t *plainLen);
KE_API uint32_t KeDecryptByDomainEx(KeContext *ctx, uint32_t domain, const char *cipher, int32_t cipherLen,
                                    uint8_t **plain, int32_t *plainLen);
KE_API uint32_t KeReEncryptByDomain(uint32_t domain, const char *cipher, int32_t cipherLen, char **newCipher,
                                    uint32_t *newLen);
KE_API uint32_t KeReEncryptByDomainEx(KeContext *ctx, uint32_t domain, const char *cipher, int32_t cipherLen,
                                      char **newCipher, uint32_t *newLen);
KE_API uint32_t KeHmacByDomain(uint32_t domain, const uint8_t *data, int32_t len, char **mac, uint64_t *macLen);
KE_API uint32_t KeHmacByDomainEx(KeContext *ctx, uint32_t domain, const uint8_t *data, int32_t len, char **mac,
                                 uint64_t *macLen);
KE_API uint32_t KeHmacByDomainV2(uint32_t domain, const uint8_t *data, int32_t len, char **mac, uint64_t *macLen);
KE_API uint32_t KeHmacByDomainV2Ex(KeContext *ctx, uint32_t domain, const uint8_t *data, int32_t len, char **mac,
                                   uint64_t *macLen);
KE_API uint32_t KeHmacVerifyByDomain(uint32_t domain, const uint8_t *data, int32_t len, const char *mac,
                                     uint64_t macLen);
KE_API uint32_t KeHmacVerifyByDomainEx(KeContext *ctx, uint32_t domain, const uint8_t *data, int32_t len,
                                       const char *mac, uint64_t macLen);
KE_API uint32_t KeProtectPwd(uint32_t algId, uint32_t param, const uint8_t *pwd, uint32_t pwdLen, char **out,
                             int32_t *outLen);
KE_API uint32_t KeProtectPwdEx(KeContext *ctx, uint32_t algId, uint32_t param, const uint8_t *pwd, uint32_t pwdLen,
                               char **out, int32_t *outLen);
KE_API uint32_t KeVerifyPwd(const uint8_t *pwd, uint32_t pwdLen, const char *prot, uint32_t protLen);
KE_API uint32_t KeVerifyPwdEx(KeContext *ctx, const uint8_t *pwd, uint32_t pwdLen, const char *prot, uint32_t protLen);
KE_API uint32_t KeGenSecByteKey(uint32_t *keyLen, uint8_t **key);
KE_API uint32_t KeGenSecByteKeyEx(KeContext *ctx, uint32_t *keyLen, uint8_t **key);
KE_API uint32_t KeGenSecKey(uint32_t keyLen, char **key, uint32_t *outLen);
KE_API uint32_t KeGenSecKeyEx(KeContext *ctx, uint32_t keyLen, char **key, uint32_t *outLen);

/* Master keys, root key and key stores. */
KE_API uint32_t KeActiveNewKey(uint32_t domain);
KE_API uint32_t KeActiveNewKeyEx(KeContext *ctx, uint32_t domain);
KE_API uint32_t KeRegisterByteKey(uint32_t domain, uint32_t keyId, const uint8_t *key, int32_t len);
KE_API uint32_t KeRegisterByteKeyEx(KeContext *ctx, uint32_t domain, uint32_t keyId, const uint8_t *key, int32_t len);
KE_API uint32_t KeRegisterKey(uint32_t domain, uint32_t keyId, const char *key, int32_t len);
KE_API uint32_t KeRegisterKeyEx(KeContext *ctx, uint32_t domain, uint32_t keyId, const char *key, int32_t len);
KE_API uint32_t KeGetKeyByID(uint32_t domain, uint32_t keyId, uint8_t **key, uint32_t *len, int asBase64);
KE_API uint32_t KeGetKeyByIDEx(KeContext *ctx, uint32_t domain, uint32_t keyId, uint8_t **key, uint32_t *len,
                               int asBase64);
KE_API uint32_t KeGetMaxMkID(uint32_t domain, uint32_t *maxId);
KE_API uint32_t KeGetMaxMkIDEx(KeContext *ctx, uint32_t domain, uint32_t *maxId);
KE_API uint32_t KeIsExistMkID(uint32_t domain, uint32_t keyId);
KE_API uint32_t KeIsExistMkIDEx(KeContext *ctx, uint32_t domain, uint32_t keyId);
KE_API uint32_t KeGetMkStatus(uint32_t domain, uint32_t keyId, uint8_t *status);
KE_API uint32_t KeGetMkStatusEx(KeContext *ctx, uint32_t domain, uint32_t keyId, uint8_t *status);
KE_API uint32_t KeSetMkStatus(uint32_t domain, uint32_t keyId, uint32_t status);
KE_API uint32_t KeSetMkStatusEx(KeContext *ctx, uint32_t domain, uint32_t keyId, uint32_t status);
KE_API uint32_t KeRemoveKeyByID(uint32_t domain, uint32_t keyId);
KE_API uint32_t KeRemoveKeyByIDEx(KeContext *ctx, uint32_t domain, uint32_t keyId);
KE_API uint32_t KeCheckAndUpdateMk(uint32_t domain, uint32_t daysAhead);
KE_API uint32_t KeCheckAndUpdateMkEx(KeContext *ctx, uint32_t domain, uint32_t daysAhead);
KE_API uint32_t KeRefreshMkMask(void);
KE_API uint32_t KeRefreshMkMaskEx(KeContext *ctx);
KE_API int32_t KeGetMkCount(void);
KE_API int32_t KeGetMkCountEx(KeContext *ctx);
KE_API uint32_t KeGetMk(uint32_t index, KeMkInfo *info);
KE_API uint32_t KeGetMkEx(KeContext *ctx, uint32_t index, KeMkInfo *info);
KE_API uint32_t KeUpdateRootKey(void);
KE_API uint32_t KeUpdateRootKeyEx(KeContext *ctx);
KE_API uint32_t KeExportMkFile(const char *file, const uint8_t *pwd, uint32_t pwdLen);
KE_API uint32_t KeExportMkFileEx(KeContext *ctx, const char *file, const uint8_t *pwd, uint32_t pwdLen);
KE_API uint32_t KeImportMkFile(const char *file, const uint8_t *pwd, uint32_t pwdLen);
KE_API uint32_t KeImportMkFileEx(KeContext *ctx, const char *file, const uint8_t *pwd, uint32_t pwdLen);
KE_API uint32_t KeImportKsf(const KeImportCfg *cfg);
KE_API uint32_t KeImportKsfEx(KeContext *ctx, const KeImportCfg *cfg);
KE_API uint32_t KeExportKsf(const KeExportCfg *cfg);
KE_API uint32_t KeExportKsfEx(KeContext *ctx, const KeExportCfg *cfg);
KE_API uint32_t KeSecureEraseKeystore(void);
KE_API uint32_t KeSecureEraseKeystoreEx(KeContext *ctx);
KE_API void KeDumpAllInfo(void);
KE_API void KeDumpAllInfoEx(KeContext *ctx);

#ifdef __cplusplus
}
#endif

#endif /* KE_API_H */
