/*
 * Tests the BaseApiUtil bootstrap helpers: finding the install root from a loaded library's path
 * and exporting it as RYX_HOME, loading the configuration registry, setting the environment
 * variables, the module's directory, and passing the OpenSSL library paths to the loader. The root
 * and configuration tests copy the bootstrap probe library into temporary install trees and dlopen
 * each copy inside a fresh process, so the environment variables and registries a copy sets cannot
 * leak into other tests. Errors are read back both from the thread's last-error record and from
 * the captured log.
 */
#include "common/api/base_api_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>

#include "../util/conf_test_util.h"
#include "support/fresh_process.h"
#include "common/util/error_info.h"
#include "common/util/functions.h"
#include "common/util/result.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using ryx::common::BaseApiUtil;
using ryx::common::Configuration;
using ryx::common::Ref;
using ryx::test::ScopedEnv;
using ryx::test::WriteFile;

namespace {

namespace fs = std::filesystem;

std::string LastErrorText()
{
    const ryx::common::ErrorInfo *info = ryx::common::RetrieveErrorInfo();
    return info == nullptr ? "<none>" : info->mErrorMessage;
}

// An install tree: root/conf/ryx.conf and the probe library copied below
// root/quarn/24.0.0/linux-x86_64/lib under the given file name.
std::string MakeInstall(const std::string &root, const std::string &libName, const std::string &conf)
{
    // The library sits below a "quarn" directory, so the marker "/quarn/" leads back to root; an
    // empty conf writes no conf directory at all.
    std::string lib = root + "/quarn/24.0.0/linux-x86_64/lib";
    fs::create_directories(lib);
    fs::copy_file(RYX_BOOTSTRAP_PROBE_LIB, lib + "/" + libName);
    if (!conf.empty()) {
        fs::create_directories(root + "/conf");
        WriteFile(root + "/conf/ryx.conf", conf);
    }
    return lib + "/" + libName;
}

// Each copy is opened with RTLD_LOCAL, so it keeps its own statics. If dlopen fails, the handle
// and both function pointers stay null, and the wrappers call the pointers without checking them.
struct Probe {
    explicit Probe(const std::string &path)
    {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            dynamicPath = reinterpret_cast<void (*)(const char *, char *, size_t)>(dlsym(handle, "ProbeDynamicPath"));
            configInit = reinterpret_cast<uint32_t (*)(const char *, const char *, char *, size_t)>(
                dlsym(handle, "ProbeConfigInit"));
        }
    }
    std::string DynamicPath(const std::string &marker)
    {
        // The probe writes at most 4095 characters and always a NUL, so the buffer converts
        // straight to a string.
        char out[4096] = {0};
        dynamicPath(marker.c_str(), out, sizeof(out));
        return out;
    }
    uint32_t ConfigInit(const std::string &home, std::string &value)
    {
        char out[4096] = {0};
        // Always asks for ryx.log.level, the only key the install trees write.
        uint32_t ret = configInit(home.c_str(), "ryx.log.level", out, sizeof(out));
        value = out;
        return ret;
    }
    void *handle = nullptr;
    void (*dynamicPath)(const char *, char *, size_t) = nullptr;
    uint32_t (*configInit)(const char *, const char *, char *, size_t) = nullptr;
};

std::string EnvOr(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value == nullptr ? fallback : value;
}

