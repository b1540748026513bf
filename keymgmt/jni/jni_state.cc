// Process-wide state of the bridge, its two log sinks, the exception taken
// aside across JNI steps, and the set of live handles.
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chkmem.h"
#include "keymgmt/jni/vyqjni_internal.h"

namespace {

// Written by JNI_OnLoad and JNI_OnUnload, and read by GetJniEnv, through atomic acquire/release
// accessors.
JavaVM *gJvm = nullptr;
// 0 means no version is recorded; JNI_OnUnload relies on this value.
jint gJniVersion = 0;
// A line at level L is emitted only when gLogLevel >= L. JniStreamLine reads it without
// gLoggerLock, and SetJniLogLevel writes it under that lock.
volatile int gLogLevel = 0;
// Serializes level changes against Java logger calls, so a level change and the KeSetLoggerLevel
// call made with it are never interleaved with a log line.
pthread_mutex_t gLoggerLock = PTHREAD_MUTEX_INITIALIZER;

// The first exception taken aside on this thread, as a local reference of
// the running native.
thread_local jthrowable tAside = nullptr;

// Registry of live contexts, guarded by gHandleLock. It is an unordered array of gHandleCount used
// slots out of gHandleCap, and it grows by doubling.
pthread_mutex_t gHandleLock = PTHREAD_MUTEX_INITIALIZER;
JniContext **gHandles = nullptr;
size_t gHandleCount = 0;
size_t gHandleCap = 0;

// Both tables are indexed by level; index 0 has no word and no logger method.
const char *const kLevelWords[] = {"", "error", "warn", "info", "debug", "trace"};
const char *const kLoggerMethods[] = {nullptr, "error", "warn", "info", "debug", "trace"};

// The logger line itself, with the lock held and the level passed.
void JavaLoggerLine(JNIEnv *env, jobject receiver, int level, const char *text)
{
    // Each JNI step below that can throw is followed by JniTakeAside, so no later JNI call runs
    // with an exception pending.
    if (env == nullptr || receiver == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "param check error\n");
        return;
    }
    jclass loggerClass = nullptr;
    jobject logger = nullptr;
    if (!JniFindStaticLogger(env, receiver, "not find loggerClass\n", &loggerClass, &logger)) {
        return;
    }
    jmethodID mid = nullptr;
    jstring message = nullptr;
    if (logger == nullptr) {
        JniStreamLine(JNI_LEVEL_TRACE, "find static logger instance but null, log disable\n");
    } else if ((mid = env->GetMethodID(loggerClass, kLoggerMethods[level], "(Ljava/lang/String;)V")) == nullptr) {
        JniTakeAside(env);
        JniStreamLine(JNI_LEVEL_ERROR, "not find logger method id\n");
    } else if ((message = env->NewStringUTF(text)) == nullptr) {
        JniTakeAside(env);
    } else {
        // An exception thrown by the Java logger is set aside rather than left pending, so the
        // native that is logging can continue.
        env->CallVoidMethod(logger, mid, message);
        JniTakeAside(env);
        env->DeleteLocalRef(message);
    }
    // This is non-null here because JniFindStaticLogger returned 1.
    env->DeleteLocalRef(loggerClass);
    if (logger != nullptr) {
        env->DeleteLocalRef(logger);
    }
}

void JniLogAt(JNIEnv *env, jobject receiver, int level, const char *text)
{
    LockLogger();
    // The level test happens under the lock, so a concurrent SetJniLogLevel takes effect either
    // before or after this line as a whole.
    if (gLogLevel >= level) {
        JavaLoggerLine(env, receiver, level, text);
    }
    UnLockLogger();
}

}  // namespace

