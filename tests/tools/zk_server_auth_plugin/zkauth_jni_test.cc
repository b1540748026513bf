// The ZooKeeper plug-in bridge as the server and the version tool load it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "support/jvm_sanitizer_env.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace ryx::test {
namespace {

// Counts occurrences without overlap, since the search resumes after each match. For example, "aa"
// in "aaaa" counts 2.
size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

ProcessResult Shell(const std::string &command)
{
    // stderr is merged into stdout, and PATH is limited to the system directories where nm, awk,
    // readelf and grep are looked up.
    return RunProcess({"/bin/sh", "-c", command + " 2>&1"}, {"PATH=/usr/bin:/bin"});
}

TEST(ZkauthJniShape, ExportsAndNeededLibraries)
{
    // Exactly these two defined dynamic symbols may be exported. nm lists them sorted by name.
    ProcessResult exports = Shell(std::string("nm -D --defined-only -C ") + ZKAUTH_BRIDGE + " | awk '{print $3}'");
    ASSERT_EQ(exports.status, 0) << exports.out;
    EXPECT_EQ(exports.out,
              "Java_com_tarvek_ryx_zookeeper_vyq_NativeZkServerPlugin_nativeZkServerPreloadDLopenLibPath\n"
              "RyxZkauthJniVersion\n");
    // The bridge must list the one library named in the test as needed and none of the project
    // libraries below. Logging is therefore not linked in directly.
    ProcessResult needed = Shell(std::string("readelf -d ") + ZKAUTH_BRIDGE + " | grep NEEDED");
    ASSERT_EQ(needed.status, 0) << needed.out;
    EXPECT_NE(needed.out.find("[libfabdl.so]"), std::string::npos) << needed.out;
    for (const char *other : {"ylog", "ryx", "zkglue", "safewire", "fabrpc", "chkmem", "vyq", "plainwire"}) {
        EXPECT_EQ(needed.out.find(other), std::string::npos) << other << " in\n" << needed.out;
    }
}

// The record and its result with ylog in the process, and without it (as
// ryx_version loads every library): YLOG_Init stays unbound until called.
TEST(ZkauthJniShape, VersionRecordWithAndWithoutYlog)
{
    // Both host builds run the same check and must print the same record and RET 27.
    for (const char *host : {ZKAUTH_HOST_YLOG, ZKAUTH_HOST}) {
        ProcessResult r = RunProcess({host, ZKAUTH_BRIDGE}, {});
        EXPECT_EQ(r.status, 0) << host << ": " << r.out;
        std::string head =
            "Component Name: Pellmar-ryx-bigdata-spark\nComponent version: 2.0.0\n"
            "Component AppendInfo: _aarch64\nSoftWare Name: ryx_zkauth_jni\nSoftWare Build Id: ";
        ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << host << ": " << r.out;
        std::string rest = r.out.substr(head.size());
        ASSERT_GE(rest.size(), 8u) << r.out;
        // The build id must be exactly seven lowercase hex digits, followed by the host's newline
        // and RET line.
        EXPECT_EQ(rest.find_first_not_of("0123456789abcdef"), 7u) << r.out;
        EXPECT_EQ(rest.substr(7), "\nRET 27\n") << host;
    }
}

#ifdef RYX_JAVA

// A java process with ylog preloaded (global, as in the ZooKeeper server)
// calling the native three times with the two paths.
ProcessResult RunPlugin(const TempDir &scratch, const std::string &ssl, const std::string &crypto)
{
    // A JVM that dies must not leave a core behind.
    struct rlimit none {};
    // A zero core limit is inherited by the shell and the java process it starts.
    setrlimit(RLIMIT_CORE, &none);
    std::vector<std::string> env = JvmSanitizerEnv(YLOG_LIBRARY);
    env.push_back("PATH=/usr/bin:/bin");
    // The shell enters the scratch directory, where $0 is the scratch path, then execs java with
    // stderr merged. -Xcheck:jni makes the JVM report misuse of the native interface.
    return RunProcess({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" 2>&1", scratch.Path(), RYX_JAVA, "-Xcheck:jni",
                       "-XX:ErrorFile=" + scratch.Path() + "/hs_err_%p.log", "-cp", RYX_JVM_CLASSES, "ZkauthProbe",
                       ZKAUTH_BRIDGE, ssl, crypto},
                      env);
}

TEST(ZkauthJniPlugin, PathTable)
{
    TempDir scratch;
    const std::string missing = scratch / "no-such-libssl.so";
    const std::string ssl = DEBIAN_LIBSSL;
    const std::string crypto = DEBIAN_LIBCRYPTO;
    struct Row {
        std::string ssl;
        std::string crypto;
        std::string result;
        std::string line;  // each call's ERROR line; empty for none
    };
    // Each row runs a fresh JVM, and the probe prints RESULT followed by the native's three return
    // codes.
    const std::vector<Row> rows = {
        {ssl, crypto, "RESULT 0 0 0", ""},
        {"<null>", crypto, "RESULT 3 3 3", "] Invalid Ssl Path."},
        {"", crypto, "RESULT 3 3 3", "] Invalid Ssl Path."},
        {missing, crypto, "RESULT 3 3 3", "] Invalid Ssl Path."},
        {ssl, "", "RESULT 3 3 3", "] Invalid Crypto Path."},
        {ssl, "<null>", "RESULT 3 3 3", "] Invalid Crypto Path."},
        // A directory passes the existence test; the loader refuses it.
        {scratch.Path(), crypto, "RESULT 5 5 5",
         "] Fail openssl path <" + scratch.Path() + "> or Crypto path <" + crypto + ">. ret:0"},
    };
    for (const Row &row : rows) {
        ProcessResult r = RunPlugin(scratch, row.ssl, row.crypto);
        SCOPED_TRACE(row.ssl + " / " + row.crypto + ":\n" + r.out);
        EXPECT_EQ(r.status, 0);
        // The result line must appear in every row, along with no JNI warning and no sanitizer
        // error.
        EXPECT_NE(r.out.find(row.result + "\n"), std::string::npos);
        EXPECT_EQ(r.out.find("WARNING in native method"), std::string::npos);
        EXPECT_EQ(r.out.find("ERROR: AddressSanitizer"), std::string::npos);
        if (row.line.empty()) {
            // The success row must print nothing else, not even a log line.
            EXPECT_EQ(r.out, row.result + "\n");
            continue;
        }
        // Each of the three calls logs one line tagged with the native source file name and ending
        // in the row's message.
        EXPECT_EQ(Count(r.out, "com_tarvek_ryx_zookeeper_vyq_NativeZkServerPlugin.cc:"), 3u);
        EXPECT_EQ(Count(r.out, row.line + "\n"), 3u);
        // "Fail openssl path" must appear only in the directory row, whose code is 5.
        EXPECT_EQ(r.out.find("Fail openssl path") != std::string::npos, row.result == "RESULT 5 5 5");
    }
}

#endif  // RYX_JAVA

}  // namespace
}  // namespace ryx::test