// A copy outside any quarn tree finds no root. It prints a message and leaves RYX_HOME at
// "/before". The copy at root/quarn/24.0.0/linux-x86_64/lib gives root and exports it; with the
// marker "/24.0.0/" it gives root + "/quarn", the text before that marker.
TEST(BaseApiUtilTest, RootAndConfigurationFromTheLibraryLocation)
{
    ryx::test::TempDir dir;
    std::string root = dir / "r";
    std::string lib = MakeInstall(root, "libryxprobe_a.so", "ryx.log.level = WARN\n");
    std::string other = dir / "other";
    fs::create_directories(other + "/conf");
    WriteFile(other + "/conf/ryx.conf", "ryx.log.level = ERROR\n");
    fs::create_directories(dir / "loose");
    fs::copy_file(RYX_BOOTSTRAP_PROBE_LIB, dir / "loose/libryxprobe_c.so");
    // Runs in a fresh process, because the probes change RYX_HOME and keep registries for the
    // whole process; each Want records a mismatch in why.
    RYX_EXPECT_IN_FRESH_PROCESS([&] {
        std::string why;
        setenv("RYX_HOME", "/before", 1);
        Probe loose(dir / "loose/libryxprobe_c.so");
        testing::internal::CaptureStdout();
        ryx::test::Want(why, "loose root", loose.DynamicPath("/quarn/"), "");
        ryx::test::Want(why, "loose message", testing::internal::GetCapturedStdout(),
                        "Failed to get new RYX_HOME for app context.\n");
        ryx::test::Want(why, "RYX_HOME kept", EnvOr("RYX_HOME", "<unset>"), "/before");

        Probe probe(lib);
        if (probe.configInit == nullptr) {
            return std::string("dlopen failed: ") + dlerror();
        }
        ryx::test::Want(why, "root", probe.DynamicPath("/quarn/"), root);
        ryx::test::Want(why, "RYX_HOME", EnvOr("RYX_HOME", "<unset>"), root);
        ryx::test::Want(why, "nested marker", probe.DynamicPath("/24.0.0/"), root + "/quarn");

        std::string value;
        ryx::test::Want(why, "missing file", probe.ConfigInit(dir / "nohome", value),
                        ryx::common::RYX_ERR_CONF_NOT_EXIST);
        ryx::test::Want(why, "missing text", value, "Configuration file doesn't exist");
        // The first successful load fixes the registry: the later load from other still reads
        // WARN, not that tree's ERROR.
        ryx::test::Want(why, "first load", probe.ConfigInit(root, value), 0u);
        ryx::test::Want(why, "first value", value, "WARN");
        ryx::test::Want(why, "second load", probe.ConfigInit(other, value), 0u);
        ryx::test::Want(why, "second value", value, "WARN");
        // The test binary's own Configuration stays unset, since only the probe copy loaded
        // anything.
        ryx::test::Want(why, "own registry", Configuration::GetInstance() == nullptr, true);
        return why;
    });
}

// Two copies of the probe under different file names and roots must give distinct dlopen handles,
// and each must read its own conf: WARN for a, ERROR for b.
TEST(BaseApiUtilTest, TwoLibrariesKeepTwoRegistries)
{
    ryx::test::TempDir dir;
    std::string libA = MakeInstall(dir / "a", "libryxprobe_a.so", "ryx.log.level = WARN\n");
    std::string libB = MakeInstall(dir / "b", "libryxprobe_b.so", "ryx.log.level = ERROR\n");
    RYX_EXPECT_IN_FRESH_PROCESS([&] {
        std::string why;
        Probe a(libA);
        Probe b(libB);
        if (a.configInit == nullptr || b.configInit == nullptr || a.handle == b.handle) {
            return std::string("the two libraries did not load apart");
        }
        std::string valueA;
        std::string valueB;
        ryx::test::Want(why, "load a", a.ConfigInit(a.DynamicPath("/quarn/"), valueA), 0u);
        ryx::test::Want(why, "load b", b.ConfigInit(b.DynamicPath("/quarn/"), valueB), 0u);
        ryx::test::Want(why, "value a", valueA, "WARN");
        ryx::test::Want(why, "value b", valueB, "ERROR");
        return why;
    });
}

