// The native of com/tarvek/ryx/zookeeper/vyq/NativeZkServerPlugin: names the
// OpenSSL libraries to the loader libfabdl inside a ZooKeeper server's JVM.
#pragma once

#include <jni.h>

extern "C" {

// 0 taken by the loader, 1 the log could not be set up, 3 a path is null,
// empty or missing, 5 the loader refused the paths. Never raises.
JNIEXPORT jint JNICALL Java_com_tarvek_ryx_zookeeper_vyq_NativeZkServerPlugin_nativeZkServerPreloadDLopenLibPath(
    JNIEnv *env, jclass, jstring sslPath, jstring cryptoPath);

// Prints the version record; the character count of its last line.
JNIEXPORT int RyxZkauthJniVersion();
}
