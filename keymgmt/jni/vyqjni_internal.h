/*
 * libvyqjni: the Java bridge of the key-management extension. Plain
 * C-linkage functions over plain records (malloc/free); nothing throws
 * across the JNI boundary. Declared here for the bridge's own files and its
 * tests; the exported names are those of vyqjni.map.
 */
#ifndef VYQJNI_INTERNAL_H
#define VYQJNI_INTERNAL_H

#include <jni.h>
#include <stdint.h>

#include "keymgmt/ke_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VYQJNI_API __attribute__((visibility("default")))

#define VYQJNI_VERSION 0x10008
#define VYQJNI_CLASS "com/tarvek/vyq/crypt/NativeAPI"

/* Codes of the bridge itself; the others are the extension's. */
#define JNI_RET_ARRAY_NEW 3002u
#define JNI_RET_ARRAY_ELEMENTS 3003u
#define JNI_RET_LENGTH 3004u
#define JNI_RET_CLASS 3006u
#define JNI_RET_FIELD 3007u
#define JNI_RET_HANDLE 3012u
#define JNI_RET_NO_ENV 3013u
#define JNI_RET_HW_NO_REF 3512u
#define JNI_RET_HW_NO_HANDLE 3513u

/* Log levels of the bridge (and of the extension, set together). */
#define JNI_LEVEL_ERROR 1
#define JNI_LEVEL_WARN 2
#define JNI_LEVEL_INFO 3
#define JNI_LEVEL_DEBUG 4
#define JNI_LEVEL_TRACE 5

typedef struct {
    jobject ref;          /* global reference of the ILogger, or null */
    jmethodID methods[6]; /* by level; 0 unused */
} JniLoggerCtx;

typedef struct {
    jobject ref; /* global reference of the INotifyCallback, or null */
    jmethodID updateKsfDone;
    jmethodID mkHasChanged;
} JniNotifyCtx;

typedef struct {
    jobject ref; /* global reference of the IHardwareCallback, or null */
    jmethodID hwInitKeyMgr;
    jmethodID hwNewRootKey;
    jmethodID hwEncData;
    jmethodID hwDecData;
    jmethodID hwRemoveKey;
    jmethodID hwLoadRootKey;
    jmethodID hwUnLoadRootKey;
    jmethodID hwUinitKeyMgr;
    jmethodID hwGetEncExtraData;
    jmethodID hwGetDecExtraData;
    jmethodID hwGetPersistentDataLen;
    jmethodID hwGetCipherLen;
} HwCallBackCtx;

/* One per handle; its address is the handle Java holds. */
typedef struct {
    KeContext *keCtx;
    JniNotifyCtx *notifyCtx;
    JniLoggerCtx *loggerCtx;
    HwCallBackCtx *hwCtx;
    uint16_t ksfMode; /* 0 files, 1 in-memory images */
    uint8_t *primaryImage;
    uint32_t primaryImageLen;
    uint8_t *standbyImage;
    uint32_t standbyImageLen;
} JniContext;

/* Entry. */
VYQJNI_API jint JNI_OnLoad(JavaVM *vm, void *reserved);
VYQJNI_API void JNI_OnUnload(JavaVM *vm, void *reserved);

/* Process-wide state and logging. */
VYQJNI_API int SetJniLogLevel(int level);
VYQJNI_API int GetJniLogLevel(void);
VYQJNI_API void JniLogError(JNIEnv *env, jobject receiver, const char *text);
VYQJNI_API void JniLogWarn(JNIEnv *env, jobject receiver, const char *text);
VYQJNI_API void JniLogInfo(JNIEnv *env, jobject receiver, const char *text);
VYQJNI_API void JniLogDebug(JNIEnv *env, jobject receiver, const char *text);
VYQJNI_API void JniLogTrace(JNIEnv *env, jobject receiver, const char *text);
VYQJNI_API void LockLogger(void);
VYQJNI_API void UnLockLogger(void);
VYQJNI_API JavaVM *GetJvm(void);
VYQJNI_API void SetJvm(JavaVM *vm);
VYQJNI_API jint GetJniVersion(void);
VYQJNI_API void SetJniVersion(jint version);
VYQJNI_API JNIEnv *GetJniEnv(void);
VYQJNI_API void CheckAndClearExp(JNIEnv *env);
VYQJNI_API void JniFreeMem(void *p);
VYQJNI_API void JniCleanMemory(jboolean isCopy, void *p, uint64_t length);
VYQJNI_API jobject NewMkInfo(JNIEnv *env, const KeMkInfo *mkInfo);