TEST(BaseApiUtilTest, SetRyxEnvOverwrites)
{
    // The ScopedEnv guards set these variables for the test, and std::nullopt makes
    // RYX_BINARY_TYPE start unset.
    ScopedEnv home("RYX_HOME", std::string("/old"));
    ScopedEnv version("RYX_VERSION", std::string("21.0.0"));
    ScopedEnv type("RYX_BINARY_TYPE", std::nullopt);
    EXPECT_EQ(BaseApiUtil::SetRyxEnv("/new", "24.0.0", "linux-x86_64"), 0u);
    EXPECT_EQ(EnvOr("RYX_HOME", ""), "/new");
    EXPECT_EQ(EnvOr("RYX_VERSION", ""), "24.0.0");
    EXPECT_EQ(EnvOr("RYX_BINARY_TYPE", ""), "linux-x86_64");
    testing::internal::CaptureStdout();
    // A null version fails with 1 after RYX_HOME has already become "/newer", and RYX_BINARY_TYPE
    // keeps "linux-x86_64" rather than "x", so the steps after the failing one are not run.
    EXPECT_EQ(BaseApiUtil::SetRyxEnv("/newer", nullptr, "x"), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to set RYX_VERSION with ret: -1\n");
    EXPECT_EQ(EnvOr("RYX_HOME", ""), "/newer");
    EXPECT_EQ(EnvOr("RYX_BINARY_TYPE", ""), "linux-x86_64");

    char *dirName = nullptr;
    // Given the address of a function in this executable, the call returns a malloc'd directory
    // name that the caller frees below.
    ASSERT_EQ(BaseApiUtil::GetModuleFileName(reinterpret_cast<const void *>(&EnvOr), &dirName), 0u);
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The program's name is as it was started, possibly relative.
    EXPECT_TRUE(fs::equivalent(dirName, fs::path(self).parent_path())) << dirName;
    free(dirName);
}

// The path of the loaded library that defines symbol.
std::string LibraryOf(const void *symbol)
{
    // An empty string means dladdr found no library, which the ASSERTs below would then report.
    Dl_info info{};
    return dladdr(symbol, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

// Takes the real libssl and libcrypto paths from the running process. An empty path, a
// 4096-character path or a missing file must each return 1, record the error and log its text
// twice; a null configuration gives a separate error.
TEST(BaseApiUtilTest, OpensslPathsGoToTheLoader)
{
    std::string ssl = LibraryOf(reinterpret_cast<const void *>(&SSL_new));
    std::string crypto = LibraryOf(reinterpret_cast<const void *>(&OPENSSL_init_crypto));
    ASSERT_NE(ssl.find("libssl.so.3"), std::string::npos) << ssl;
    ASSERT_NE(crypto.find("libcrypto.so.3"), std::string::npos) << crypto;
    ryx::test::TempDir dir;

    struct {
        std::string ssl, crypto;
        uint32_t result;
        std::string error;
    } cases[] = {
        {ssl, crypto, 0, "<none>"},
        {"", crypto, 1, "Failed to Get OpenSsl Lib path."},
        {ssl, "", 1, "Failed to Get OpenSsl Lib path."},
        {ssl, std::string(4096, 'c'), 1, "Failed to Get OpenSsl Lib path."},
        {dir / "missing.so", crypto, 1, "Failed to set openssl path. return:0"},
    };
    for (const auto &c : cases) {
        ryx::test::LogCapture capture;
        Ref<Configuration> conf(new Configuration());
        conf->Set("ryx.quarn.rpc.openssl.path", c.ssl);
        conf->Set("ryx.quarn.rpc.crypto.path", c.crypto);
        ryx::common::RyxSetErrorInfo(nullptr);
        EXPECT_EQ(BaseApiUtil::SetOpensslDLPath(conf), c.result) << c.ssl << " " << c.crypto.substr(0, 50);
        EXPECT_EQ(LastErrorText(), c.error);
        if (c.result != 0) {
            auto texts = capture.Texts();
            EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                    [&](const std::string &t) { return t.find(c.error) != std::string::npos; }),
                      2);
        }
    }
    ryx::test::LogCapture capture;
    EXPECT_EQ(BaseApiUtil::SetOpensslDLPath(Ref<Configuration>()), 1u);
    EXPECT_EQ(LastErrorText(), "Param config is nullptr.");
}

}  // namespace
