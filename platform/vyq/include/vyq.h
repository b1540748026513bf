/*
 * Key-store library: instances, domains, master keys, root key, key stores.
 *
 * An instance is named by a 64-bit handle. The instance does no input,
 * output, locking, logging or time conversion of its own: every such step
 * goes through the table of platform callbacks registered with the instance
 * (YeltRegFuncEx for the process-wide instance, YeltCreateInstanceMul for
 * others). The table must stay callable until the instance is finalised.
 *
 * Results: 0 on success, else one of the VYQ_ERR_* codes below (all below
 * 2^31). Outputs are written only on success. The counters
 * (VyqGetDomainCountMul, VyqGetMkCountMul) return counts (0 for a bad
 * handle) and YeltGetVersion a static text.
 *
 * Threads: every call may be made from any thread; the instance serialises
 * itself through the thread-lock callbacks, and every key-store access
 * through the process-lock callbacks.
 *
 * Secrets: keys handed out are copies that the caller must wipe. Key material
 * inside the instance rests under a per-instance mask in memory and under a
 * key derived from the root material in the key store.
 */
#ifndef VYQ_H
#define VYQ_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VYQ_API __attribute__((visibility("default")))

/* Result codes. */
#define VYQ_OK 0u
#define VYQ_ERR_FAILURE 1u        /* general failure */
#define VYQ_ERR_NO_MEMORY 55u     /* allocation failed */
#define VYQ_ERR_MISMATCH 106u     /* HMAC, password or file password does not match */
#define VYQ_ERR_INVALID_ARG 151u  /* null pointer, bad length, bad handle or bad value */
#define VYQ_ERR_NOT_INIT 155u     /* instance not initialised (or already) */
#define VYQ_ERR_CRYPTO 201u       /* the cryptographic library failed */
#define VYQ_ERR_CALLBACK 202u     /* a platform callback failed or is missing */
#define VYQ_ERR_KSF_CORRUPT 263u  /* no intact copy of the key store, or a damaged input file */
#define VYQ_ERR_NOT_FOUND 268u    /* empty domain, missing domain or missing key */
#define VYQ_ERR_KSF_WRITE 279u    /* a key-store copy could not be written */
#define VYQ_ERR_EXISTS 351u       /* a key id or domain exists with other settings */
#define VYQ_ERR_BUFFER 352u       /* an output buffer is too small */
#define VYQ_ERR_HW 353u           /* a hardware key-manager callback failed */
#define VYQ_ERR_ALREADY_INIT 354u /* YeltInitializeVyqMul on an initialised instance */

#define VYQ_MK_PLAIN_LEN_MAX 112u
#define VYQ_DOMAIN_DESC_LEN 128u
#define VYQ_PATH_MAX 4096u

/* Notification codes (slot 23) and their data. */
#define YELT_NTF_RK_EXPIRE 1u        /* VyqRkExpireNotice: root key within VYQ_RK_WARN_DAYS of expiry */
#define YELT_NTF_MK_CHANGED 3u       /* VyqMkChangeNotice */
#define YELT_NTF_USING_EXPIRED_MK 4u /* VyqMkInfo of the expired key */
#define YELT_NTF_KSF_CORRUPT 5u      /* one copy damaged; const char *name at the start */
#define YELT_NTF_WRITE_FAIL 7u       /* uint64_t result code at the start */
#define YELT_NTF_KSF_UPDATE 10u      /* const char *name of the copy just written at the start */
#define YELT_NTF_ONE_KSF_CORRUPT 12u /* a damaged copy could not be restored; name at the start */
#define YELT_NTF_KSF_OPENFAIL 13u    /* neither copy could be opened or read intact */

#define VYQ_RK_WARN_DAYS 30

/* Master-key change types of YELT_NTF_MK_CHANGED. */
#define VYQ_MK_CHANGE_ACTIVE 0u
#define VYQ_MK_CHANGE_INACTIVE 1u
#define VYQ_MK_CHANGE_REMOVE 2u
#define VYQ_MK_CHANGE_TOBEACTIVE 3u

