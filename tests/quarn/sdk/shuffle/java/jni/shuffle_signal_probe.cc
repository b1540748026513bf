// The probe class's one native: which file holds the SIGSEGV handler now.
#include <dlfcn.h>
#include <jni.h>

#include <csignal>
#include <string>

extern "C" JNIEXPORT jstring JNICALL Java_ShuffleSignalProbe_segvHandlerLibrary(JNIEnv *env, jclass)
{
    struct sigaction current {};
    std::string name = "?";
    if (sigaction(SIGSEGV, nullptr, &current) == 0) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(current.sa_sigaction), &info) != 0 && info.dli_fname != nullptr) {
            name = info.dli_fname;
        }
    }
    return env->NewStringUTF(name.c_str());
}
