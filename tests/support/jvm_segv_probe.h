// The native half of the JVM signal probes: which file holds the current
// SIGSEGV handler, for a probe class's native to return. Needs the JDK.
#pragma once

#include <dlfcn.h>
#include <jni.h>

#include <csignal>
#include <string>

namespace ryx::test {

inline jstring SegvHandlerLibrary(JNIEnv *env, jclass)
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

}  // namespace ryx::test
