// A JVM as a separate process, for cases that need the JVM's own signal
// handling: `java -Xcheck:jni -Xbatch` in the sanitizer build, with this
// build's libasan preloaded and core files off. Needs no JDK headers.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run_process.h"

namespace ryx::test {

// The sanitizer runtime this process runs with, which must come first in
// the JVM too; empty in a build without it.
inline std::string SanitizerRuntime()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t at = line.find('/');
        if (at != std::string::npos && line.find("/libasan.so", at) != std::string::npos) {
            return line.substr(at);
        }
    }
    return "";
}

// True when a JVM's output shows a fault of native code: a -Xcheck:jni
// warning, a sanitizer report, or a Throwable that reached the top.
inline bool JvmComplained(const std::string &out)
{
    return out.find("WARNING in native method") != std::string::npos ||
           out.find("ERROR: AddressSanitizer") != std::string::npos ||
           out.find("Exception in thread") != std::string::npos;
}

// The "SEGV HANDLER <file>" line a signal probe prints, "" when none.
inline std::string SegvHandlerLine(const std::string &out)
{
    size_t at = out.find("SEGV HANDLER ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// Runs `java ... -cp classPath mainClass args` in scratch with exactly env
// (plus the sanitizer settings), standard error joined to the output.
inline ProcessResult RunJava(const std::string &java, const std::string &classPath, const std::string &scratch,
                             const std::string &mainClass, const std::vector<std::string> &args,
                             std::vector<std::string> env)
{
    // A JVM that dies must not leave a core behind.
    struct rlimit none {};
    setrlimit(RLIMIT_CORE, &none);
    std::string runtime = SanitizerRuntime();
    if (!runtime.empty()) {
        // The JVM takes these signals for itself, and its own memory is not
        // ours to check for leaks.
        env.push_back("LD_PRELOAD=" + runtime);
        env.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0");
    }
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "cd \"$0\" && exec \"$@\" 2>&1",
                                     scratch,
                                     java,
                                     "-Xcheck:jni",
                                     "-Xbatch",
                                     "-XX:ErrorFile=" + scratch + "/hs_err_%p.log",
                                     "-cp",
                                     classPath,
                                     mainClass};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env);
}

}  // namespace ryx::test