/* Callback records. */
VYQJNI_API jboolean InitJniLogger(JNIEnv *env, jobject receiver, JniContext *ctx);
VYQJNI_API void UninitJniLogger(JNIEnv *env, JniContext *ctx);
VYQJNI_API jboolean InitJniNotifyCallback(JNIEnv *env, jobject receiver, JniContext *ctx);
VYQJNI_API void UninitJniNotifyCallback(JNIEnv *env, jobject receiver, JniContext *ctx);
VYQJNI_API jboolean InitJniHwCallBack(JNIEnv *env, jobject receiver, JniContext *ctx);
VYQJNI_API void UninitJniHwCallBack(JNIEnv *env, jobject receiver, JniContext *ctx);

/* Callbacks of the extension. */
VYQJNI_API void BridgeLogger(void *loggerCtx, int level, const char *text);
VYQJNI_API void BridgeUpdateKsfDone(void *notifyCtx, const char *text);
VYQJNI_API void BridgeMkHasChanged(void *notifyCtx, const KeMkInfo *info);
VYQJNI_API uint32_t CheckEnvAndHwCtx(const HwCallBackCtx *hw, JNIEnv **env);
VYQJNI_API uint32_t CheckEnvAndHwCtxAndHandle(const HwCallBackCtx *hw, const void *handle, JNIEnv **env);
VYQJNI_API uint32_t CheckHwGetEncDecExtraDataParams(const HwCallBackCtx *hw, int forEnc, uint8_t **data, uint32_t *len);
VYQJNI_API uint32_t CheckBridgeHwEncDecDataParams(const HwCallBackCtx *hw, int forEnc, const void *handle,
                                                  const KeHwBuffs *buffs, JNIEnv **env);
VYQJNI_API int64_t BridgeHwDecData(void *hw, void *handle, uint8_t *extra, uint32_t extraLen, KeHwBuffs *buffs);
VYQJNI_API int64_t BridgeHwEncData(void *hw, void *handle, uint8_t *extra, uint32_t extraLen, KeHwBuffs *buffs);
VYQJNI_API int64_t BridgeHwGetCipherLen(void *hw, uint32_t plainLen, uint32_t *cipherLen);
VYQJNI_API int64_t BridgeHwGetEncExtraData(void *hw, uint8_t **data, uint32_t *len);
VYQJNI_API int64_t BridgeHwGetPersistentDataLen(void *hw, uint32_t *len);
VYQJNI_API int64_t BridgeHwLoadRootkey(void *hw, const uint8_t *data, uint32_t len, void **handle);
VYQJNI_API int64_t BridgeHwNewRootKey(void *hw, uint8_t *data, uint32_t *len, void **handle);
VYQJNI_API int64_t BridgeHwInitKeyMgr(void *hw, uint64_t param64, uint32_t param32);
VYQJNI_API int64_t BridgeHwUnloadKey(void *hw, void *handle);
VYQJNI_API int64_t BridgeHwRemoveKey(void *hw, void *handle);
VYQJNI_API int64_t BridgeHwGetDecExtraData(void *hw, uint8_t **data, uint32_t *len);
VYQJNI_API int64_t BridgeHwUninitKeyMgr(void *hw);

/* The natives, in registration order. */
VYQJNI_API jint JniKeInitialize(JNIEnv *env, jobject self, jobject jconf, jbyteArray primary, jbyteArray standby);
VYQJNI_API jint JniKeFinalize(JNIEnv *env, jobject self, jlong handle);
VYQJNI_API jint JniKeEncryptByDomain(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data,
                                     jobject ref);
VYQJNI_API jint JniKeDecryptByDomain(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data,
                                     jobject ref);
VYQJNI_API jint JniKeReEncryptByDomain(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data,
                                       jobject ref);
VYQJNI_API jint JniKeActiveNewKey(JNIEnv *env, jobject self, jlong handle, jint domain);
VYQJNI_API jint JniKeGenSecKey(JNIEnv *env, jobject self, jlong handle, jint length, jobject ref);
VYQJNI_API jint JniKeGenSecByteKey(JNIEnv *env, jobject self, jlong handle, jint length, jobject ref);
VYQJNI_API jint JniKeRegisterKey(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId, jbyteArray key);
VYQJNI_API jint JniKeRegisterByteKey(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId, jbyteArray key);
VYQJNI_API jint JniKeGetKeyByID(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId, jobject ref,
                                jint form);
VYQJNI_API jint JniKeGetMaxMkID(JNIEnv *env, jobject self, jlong handle, jint domain, jobject ref);
VYQJNI_API jint JniKeIsExistMkID(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId, jobject ref);
VYQJNI_API jint JniKeHmacByDomain(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data, jobject ref);
VYQJNI_API jint JniKeHmacByDomainV2(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data, jobject ref);
VYQJNI_API jint JniKeHmacVerifyByDomain(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data,
                                        jbyteArray mac, jobject ref);
