// ryx_version's steps: checking a library below the installed version's
// directory, naming its version function and calling it. Every message goes
// to standard output.
#pragma once

#include <string>

namespace ryx::tools {

void PrintUsage();
void PrintVersion();
// The resolved path (null when it did not resolve) names a readable file
// that is no directory.
bool CheckSoFile(const char *resolved);
// "lib<name>.so" with a non-empty name.
bool CheckSoFileName(const std::string &name);
// libryx_shuffle.so gives RyxShuffleVersion.
std::string GetVersionSymbolName(const std::string &name);
// Loads the library, calls the function and unloads it; true when called.
bool CallVersionFunction(const std::string &symbol, const std::string &path);
// The whole run of the tool: 0, or -1.
int RunVersionTool(int argc, char **argv);

}  // namespace ryx::tools
