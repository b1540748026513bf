/*
 * Reads and checks the three install-tree variables, expands their placeholders in text, and vets
 * a log directory against a home path. Initialize reads RYX_HOME and resolves it with
 * RealPathNoLog into mRyxHome, then checks RYX_VERSION and RYX_BINARY_TYPE against the fixed sets,
 * stopping at the first refusal. CreateChecked runs it for the process slot and hands out only an
 * accepted record. Every refusal prints one line on standard output and returns 1.
 */
#include "common/util/env_helper.h"

#include <cstdlib>
#include <iostream>
#include <new>

#include "common/util/file_util.h"

namespace ryx::common {
namespace {

// Owner-only permissions for a log directory that CheckLogDir has to create.
constexpr uint32_t LOG_DIR_MODE = 0700;

// An unset variable and one set to empty both come back empty, so one empty() test in Initialize
// covers both.
std::string ReadEnv(const std::string &name)
{
    const char *value = getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
}

// Prints the reason and returns 1, so each check in Initialize ends in a single return.
int32_t Refuse(const char *text)
{
    std::cout << text << std::endl;
    return 1;
}

// home itself or a path below it; "/opt/rx" is not below "/opt/r".
bool IsInside(const std::string &real, const std::string &home)
{
    if (real == home) {
        return true;
    }
    // A "/" is added unless home already ends in one: home "/opt/r/" stays as it is rather than
    // becoming "/opt/r//".
    std::string prefix = (!home.empty() && home.back() == '/') ? home : home + "/";
    return real.compare(0, prefix.size(), prefix) == 0;
}

void RemoveCreated(const std::string &path)
{
    // Only a failed delete is reported; the caller returns 1 either way.
    if (FileUtil::DeletePath(path) != 0) {
        std::cout << "ryx.log.dir delete failed. Exit." << std::endl;
    }
}

}  // namespace

const std::unordered_set<std::string> EnvHelper::ryxVersionValues = {"21.0.0", "22.0.0", "23.0.0", "24.0.0"};
const std::unordered_set<std::string> EnvHelper::ryxBinaryTypeValues = {"linux-aarch64", "linux-x86_64"};

Ref<EnvHelper> EnvHelper::CreateChecked()
{
    Ref<EnvHelper> helper(new (std::nothrow) EnvHelper());
    // Allocation failure and a refused environment both give an empty Ref, so users of GetInstance
    // need only a null test.
    if (helper == nullptr || helper->Initialize() != 0) {
        return Ref<EnvHelper>();
    }
    return helper;
}

Ref<EnvHelper> EnvHelper::GetInstance()
{
    return EnvHelperProcessSlot::Instance();
}

int32_t EnvHelper::Initialize()
{
    std::string home = ReadEnv(RYX_HOME_ENV);
    if (home.empty()) {
        return Refuse("Environment variable \"RYX_HOME\" is not set. Exit.");
    }
    if (FileUtil::RealPathNoLog(home, mRyxHome) != 0) {
        return Refuse("Environment variable \"RYX_HOME\" is invalid. Exit.");
    }
    mRyxVersion = ReadEnv(RYX_HOME_VER);
    if (mRyxVersion.empty()) {
        return Refuse("Environment variable \"RYX_VERSION\" not set. Exit.");
    }
    if (ryxVersionValues.count(mRyxVersion) == 0) {
        return Refuse("Environment variable \"RYX_VERSION\" is invalid. Exit.");
    }
    mRyxBinaryType = ReadEnv(RYX_HOME_BIN_TYPE);
    if (mRyxBinaryType.empty()) {
        return Refuse("Environment variable \"RYX_BINARY_TYPE\" not set. Exit.");
    }
    if (ryxBinaryTypeValues.count(mRyxBinaryType) == 0) {
        return Refuse("Environment variable \"RYX_BINARY_TYPE\" is invalid. Exit.");
    }
    return 0;
}

// Example: "${RYX_HOME}/logs/" with mRyxHome "/opt/ryx" gives "/opt/ryx/logs/". The braced and
// bare forms do not overlap, since "${" breaks the bare name.
std::string EnvHelper::ReplaceRyx(const std::string &text) const
{
    std::string result = text;
    const struct {
        const std::string &value;
        const char *braced;
        const char *bare;
    } places[] = {
        {mRyxHome, "${RYX_HOME}", "$RYX_HOME"},
        {mRyxVersion, "${RYX_VERSION}", "$RYX_VERSION"},
        {mRyxBinaryType, "${RYX_BINARY_TYPE}", "$RYX_BINARY_TYPE"},
    };
    for (const auto &place : places) {
        if (!place.value.empty()) {
            result = ReplaceStr(result, place.braced, place.value);
            result = ReplaceStr(result, place.bare, place.value);
        }
    }
    return result;
}

int32_t EnvHelper::CheckLogDir(const std::string &logDir, const std::string &home)
{
    if (!FileUtil::IsPathValid(logDir)) {
        return Refuse("ryx.log.dir is invalid. Exit.");
    }
    // Recorded before creating, so only a directory made by this call is removed when a later
    // check fails.
    bool existed = FileUtil::IsPathExist(logDir);
    if (!existed && FileUtil::CreatePath(logDir, LOG_DIR_MODE) != 0) {
        return Refuse("Failed to create dir ");
    }
    std::string real;
    if (FileUtil::RealPathNoLog(logDir, real) != 0) {
        std::cout << "ryx.log.dir is invalid. Exit." << std::endl;
        if (!existed) {
            RemoveCreated(logDir);
        }
        return 1;
    }
    // real is resolved and compared as text, so home must be in resolved form as well, as mRyxHome
    // is.
    if (!IsInside(real, home)) {
        std::cout << "Cannot create LogDir out of RYX_HOME" << std::endl;
        if (!existed) {
            // Here the resolved path is removed, not logDir as given.
            RemoveCreated(real);
        }
        return 1;
    }
    return 0;
}

std::string ReplaceStr(const std::string &text, const std::string &from, const std::string &to)
{
    if (from.empty()) {
        return text;
    }
    std::string result = text;
    size_t pos = 0;
    // pos moves past the inserted text: ReplaceStr("aXa", "a", "aa") finds a at 0, resumes at 2,
    // finds a at 3 and gives "aaXaa" without looping.
    while ((pos = result.find(from, pos)) != std::string::npos) {
        result.replace(pos, from.size(), to);
        pos += to.size();
    }
    return result;
}

}  // namespace ryx::common