VYQJNI_API void JniKePrintAllInfoToLog(JNIEnv *env, jobject self, jlong handle);
VYQJNI_API void JniKeSetLogLevel(JNIEnv *env, jobject self, jint level);
VYQJNI_API jint JniKeCheckAndUpdateMk(JNIEnv *env, jobject self, jlong handle, jint domain, jint days);
VYQJNI_API jint JniKeImportMkFile(JNIEnv *env, jobject self, jlong handle, jbyteArray file, jbyteArray pwd);
VYQJNI_API jint JniKeExportMkFile(JNIEnv *env, jobject self, jlong handle, jbyteArray file, jbyteArray pwd);
VYQJNI_API jint JniKeGetMkCount(JNIEnv *env, jobject self, jlong handle);
VYQJNI_API jobject JniKeGetMkInfo(JNIEnv *env, jobject self, jlong handle, jint index);
VYQJNI_API jint JniKeRemoveKeyByID(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId);
VYQJNI_API jint JniKeRefreshMkMask(JNIEnv *env, jobject self, jlong handle);
VYQJNI_API jint JniKeUpdateRootKey(JNIEnv *env, jobject self, jlong handle);
VYQJNI_API jint JniKeSecEraseKeystore(JNIEnv *env, jobject self, jlong handle);
VYQJNI_API jint JniKeImportKsf(JNIEnv *env, jobject self, jlong handle, jobject jconf, jbyteArray image);
VYQJNI_API jint JniKeExportKsf(JNIEnv *env, jobject self, jlong handle, jobject jconf);
VYQJNI_API jint JnikeProtectPwdEx(JNIEnv *env, jobject self, jlong handle, jint algId, jint param, jbyteArray pwd,
                                  jobject ref);
VYQJNI_API jint JnikeVerifyPwdEx(JNIEnv *env, jobject self, jlong handle, jbyteArray pwd, jbyteArray prot);
VYQJNI_API jint JnikeDeleteSem(JNIEnv *env, jobject self, jint semKey, jint perm);

/* Hidden helpers shared by the bridge's files. */

/* Error-stream line "[JNI][word][-]:text" when the level allows it. */
void JniStreamLine(int level, const char *text);
/* One Java-logger line formatted into 128 bytes. */
void JniLogF(JNIEnv *env, jobject receiver, int level, const char *format, ...) __attribute__((format(printf, 4, 5)));
void JniStreamF(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* The ILogger class and the receiver class's static logger (null when the
 * field holds none, a local reference otherwise); 0 with the failed
 * lookup's line written and nothing held. */
int JniFindStaticLogger(JNIEnv *env, jobject receiver, const char *noClassText, jclass *loggerClass, jobject *logger);
/* The ILogger method name of a level 1 to 5. */
const char *JniLoggerMethod(int level);

/* A pending Java exception is taken aside (the first one kept) so the
 * remaining steps may run; JniRaiseAside throws it again last. */
int JniTakeAside(JNIEnv *env);
void JniRaiseAside(JNIEnv *env);
void JniDropAside(JNIEnv *env);
int JniHasAside(void);

/* The live-handle set: a handle counts only between its initialisation and
 * its finalisation. */
int JniHandleAdd(JniContext *ctx);
int JniHandleRemove(JniContext *ctx);
JniContext *JniHandleLive(jlong handle);

/* One borrowed byte array. */
typedef struct {
    jboolean isCopy;
    jbyte *elements;
    uint64_t length;
} JniArray;
uint32_t KeGetByteArray(JNIEnv *env, jobject receiver, jbyteArray array, jbyte **elements, jsize *length,
                        jboolean *isCopy);
uint32_t CheckArray(JNIEnv *env, jobject receiver, jbyteArray array, JniArray *record);
void JniReleaseArray(JNIEnv *env, jbyteArray array, JniArray *record, int wipe);
uint32_t SetStringVal(JNIEnv *env, jobject receiver, jobject refObj, const void *data, int64_t length);
uint32_t SetIntVal(JNIEnv *env, jobject receiver, jobject refObj, jint value);

/* Reads a String field into a 4096-byte name (import and export). */
uint32_t JniReadName(JNIEnv *env, jobject receiver, jobject obj, jclass cls, const char *field, char *out);
uint32_t JniReadIntField(JNIEnv *env, jobject receiver, jobject obj, jclass cls, const char *field, uint32_t *out);

#ifdef __cplusplus
}
#endif

#endif /* VYQJNI_INTERNAL_H */
