#include "tools/zk_server_auth_plugin/com_tarvek_ryx_zookeeper_vyq_NativeZkServerPlugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "common/version/version_record.h"
#include "fabdl.h"
#include "ylog.h"

namespace {

constexpr int LOG_LEVEL_ERROR = 4;
constexpr jint OK = 0;
constexpr jint LOG_INIT_FAILED = 1;
constexpr jint INVALID_PATH = 3;
constexpr jint LOADER_REFUSED = 5;

// Mangled name of ryx::utilities::log::YLog::gLogger.
constexpr const char *LOGGER_SYMBOL = "_ZN3ryx9utilities3log4YLog7gLoggerE";

// The logger object is looked up when a line is due, never referenced: a
// data reference is bound at load, and ryx_version loads this library in a
// process without ylog.
void LogError(int line, const std::string &text)
{
    using LoggerSlot = std::atomic<ryx::utilities::log::YLogger *>;
    auto *slot = static_cast<LoggerSlot *>(dlsym(RTLD_DEFAULT, LOGGER_SYMBOL));
    if (slot == nullptr) {
        return;
    }
    const auto *record = slot->load(std::memory_order_acquire);
    if (record == nullptr || record->mLevel.load(std::memory_order_relaxed) > LOG_LEVEL_ERROR) {
        return;
    }
    std::string full = std::string(__FILE_NAME__) + ":" + std::to_string(line) + "] " + text;
    YLOG_LogMessage(LOG_LEVEL_ERROR, "", full.c_str());
}

#define ZKAUTH_LOG_ERROR(text) LogError(__LINE__, text)

// The path's text when it is neither null nor empty and names something
// that exists; the loader decides whether it is a library.
std::optional<std::string> ExistingPath(JNIEnv *env, jstring path)
{
    if (path == nullptr) {
        return std::nullopt;
    }
    const char *chars = env->GetStringUTFChars(path, nullptr);
    if (chars == nullptr) {
        // Out of memory: the JVM's error stays here, not in the plug-in.
        env->ExceptionClear();
        return std::nullopt;
    }
    std::optional<std::string> result;
    try {
        if (chars[0] != '\0' && access(chars, F_OK) == 0) {
            result = std::string(chars);
        }
    } catch (const std::bad_alloc &) {
        result.reset();
    }
    env->ReleaseStringUTFChars(path, chars);
    return result;
}

jint PreloadPaths(JNIEnv *env, jstring sslPath, jstring cryptoPath)
{
    if (YLOG_Init(0, 0, nullptr, 0, 0) != 0) {
        std::printf("log Init Failed.\n");
        std::fflush(stdout);
        return LOG_INIT_FAILED;
    }
    std::optional<std::string> ssl = ExistingPath(env, sslPath);
    if (!ssl) {
        ZKAUTH_LOG_ERROR("Invalid Ssl Path.");
        return INVALID_PATH;
    }
    std::optional<std::string> crypto = ExistingPath(env, cryptoPath);
    if (!crypto) {
        ZKAUTH_LOG_ERROR("Invalid Crypto Path.");
        return INVALID_PATH;
    }
    int ret = SetOpensslDLopenLibPath(ssl->c_str(), crypto->c_str());
    if (ret != 1) {
        ZKAUTH_LOG_ERROR("Fail openssl path <" + *ssl + "> or Crypto path <" + *crypto +
                         ">. ret:" + std::to_string(ret));
        return LOADER_REFUSED;
    }
    return OK;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_zookeeper_vyq_NativeZkServerPlugin_nativeZkServerPreloadDLopenLibPath(
    JNIEnv *env, jclass, jstring sslPath, jstring cryptoPath)
{
    try {
        return PreloadPaths(env, sslPath, cryptoPath);
    } catch (...) {
        return INVALID_PATH;
    }
}

JNIEXPORT int RyxZkauthJniVersion()
{
    return ryx::common::PrintVersionRecord("ryx_zkauth_jni", ryx::common::BuildIdForm::SHORT);
}
}
