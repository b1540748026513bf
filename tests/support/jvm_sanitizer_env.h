// What a java process started by a test needs in the sanitizer build: this
// build's libasan first in LD_PRELOAD, with libstdc++ beside it (java has
// none, and the sanitizer's throw interceptor needs the real __cxa_throw),
// and sanitizer settings that leave the JVM its signals.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace ryx::test {

// The file of a library this process has loaded, or "".
inline std::string LoadedLibrary(const std::string &name)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t at = line.find('/');
        if (at != std::string::npos && line.find("/" + name, at) != std::string::npos) {
            return line.substr(at);
        }
    }
    return "";
}

// NAME=VALUE entries for the java process; preload is put after the
// sanitizer's libraries (or alone in a build without them).
inline std::vector<std::string> JvmSanitizerEnv(const std::string &preload = "")
{
    std::string libraries = LoadedLibrary("libasan.so");
    if (libraries.empty()) {
        return preload.empty() ? std::vector<std::string>{} : std::vector<std::string>{"LD_PRELOAD=" + preload};
    }
    libraries += ":" + LoadedLibrary("libstdc++.so");
    if (!preload.empty()) {
        libraries += ":" + preload;
    }
    // The JVM takes these signals for itself, and its own memory is not ours
    // to check for leaks.
    return {"LD_PRELOAD=" + libraries,
            "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0"};
}

}  // namespace ryx::test