/* Master-key status. */
#define VYQ_MK_INACTIVE 0u
#define VYQ_MK_ACTIVE 1u
#define VYQ_MK_TOBEACTIVE 2u

/* Key-store import modes of VyqImportKsfMul. */
#define VYQ_IMPORT_MERGE 1u   /* add the keys of the domain whose ids are not present */
#define VYQ_IMPORT_REPLACE 2u /* replace every key of the domain by the imported keys */

#pragma pack(push, 1)

typedef struct {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t weekday;
} VyqDateTime;

typedef struct {
    uint32_t domainId;
    uint32_t keyId;
    uint16_t keyType;
    uint8_t status; /* VYQ_MK_* */
    uint8_t origin; /* 0 created inside, 1 registered by the application */
    VyqDateTime created;
    VyqDateTime expires;
} VyqMkInfo;

typedef struct {
    VyqMkInfo info;
    uint32_t changeType; /* VYQ_MK_CHANGE_* */
} VyqMkChangeNotice;

typedef struct {
    uint16_t version;
    uint16_t materialOrigin; /* 0 software, 1 wrapped by the hardware key manager */
    VyqDateTime created;
    VyqDateTime expires;
    uint32_t iterations;
} VyqRootKeyInfo;

typedef struct {
    VyqRootKeyInfo info;
    int32_t remainDays; /* at byte 24 */
} VyqRkExpireNotice;

typedef struct {
    uint32_t lifeDays;
    uint32_t iterations;
    uint64_t reserved;
} VyqRootKeyCfg;

typedef struct {
    uint32_t domainId;
    uint8_t origin; /* 0 keys made inside, 1 keys registered by the application */
    char desc[VYQ_DOMAIN_DESC_LEN];
    uint8_t type;
} VyqDomainInfo;

typedef struct {
    uint16_t keyType;
    uint32_t keyLen;
    uint32_t lifeDays;
} VyqDomainKeyType;

typedef struct {
    uint32_t domainId;
    uint32_t keyId; /* written by VyqCreateMkMul */
    uint8_t reserved[12];
} VyqKeyEntry;

typedef struct {
    uint32_t count;
    VyqKeyEntry *entries;
} VyqKeyList;

/* Initialisation record (64 bytes). */
typedef struct {
    uint32_t role;               /* 0 agent, 1 master */
    const char *const *ksfNames; /* [0] primary, [1] standby */
    uint32_t hwSwitch;           /* 1: root material wrapped through slots 29 to 40 */
    const void *hwParams;        /* VyqHwParams, only with hwSwitch 1 */
    uint8_t reserved1[8];
    const void *algParams; /* VyqAlgParams */
    uint8_t reserved2[24];
} VyqInitParam;

typedef struct {
    uint32_t one;
    uint64_t param64;
    uint32_t param32;
} VyqHwParams;

typedef struct {
    uint32_t innerSymmAlgId;
    uint32_t innerKdfAlgId;
    uint32_t innerHmacAlgId;
    uint32_t innerHashAlgId;
    uint32_t workKeyIter;
    uint8_t reserved[20];
} VyqAlgParams;

typedef struct {
    uint32_t domainId;
    uint16_t two;
    uint8_t format;
    uint8_t mode; /* VYQ_IMPORT_* */
} VyqImportParam;

typedef struct {
    uint32_t domainId;
    uint8_t format;
    uint8_t pad[3];
    uint32_t reserved;
} VyqExportParam;

#pragma pack(pop)

/* Buffers of one hardware encryption or decryption (natural layout). */
typedef struct {
    const uint8_t *in;
    uint32_t inLen;
    uint8_t *out;
    uint32_t *outLen; /* capacity on entry, written length on return */
} VyqHwBuffs;

/* Platform callback table: 41 pointer slots. "rec" is the creation record
 * given to YeltCreateInstanceMul (null for the process-wide instance). */
