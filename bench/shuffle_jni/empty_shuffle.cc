// The baseline natives: the measured signatures with empty bodies.
#include <jni.h>

// Expands to the JNI symbol name for class EmptyShuffle's native method, so the JVM binds these
// bodies to that class.
#define EMPTY_NATIVE(type, name) extern "C" JNIEXPORT type JNICALL Java_com_tarvek_ryx_quarn_shuffle_EmptyShuffle_##name

// Every native returns 0 at once, leaving only JNI call overhead to measure.
EMPTY_NATIVE(jlong, nativeShuffleLocalBlobGet)(JNIEnv *, jclass, jstring, jstring, jlong, jint, jint)
{
    return 0;
}

EMPTY_NATIVE(jlong, nativeShuffleBlobObtainRawAddress)(JNIEnv *, jclass, jlong, jstring)
{
    return 0;
}

EMPTY_NATIVE(jint, nativeShuffleLocalBlobCommit)
(JNIEnv *, jclass, jstring, jlong, jint, jint, jint, jint, jint, jbyte, jint, jobject)
{
    return 0;
}

EMPTY_NATIVE(jint, nativeShuffleStreamReadGatherOneBlob)
(JNIEnv *, jclass, jstring, jobject, jobject, jobject, jobject, jobject)
{
    return 0;
}

EMPTY_NATIVE(jint, nativeShuffleStreamReadGatherFlush)(JNIEnv *, jclass, jstring, jlong)
{
    return 0;
}