extern "C" {

// Reads the static "logger" field of the receiver's class. On 1, *loggerClass is a local reference
// and *logger may be null; the caller deletes both. On 0, both are null and nothing is left for
// the caller to release.
int JniFindStaticLogger(JNIEnv *env, jobject receiver, const char *noClassText, jclass *loggerClass, jobject *logger)
{
    *loggerClass = env->FindClass("com/tarvek/vyq/common/ILogger");
    *logger = nullptr;
    if (*loggerClass == nullptr) {
        JniTakeAside(env);
        JniStreamLine(JNI_LEVEL_ERROR, noClassText);
        return 0;
    }
    jclass apiClass = env->GetObjectClass(receiver);
    jfieldID fid = nullptr;
    if (apiClass == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "not find CryptoAPI class\n");
    } else if ((fid = env->GetStaticFieldID(apiClass, "logger", "Lcom/tarvek/vyq/common/ILogger;")) == nullptr) {
        JniTakeAside(env);
        JniStreamLine(JNI_LEVEL_ERROR, "field id logger is null\n");
    } else {
        *logger = env->GetStaticObjectField(apiClass, fid);
    }
    if (apiClass != nullptr) {
        env->DeleteLocalRef(apiClass);
    }
    // fid is null both when the receiver's class is missing and when the field lookup fails.
    if (fid == nullptr) {
        env->DeleteLocalRef(*loggerClass);
        *loggerClass = nullptr;
        return 0;
    }
    return 1;
}

const char *JniLoggerMethod(int level)
{
    // Levels outside the error-to-trace range yield null instead of indexing past the table.
    return level >= JNI_LEVEL_ERROR && level <= JNI_LEVEL_TRACE ? kLoggerMethods[level] : nullptr;
}

void JniStreamLine(int level, const char *text)
{
    // Dropped when the level is too verbose or out of range. Example: level 1 prints
    // "[JNI][error][-]:" followed by the text and a newline, with stderr locked so lines from
    // concurrent threads do not interleave.
    if (gLogLevel < level || level < JNI_LEVEL_ERROR || level > JNI_LEVEL_TRACE) {
        return;
    }
    flockfile(stderr);
    fprintf(stderr, "[JNI][%s][%s]:", kLevelWords[level], "-");
    fputs(text, stderr);
    fputc('\n', stderr);
    funlockfile(stderr);
}

void JniStreamF(int level, const char *format, ...)
{
    char line[128] = {0};
    va_list ap;
    va_start(ap, format);
    // Formats into a 128-byte stack buffer; a negative result drops the line instead of printing a
    // partial one.
    int n = vsnprintf_s(line, sizeof(line), sizeof(line) - 1, format, ap);
    va_end(ap);
    if (n >= 0) {
        JniStreamLine(level, line);
    }
}

void JniLogF(JNIEnv *env, jobject receiver, int level, const char *format, ...)
{
    char line[128] = {0};
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_s(line, sizeof(line), sizeof(line) - 1, format, ap);
    va_end(ap);
    if (n >= 0) {
        JniLogAt(env, receiver, level, line);
    }
}

int SetJniLogLevel(int level)
{
    LockLogger();
    // The unsigned cast rejects negatives and levels above trace in one comparison, for example -1
    // becomes a huge value. A rejected level returns 0 and changes nothing.
    if (static_cast<unsigned>(level) > JNI_LEVEL_TRACE) {
        UnLockLogger();
        return 0;
    }
    gLogLevel = level;
    KeSetLoggerLevel(level);
    UnLockLogger();
    return 1;
}

int GetJniLogLevel(void)
{
    return gLogLevel;
}

void JniLogError(JNIEnv *env, jobject receiver, const char *text)
{
    JniLogAt(env, receiver, JNI_LEVEL_ERROR, text);
}

void JniLogWarn(JNIEnv *env, jobject receiver, const char *text)
{
    JniLogAt(env, receiver, JNI_LEVEL_WARN, text);
}

void JniLogInfo(JNIEnv *env, jobject receiver, const char *text)
{
    JniLogAt(env, receiver, JNI_LEVEL_INFO, text);
}

void JniLogDebug(JNIEnv *env, jobject receiver, const char *text)
{
    JniLogAt(env, receiver, JNI_LEVEL_DEBUG, text);
}

void JniLogTrace(JNIEnv *env, jobject receiver, const char *text)
{
    JniLogAt(env, receiver, JNI_LEVEL_TRACE, text);
}

void LockLogger(void)
{
    pthread_mutex_lock(&gLoggerLock);
}

void UnLockLogger(void)
{
    pthread_mutex_unlock(&gLoggerLock);
}

JavaVM *GetJvm(void)
{
    return __atomic_load_n(&gJvm, __ATOMIC_ACQUIRE);
}

void SetJvm(JavaVM *vm)
{
    __atomic_store_n(&gJvm, vm, __ATOMIC_RELEASE);
}

jint GetJniVersion(void)
{
    return __atomic_load_n(&gJniVersion, __ATOMIC_ACQUIRE);
}

