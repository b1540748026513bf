// File and text utilities of the key tool. They report their own failures
// (except GetRealPath, RemoveFile and WipeString) and never throw.
#pragma once

#include <string>

namespace ryx {

// realpath of a non-empty path of at most 4096 characters. 0, or -1.
int GetRealPath(const std::string &path, std::string &resolved);

// The whole of a regular file of at most 1024000000 bytes; anything else is
// refused before a byte is read. 0, or -1.
int ReadFile(const std::string &path, std::string &content);

// Creates or truncates the file and writes content exactly. A symbolic link
// at the name is never followed: the open fails. 0, or -1.
int WriteFile(const std::string &path, const std::string &content);

// Sets the mode of the file at the name itself, never of a link's target.
// 0, or -1.
int ChangeFileMode(const std::string &path, int mode);

// Unlinks the name (a link, never its target); nothing when it is absent.
void RemoveFile(const std::string &path);

// Zeroes the characters, then empties the string and drops its storage.
void WipeString(std::string &text);

// Unsigned 64-bit decimal conversion keeping the low 32 bits; the output is
// untouched on failure. 0, or -1.
int StringToInt(const std::string &text, int &value);

}  // namespace ryx
