/*
 * Reads a line-list file, found through its resolved path, into mLines and serves that list to
 * Size, Get, Add and Dump under mMutex. Parse fills the list through Add, so each kept line takes
 * the lock once.
 */
#include "common/util/vec_parser.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::common {
namespace {

constexpr size_t PATH_BUF = 4096;

}  // namespace

VecParser::~VecParser()
{
    std::lock_guard<std::mutex> guard(mMutex);
    mLines.clear();
}

bool VecParser::Parse(const std::string &path)
{
    // realpath writes into a fixed buffer of PATH_BUF bytes, so a path text that already fills it
    // is refused before resolving; a path that does not resolve also returns false, without a log
    // line.
    if (strnlen(path.c_str(), PATH_BUF) >= PATH_BUF) {
        return false;
    }
    char resolved[PATH_BUF];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    std::ifstream file(resolved);
    if (!file.is_open()) {
        RYX_LOG_ERROR("File <" << resolved << "> doesn't exist");
        return false;
    }
    // The list is cleared only once the file is open, so a file holding only blanks and comments
    // still empties the list and makes Parse return false.
    mLines.clear();
    std::string line;
    while (std::getline(file, line)) {
        RyxTrimString(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        Add(line);
    }
    return !mLines.empty();
}

uint32_t VecParser::Size()
{
    std::lock_guard<std::mutex> guard(mMutex);
    return static_cast<uint32_t>(mLines.size());
}

bool VecParser::Get(uint32_t index, std::string &out)
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (index >= mLines.size()) {
        return false;
    }
    out = mLines[index];
    return true;
}

void VecParser::Add(const std::string &line)
{
    std::lock_guard<std::mutex> guard(mMutex);
    mLines.push_back(line);
}

void VecParser::Dump()
{
    std::lock_guard<std::mutex> guard(mMutex);
    for (const auto &line : mLines) {
        std::cout << line << std::endl;
    }
}

}  // namespace ryx::common