typedef struct {
    void *reserved0[3];
    /* 3-13 key-store access */
    void *(*open)(const char *name, int mode); /* 0 read, 1 write, 2 read-write; null on failure */
    int (*close)(void *handle);
    int (*read)(void *buf, size_t size, void *handle);        /* 1 when exactly size bytes */
    int (*write)(const void *buf, size_t size, void *handle); /* 1 when exactly size bytes */
    int (*flush)(void *handle);
    int (*remove)(const char *name);
    int64_t (*tell)(void *handle);
    int64_t (*seek)(void *handle, int64_t offset, int whence); /* -1 on failure */
    int (*eof)(void *handle, int *flag);
    int (*lastError)(void);
    int (*exists)(const char *name); /* 0 only when the name does not exist */
    /* 14-17 thread lock: 1 on success, 0 on failure */
    int (*threadLockCreate)(void **slot);
    void (*threadLockDestroy)(void *mutex);
    int (*threadLock)(void *mutex);
    int (*threadUnlock)(void *mutex);
    /* 18-21 process lock */
    int (*procLockCreate)(void *rec, void **slot);
    void (*procLockDestroy)(void *handle);
    int (*procLock)(void *handle);
    int (*procUnlock)(void *handle);
    /* 22 log: level 0 info, 1 warning, 2 error */
    void (*log)(void *rec, int level, const char *module, const char *function, int line, const char *text);
    /* 23 notification */
    void (*notify)(void *rec, uint32_t code, const void *data);
    /* 24 event pump */
    void (*eventPump)(void);
    void *reserved25;
    /* 26-28 entropy and time */
    int (*entropyGet)(uint8_t **buf, size_t size);
    void (*entropyRelease)(uint8_t *buf, size_t size);
    int (*timeConvert)(const time_t *t, struct tm *out);
    /* 29-40 hardware key manager (results: 0 success) */
    int64_t (*hwGetEncExtraData)(void *rec, uint8_t **data, uint32_t *len);
    int64_t (*hwGetDecExtraData)(void *rec, uint8_t **data, uint32_t *len);
    int64_t (*hwGetPersistentDataLen)(void *rec, uint32_t *len);
    int64_t (*hwInitKeyMgr)(void *rec, uint64_t param64, uint32_t param32);
    int64_t (*hwNewRootKey)(void *rec, uint8_t *persistent, uint32_t *len, void **handle);
    int64_t (*hwLoadRootKey)(void *rec, const uint8_t *persistent, uint32_t len, void **handle);
    int64_t (*hwGetCipherLen)(void *rec, uint32_t plainLen, uint32_t *cipherLen);
    int64_t (*hwEncData)(void *rec, void *handle, uint8_t *extra, uint32_t extraLen, VyqHwBuffs *buffs);
    int64_t (*hwDecData)(void *rec, void *handle, uint8_t *extra, uint32_t extraLen, VyqHwBuffs *buffs);
    int64_t (*hwUnLoadRootKey)(void *rec, void *handle);
    int64_t (*hwRemoveKey)(void *rec, void *handle);
    int64_t (*hwUinitKeyMgr)(void *rec);
} YeltCallbacks;

/* Instance life cycle. */
VYQ_API uint64_t VyqGetSingleVyqCtx(void);
VYQ_API uint32_t YeltRegFuncEx(uint64_t instance, const YeltCallbacks *table);
VYQ_API uint32_t YeltCreateInstanceMul(uint64_t *instance, void *rec, const YeltCallbacks *table);
VYQ_API uint32_t VyqSetDefaultRootKeyCfgMul(uint64_t instance, const VyqRootKeyCfg *cfg);
VYQ_API uint32_t YeltInitializeVyqMul(uint64_t instance, const VyqInitParam *param);
VYQ_API uint32_t YeltFinalizeMul(uint64_t instance);
VYQ_API uint32_t YeltReleaseMul(uint64_t *instance);
VYQ_API const char *YeltGetVersion(void);

/* Domains. Re-adding a domain with equal settings succeeds and writes nothing. */
VYQ_API uint32_t VyqAddDomainMul(uint64_t instance, const VyqDomainInfo *domain);
VYQ_API uint32_t VyqAddDomainKeyTypeMul(uint64_t instance, uint32_t domainId, const VyqDomainKeyType *keyType);
VYQ_API uint32_t VyqGetDomainCountMul(uint64_t instance);
VYQ_API uint32_t VyqGetDomainMul(uint64_t instance, uint32_t index, VyqDomainInfo *domain);

