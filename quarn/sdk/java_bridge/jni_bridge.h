// What the client libraries' Java bridges share: log lines that carry the
// bridge's source name, Java texts copied out, and a pending exception
// cleared. Header only: each bridge compiles it into its own image.
#pragma once

#include <jni.h>

#include <sstream>
#include <string>

#include "common/util/log_line.h"

// Lines carry the bridge's source name (a string literal), not the file name
// of RYX_LOG_*.
#define RYX_JNI_LOG_AT(source, level, pieces)                          \
    do {                                                               \
        if (::ryx::common::LogAdmits(level)) {                         \
            std::ostringstream jniLogStream_;                          \
            jniLogStream_ << source ":" << __LINE__ << "] " << pieces; \
            ::ryx::common::LogHandOver(level, jniLogStream_.str());    \
        }                                                              \
    } while (0)

namespace ryx::quarn::jni {

// True when a JNI call left an exception; clears it.
inline bool Raised(JNIEnv *env)
{
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionClear();
        return true;
    }
    return false;
}

// Copies a Java string and gives its characters back. False for null, and
// for empty unless allowed.
inline bool TakeText(JNIEnv *env, jstring text, std::string &copy, bool allowEmpty = false)
{
    if (text == nullptr) {
        return false;
    }
    const char *chars = env->GetStringUTFChars(text, nullptr);
    if (chars == nullptr) {
        Raised(env);
        return false;
    }
    bool taken = allowEmpty || chars[0] != '\0';
    if (taken) {
        copy.assign(chars);
    }
    env->ReleaseStringUTFChars(text, chars);
    return taken;
}

}  // namespace ryx::quarn::jni
