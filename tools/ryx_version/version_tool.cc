/*
 * Checks one library and calls its version function for ryx_version. RunVersionTool is the single
 * path: it checks the argument count and handles --version. It then reads RYX_HOME, RYX_VERSION
 * and RYX_BINARY_TYPE in that order and joins them with the argument into a path below the version
 * directory. That path is length-checked and resolved, then passes CheckSoFile, CheckInstallTree
 * and CheckSoFileName. Only after that does GetVersionSymbolName turn the file name into a symbol,
 * which CallVersionFunction looks up and calls. Every message goes through Say, and each failure
 * ends the run with -1.
 */
#include "tools/ryx_version/version_tool.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/version/version_record.h"

namespace ryx::tools {
namespace {

// Limit on the joined path before it is resolved, so an overlong argument is refused before
// realpath sees it.
constexpr size_t MAX_PATH_CHARS = 4095;
// CheckSoFileName tests with >=, so "libx.so" (7 characters) passes and "lib.so" (6) fails.
constexpr size_t MIN_NAME_CHARS = 7;  // "lib", one character, ".so"

// Flushes after each line so the tool's messages stay in order with what the loaded library prints
// to the same stream.
void Say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool EndsWith(const std::string &text, const std::string &tail)
{
    // The size test comes first so the subtraction cannot wrap; an empty tail matches every text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The first unset or empty variable is named and stops the run.
const char *Require(const char *name)
{
    const char *value = std::getenv(name);
    // An empty value counts as unset because it would turn the joined path into one starting at
    // "/quarn".
    if (value == nullptr || value[0] == '\0') {
        Say(std::string("Environment variable \"") + name + "\" is not set. Exit.");
        return nullptr;
    }
    return value;
}

std::string RealPath(const std::string &path)
{
    char buffer[PATH_MAX];
    // An empty string means the path did not resolve; CheckInstallTree treats that as a failure.
    return realpath(path.c_str(), buffer) == nullptr ? std::string() : std::string(buffer);
}

// Both resolved; a directory matches itself or what lies below it, never a
// sibling that shares its name as a prefix.
bool IsBelow(const std::string &path, const std::string &dir)
{
    // With dir "/opt/ryx" the prefix is "/opt/ryx/", so "/opt/ryx/lib/a.so" matches and
    // "/opt/ryx2/a.so" does not. A dir of "/" keeps its single slash.
    std::string prefix = EndsWith(dir, "/") ? dir : dir + "/";
    return path == dir || path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void PrintUsage()
{
    Say("Usage: ./ryx_version <file> or ./ryx_version --version");
}

void PrintVersion()
{
    ryx::common::PrintVersionRecord("ryx_version ", ryx::common::BuildIdForm::SHORT);
}

// The checks run from cheapest to most specific, and the first failure prints its own line.
// Because the path came from realpath, lstat describes the final target, not a link.
bool CheckSoFile(const char *resolved)
{
    if (resolved == nullptr) {
        Say("the specified path of so file does not exist.");
        return false;
    }
    if (access(resolved, R_OK) != 0) {
        Say("The specified file name is not readable.");
        return false;
    }
    struct stat info;
    if (lstat(resolved, &info) != 0) {
        Say("return value of stat on path is not 0.");
        return false;
    }
    // Tested before S_ISREG only to give a directory its own message; the next test would reject
    // it too.
    if (S_ISDIR(info.st_mode)) {
        Say("The specified file name is a directory, not a regular file.");
        return false;
    }
    // A fifo or a device would block or feed the loader.
    if (!S_ISREG(info.st_mode)) {
        Say("The specified file name is not a regular file.");
        return false;
    }
    return true;
}

// Home and version directory are resolved on their own. The version directory must lie strictly
// below home. For example, RYX_VERSION ".." with RYX_BINARY_TYPE "." resolves the version
// directory to home itself and is refused by dir == tree.
bool CheckInstallTree(const char *resolved, const std::string &home, const std::string &versionDir)
{
    std::string tree = RealPath(home);
    std::string dir = RealPath(versionDir);
    if (tree.empty() || dir.empty() || !IsBelow(dir, tree) || dir == tree || !IsBelow(resolved, dir)) {
        Say("The specified file lies outside the installed version's directory.");
        return false;
    }
    return true;
}

bool CheckSoFileName(const std::string &name)
{
    // The name is the basename of the resolved path, so a link is judged by its target's name, not
    // by the name typed.
    return name.size() >= MIN_NAME_CHARS && name.compare(0, 3, "lib") == 0 && EndsWith(name, ".so");
}

std::string GetVersionSymbolName(const std::string &name)
{
    // Only the last dot is cut. "libryx_shuffle.so" gives stem "libryx_shuffle", then
    // "ryx_shuffleVersion". The underscore splits this into "ryx" and "shuffleVersion", which
    // become "Ryx" and "ShuffleVersion". A stem of three characters or fewer leaves just
    // "Version".
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    stem = (stem.size() > 3 ? stem.substr(3) : "") + "Version";
    std::string symbol;
    size_t start = 0;
    // The condition allows start == size after a trailing underscore; substr then yields an empty
    // piece, which is skipped. Leading or doubled underscores also produce empty pieces that are
    // skipped.
    while (start <= stem.size()) {
        size_t end = stem.find('_', start);
        std::string piece = stem.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) {
            piece[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
            symbol += piece;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return symbol;
}

bool CallVersionFunction(const std::string &symbol, const std::string &path)
{
    // Kept mapped after dlclose: libraries keep process-lifetime records made
    // at load (exit hooks, registries) that must stay reachable until exit.
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NODELETE);
    if (handle == nullptr) {
        const char *error = dlerror();
        Say(std::string("error: ") + (error != nullptr ? error : ""));
        return false;
    }
    (void)dlerror();
    void *function = dlsym(handle, symbol.c_str());
    const char *error = dlerror();
    if (function == nullptr || error != nullptr) {
        Say("nullptr or error.");
        if (function != nullptr) {
            Say(std::string("error info: ") + error);
        }
        dlclose(handle);
        return false;
    }
    // The symbol is called as a function taking nothing and returning int; its result is ignored,
    // so true means only that it was called.
    reinterpret_cast<int (*)()>(function)();
    // Flushed before dlclose so anything the library buffered on stdout is written first.
    std::fflush(stdout);
    dlclose(handle);
    return true;
}

int RunVersionTool(int argc, char **argv)
{
    if (argc != 2) {
        PrintUsage();
        return -1;
    }
    std::string argument = argv[1];
    if (argument == "--version") {
        PrintVersion();
        return 0;
    }
    const char *home = Require("RYX_HOME");
    // Chained so that only the first missing variable is reported and the rest are not read.
    const char *version = home == nullptr ? nullptr : Require("RYX_VERSION");
    const char *binaryType = version == nullptr ? nullptr : Require("RYX_BINARY_TYPE");
    if (binaryType == nullptr) {
        return -1;
    }
    std::string versionDir = std::string(home) + "/quarn/" + version + "/" + binaryType;
    std::string path = versionDir + "/" + argument;
    if (path.size() > MAX_PATH_CHARS) {
        Say("error: path length err: " + std::to_string(path.size()));
        return -1;
    }
    char buffer[PATH_MAX];
    const char *resolved = realpath(path.c_str(), buffer);
    if (!CheckSoFile(resolved) || !CheckInstallTree(resolved, home, versionDir)) {
        Say("error: failed to valid so path: " + path);
        return -1;
    }
    std::string real = resolved;
    // A resolved path is absolute, so rfind always finds a slash and name is the basename.
    std::string name = real.substr(real.rfind('/') + 1);
    if (!CheckSoFileName(name)) {
        Say("The specified file name must start with lib and end with .so .");
        return -1;
    }
    return CallVersionFunction(GetVersionSymbolName(name), real) ? 0 : -1;
}

}  // namespace ryx::tools