/* Master keys. genType is 1 (material made inside). */
VYQ_API uint32_t VyqCreateMkMul(uint64_t instance, VyqKeyList *list, uint32_t genType);
VYQ_API uint32_t VyqActivateMkMul(uint64_t instance, const VyqKeyList *list);
VYQ_API uint32_t VyqRegisterMkMul(uint64_t instance, uint32_t domainId, uint32_t keyId, const uint8_t *key,
                                  uint32_t keyLen);
VYQ_API uint32_t VyqRmvMkMul(uint64_t instance, uint32_t domainId, uint32_t keyId);
VYQ_API uint32_t VyqGetActiveMkMul(uint64_t instance, uint32_t domainId, VyqMkInfo *info, uint8_t *key,
                                   uint32_t *keyLen);
VYQ_API uint32_t VyqGetMkDetailMul(uint64_t instance, uint32_t domainId, uint32_t keyId, VyqMkInfo *info, uint8_t *key,
                                   uint32_t *keyLen);
VYQ_API uint32_t VyqGetMaxMinMkIdMul(uint64_t instance, uint32_t domainId, uint32_t *maxId, uint32_t *minId);
VYQ_API uint32_t VyqGetMkCountMul(uint64_t instance);
VYQ_API uint32_t VyqGetMkMul(uint64_t instance, uint32_t index, VyqMkInfo *info);
VYQ_API uint32_t VyqGetMkStatusMul(uint64_t instance, uint32_t domainId, uint32_t keyId, uint8_t *status);
VYQ_API uint32_t VyqSetMkStatusMul(uint64_t instance, uint32_t domainId, uint32_t keyId, uint8_t status);
/* needUpdate is 1 when daysAhead exceeds the remaining life of the domain's newest key. */
VYQ_API uint32_t VyqAutoCheckDomainLatestMkMul(uint64_t instance, uint32_t domainId, uint32_t daysAhead,
                                               uint32_t *needUpdate, VyqMkInfo *info, int32_t *remainDays);
VYQ_API uint32_t VyqRefreshMkMaskMul(uint64_t instance);

/* Root key. */
VYQ_API uint32_t VyqUpdateRootKeyMul(uint64_t instance, const void *reserved, uint32_t reservedLen);
VYQ_API uint32_t VyqGetRootKeyCfgMul(uint64_t instance, VyqRootKeyCfg *cfg);
VYQ_API uint32_t VyqGetRootKeyInfoMul(uint64_t instance, VyqRootKeyInfo *info);
VYQ_API uint32_t VyqGetRootKeyInfo(VyqRootKeyInfo *info);

/* Key stores and master-key files (written and read through the callbacks).
 * A master-key file holds every master key under PBKDF2(password, iterations)
 * and AES-256-GCM; a wrong password gives VYQ_ERR_MISMATCH. */
VYQ_API uint32_t VyqExportMkFileMul(uint64_t instance, uint32_t format, const char *file, const uint8_t *pwd,
                                    uint32_t pwdLen, uint32_t iterations);
VYQ_API uint32_t VyqImportMkFileMul(uint64_t instance, const char *file, const uint8_t *pwd, uint32_t pwdLen);
/* Writes one domain as a complete one-copy key store. */
VYQ_API uint32_t VyqExportKsfMul(uint64_t instance, const char *ksfName, const VyqExportParam *param);
VYQ_API uint32_t VyqImportKsfMul(uint64_t instance, const char *ksfName, const VyqImportParam *param);
/* Overwrites both copies, flushes and removes them and wipes the keys in memory;
 * afterwards the instance only accepts YeltFinalizeMul. */
VYQ_API uint32_t VyqSecureEraseKeystoreMul(uint64_t instance);

#ifdef __cplusplus
}
#endif

#endif /* VYQ_H */