void SetJniVersion(jint version)
{
    __atomic_store_n(&gJniVersion, version, __ATOMIC_RELEASE);
}

JNIEnv *GetJniEnv(void)
{
    JavaVM *vm = GetJvm();
    if (vm == nullptr) {
        return nullptr;
    }
    void *env = nullptr;
    // Returns null before load, after unload, or when GetEnv fails, for example on a thread not
    // attached to the VM.
    if (vm->GetEnv(&env, GetJniVersion()) != JNI_OK) {
        return nullptr;
    }
    return static_cast<JNIEnv *>(env);
}

void CheckAndClearExp(JNIEnv *env)
{
    if (env != nullptr && env->ExceptionCheck()) {
        env->ExceptionClear();
    }
}

void JniFreeMem(void *p)
{
    if (p != nullptr) {
        free(p);
    }
}

void JniCleanMemory(jboolean isCopy, void *p, uint64_t length)
{
    // Zeroes the buffer only when JNI reported it as a copy; with isCopy false, p is VM-owned
    // memory and is left untouched.
    if ((isCopy & 0xff) != 0 && p != nullptr && length > 0) {
        memset_s(p, length, 0, length);
    }
}

// Clears any pending exception and returns 1. Only the first one per thread is kept: if A and then
// B are taken aside, A is kept and B's reference is deleted. Because tAside is a local reference,
// it must be raised or dropped before the running native returns.
int JniTakeAside(JNIEnv *env)
{
    if (env == nullptr || !env->ExceptionCheck()) {
        return 0;
    }
    jthrowable t = env->ExceptionOccurred();
    env->ExceptionClear();
    if (tAside == nullptr) {
        tAside = t;
    } else {
        env->DeleteLocalRef(t);
    }
    return 1;
}

void JniRaiseAside(JNIEnv *env)
{
    if (tAside == nullptr) {
        return;
    }
    jthrowable t = tAside;
    tAside = nullptr;
    // Throw leaves t pending for the Java caller once the native returns, so the local reference
    // can be deleted right after.
    env->Throw(t);
    env->DeleteLocalRef(t);
}

void JniDropAside(JNIEnv *env)
{
    if (tAside != nullptr) {
        env->DeleteLocalRef(tAside);
        tAside = nullptr;
    }
}

int JniHasAside(void)
{
    return tAside != nullptr;
}

int JniHandleAdd(JniContext *ctx)
{
    pthread_mutex_lock(&gHandleLock);
    if (gHandleCount == gHandleCap) {
        // Capacity grows 0, 8, 16, 32; if realloc fails, the old array and count stay intact and 0
        // is returned.
        size_t cap = gHandleCap == 0 ? 8 : gHandleCap * 2;
        auto **grown = static_cast<JniContext **>(realloc(gHandles, cap * sizeof(JniContext *)));
        if (grown == nullptr) {
            pthread_mutex_unlock(&gHandleLock);
            return 0;
        }
        gHandles = grown;
        gHandleCap = cap;
    }
    gHandles[gHandleCount++] = ctx;
    pthread_mutex_unlock(&gHandleLock);
    return 1;
}

int JniHandleRemove(JniContext *ctx)
{
    int found = 0;
    pthread_mutex_lock(&gHandleLock);
    for (size_t i = 0; i < gHandleCount; ++i) {
        if (gHandles[i] == ctx) {
            // Moves the last entry into the freed slot, so order is not kept; only the first
            // matching entry is removed.
            gHandles[i] = gHandles[--gHandleCount];
            found = 1;
            break;
        }
    }
    pthread_mutex_unlock(&gHandleLock);
    return found;
}

JniContext *JniHandleLive(jlong handle)
{
    if (handle == 0) {
        return nullptr;
    }
    // The jlong is turned back into a pointer but not dereferenced; it is returned only if it
    // matches a registered context, and 0 short-circuits to null.
    auto *ctx = reinterpret_cast<JniContext *>(static_cast<uintptr_t>(handle));
    JniContext *live = nullptr;
    pthread_mutex_lock(&gHandleLock);
    for (size_t i = 0; i < gHandleCount; ++i) {
        if (gHandles[i] == ctx) {
            live = ctx;
            break;
        }
    }
    pthread_mutex_unlock(&gHandleLock);
    return live;
}

}  // extern "C"
