// ryx_version's steps: checking a library below the installed version's
// directory, naming its version function and calling it. Every message goes
// to standard output.
#pragma once

#include <string>

namespace ryx::tools {

void PrintUsage();
void PrintVersion();
// The resolved path (null when it did not resolve) names a readable regular
// file.
bool CheckSoFile(const char *resolved);
// Loading runs the library's constructors: only a file whose resolved path
// lies below the resolved version directory, itself below the resolved home
// (so neither "../" in the argument, a link, nor a version like "../.." leads
// out of the install tree).
bool CheckInstallTree(const char *resolved, const std::string &home, const std::string &versionDir);
// "lib<name>.so" with a non-empty name.
bool CheckSoFileName(const std::string &name);
// libryx_shuffle.so gives RyxShuffleVersion.
std::string GetVersionSymbolName(const std::string &name);
// Loads the library, calls the function and unloads it; true when called.
bool CallVersionFunction(const std::string &symbol, const std::string &path);
// The whole run of the tool: 0, or -1.
int RunVersionTool(int argc, char **argv);

}  // namespace ryx::tools
