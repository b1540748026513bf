// A JVM inside the test process (JNI_CreateJavaVM), for tests of Java
// bridges that call into Java and back. Header only: libjvm stays out of
// ryx_test_support; a binary that includes this links the JVM library itself
// (FindJNI's JAVA_JVM_LIBRARY). A process holds at most one JVM, so each
// ctest entry of such a binary is a JVM of its own.
#pragma once

#include <fcntl.h>
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ryx::test {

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
