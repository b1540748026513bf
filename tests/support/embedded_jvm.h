// A JVM inside the test process (JNI allows one per process), for tests of
// Java bridges. Header only: libjvm stays out of ryx_test_support; a binary
// that includes this links the JVM library itself. EmbeddedJvm is made on
// first use with -Xcheck:jni and collects everything the JVM prints, so a
// case can fail on a JNI warning (targets of jvm_tests.cmake);
// StartEmbeddedJvm makes one with a library path, for binaries whose every
// ctest entry is a JVM of its own.
#pragma once

#include <fcntl.h>
#include <jni.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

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

// The JVM takes these signals for itself, and its own memory is not ours to
// check for leaks: processes with a JVM run under these ASan settings.
inline constexpr char kJvmAsanOptions[] =
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0";

// Creates the process's JVM with -Xcheck:jni, the class path and the library
// path; the calling thread is attached. Null when creation failed.
inline JavaVM *StartEmbeddedJvm(const std::string &classPath, const std::string &libraryPath, JNIEnv **env,
                                const std::vector<std::string> &extra = {})
{
    std::vector<std::string> texts = {"-Xcheck:jni", "-Djava.class.path=" + classPath,
                                      "-Djava.library.path=" + libraryPath};
    texts.insert(texts.end(), extra.begin(), extra.end());
    std::vector<JavaVMOption> options(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        options[i].optionString = const_cast<char *>(texts[i].c_str());
        options[i].extraInfo = nullptr;
    }
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM *vm = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void **>(env), &args) != JNI_OK) {
        return nullptr;
    }
    return vm;
}

// What was written to file descriptor 2 while it lived; the text is passed on
// to the real standard error as well, so the test's output keeps it.
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        char name[] = "/tmp/ryx-stderr-XXXXXX";
        mFd = mkstemp(name);
        if (mFd >= 0) {
            unlink(name);
            mSaved = dup(2);
            dup2(mFd, 2);
        }
    }
    ~StderrCapture() { Stop(); }

    std::string Stop()
    {
        if (mFd < 0) {
            return mText;
        }
        fflush(stderr);
        dup2(mSaved, 2);
        close(mSaved);
        off_t size = lseek(mFd, 0, SEEK_END);
        mText.assign(static_cast<size_t>(size > 0 ? size : 0), '\0');
        if (size > 0 && pread(mFd, mText.data(), mText.size(), 0) != size) {
            mText.clear();
        }
        close(mFd);
        mFd = -1;
        if (!mText.empty() && write(2, mText.data(), mText.size()) < 0) {
            mText += "<not passed on>";
        }
        return mText;
    }

private:
    int mFd = -1;
    int mSaved = -1;
    std::string mText;
};

}  // namespace ryx::test
