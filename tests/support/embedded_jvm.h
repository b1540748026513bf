// One JVM inside the test process (JNI allows one per process), made on
// first use with -Xcheck:jni; everything it prints is collected, so a case
// can fail on a JNI warning. Only targets set up by jvm_tests.cmake include
// this header: it needs the JDK. The test binary runs with the sanitizer
// settings of ryx_jvm_gtest (the JVM takes SIGSEGV for itself).
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace ryx::test {

class EmbeddedJvm {
public:
    // The calling thread's environment; the JVM is made by the first call
    // with classPath as its class path. Null when it cannot be made.
    static JNIEnv *Env(const std::string &classPath)
    {
        static JavaVM *vm = Create(classPath);
        if (vm == nullptr) {
            return nullptr;
        }
        JNIEnv *env = nullptr;
        if (vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) != JNI_OK) {
            return nullptr;
        }
        return env;
    }

    // Everything the JVM has printed so far.
    static std::string Output()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        return Text();
    }

private:
    static JavaVM *Create(const std::string &classPath)
    {
        std::string pathOption = "-Djava.class.path=" + classPath;
        JavaVMOption options[] = {
            {const_cast<char *>(pathOption.c_str()), nullptr},
            {const_cast<char *>("-Xcheck:jni"), nullptr},
            {const_cast<char *>("vfprintf"), reinterpret_cast<void *>(&Print)},
        };
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = sizeof(options) / sizeof(options[0]);
        args.options = options;
        args.ignoreUnrecognized = JNI_FALSE;
        JavaVM *vm = nullptr;
        JNIEnv *env = nullptr;
        if (JNI_CreateJavaVM(&vm, reinterpret_cast<void **>(&env), &args) != JNI_OK) {
            return nullptr;
        }
        return vm;
    }

    static jint JNICALL Print(FILE *, const char *format, va_list ap)
    {
        char buffer[4096];
        int n = std::vsnprintf(buffer, sizeof(buffer), format, ap);
        std::lock_guard<std::mutex> guard(Mutex());
        Text() += buffer;
        return n;
    }

    static std::mutex &Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::string &Text()
    {
        static std::string text;
        return text;
    }
};

}  // namespace ryx::test
