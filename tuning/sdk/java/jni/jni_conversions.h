// Texts and string maps between a JVM and native code, for the Java bridges.
// No state: every call looks its Java classes up again, so any thread that
// owns the JNIEnv it passes may call.
//
// Java texts arrive as the JVM's modified UTF-8 (characters above U+FFFF as
// two three-byte surrogate forms, U+0000 as C0 80) and leave as UTF-8. The
// UTF-8 reader takes a three-byte surrogate form as its one code unit, so a
// character taken from Java goes back as the same pair.
//
// Conversion errors are std::range_error, a null pointer with a non-zero
// count std::logic_error. Null or missing Java input gives an empty result.
// A Java exception raised inside a call stops it: what was built so far is
// returned and the exception stays pending for the calling native.
#pragma once

#include <jni.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#define RYX_JNI_CONVERSION_API __attribute__((visibility("default")))

namespace ryx::common {

// A high surrogate as the last unit is dropped; an unpaired surrogate
// anywhere else fails the whole text.
RYX_JNI_CONVERSION_API std::string UTF16StringToUTF8String(const char16_t *units, uint64_t count);

// A sequence cut off by the end of the text ends it; ill-formed bytes fail it.
RYX_JNI_CONVERSION_API std::u16string UTF8StringToUTF16String(const std::string &text);

// The string's modified UTF-8, copied; isCopy is passed to the JVM as it is.
RYX_JNI_CONVERSION_API std::string JavaStringToString(JNIEnv *env, jstring javaString, jboolean *isCopy);

// A new local reference, or null for an empty text (never an empty Java
// string) and when the JVM cannot make one.
RYX_JNI_CONVERSION_API jstring StringToJavaString(JNIEnv *env, const std::string &text);

// False at the first empty member; true otherwise, also for no members.
RYX_JNI_CONVERSION_API bool CheckParamsEmpty(std::initializer_list<std::string> params);

// The string entries of a java/util/HashMap (or subclass); entries with a
// null key or value are left out, and a repeated key keeps its first value.
RYX_JNI_CONVERSION_API std::map<std::string, std::string> ParseJavaMapToMap(JNIEnv *env, jobject javaMap);

// Puts every pair into javaMap in ascending key order; an empty key or
// value is put as null. Pairs put before a failing one stay.
RYX_JNI_CONVERSION_API void ParseMapToJavaMap(JNIEnv *env, std::map<std::string, std::string> map, jobject javaMap);

}  // namespace ryx::common
