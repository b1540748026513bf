#include "common/util/kv_parser.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>

#include "common/util/env_helper.h"
#include "common/util/functions.h"

namespace ryx::common {
namespace {

constexpr size_t PATH_BUF_LEN = 4096;

// The first occurrence of placeholder replaced by the variable's value;
// unchanged when the variable is not set.
void ReplaceFirst(std::string &value, const std::string &placeholder, const std::string &variable)
{
    size_t pos = value.find(placeholder);
    if (pos == std::string::npos) {
        return;
    }
    const char *set = getenv(variable.c_str());
    if (set == nullptr) {
        return;
    }
    value.replace(pos, placeholder.size(), set);
}

}  // namespace

KVParser::~KVParser()
{
    std::lock_guard<std::mutex> guard(mMutex);
    mItems.clear();
    mIndex.clear();
}

std::string KVParser::ExpandPlaceholders(const std::string &value)
{
    // Text before "${RYX_HOME}" is kept, as for the other two placeholders.
    std::string expanded = value;
    ReplaceFirst(expanded, "${RYX_HOME}", RYX_HOME_ENV);
    ReplaceFirst(expanded, "${RYX_BINARY_TYPE}", RYX_HOME_BIN_TYPE);
    ReplaceFirst(expanded, "${RYX_VERSION}", RYX_HOME_VER);
    return expanded;
}

bool KVParser::FromFile(const std::string &path)
{
    if (path.size() >= PATH_BUF_LEN) {
        return false;
    }
    char resolved[PATH_BUF_LEN] = {0};
    if (realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    std::ifstream file(resolved);
    if (!file.is_open()) {
        std::cout << "File <" << resolved << "> doesn't exist" << std::endl;
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
        RyxTrimString(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        RyxTrimString(key);
        RyxTrimString(value);
        if (key.empty()) {
            continue;
        }
        if (!SetItem(key, ExpandPlaceholders(value))) {
            return false;
        }
    }
    return true;
}

bool KVParser::SetItem(const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> guard(mMutex);
    auto found = mIndex.find(key);
    if (found != mIndex.end()) {
        mItems[found->second]->second = value;
        return true;
    }
    try {
        std::unique_ptr<Item> item(new (std::nothrow) Item(key, value));
        if (item == nullptr) {
            return false;
        }
        mItems.push_back(std::move(item));
        mIndex[key] = static_cast<uint32_t>(mItems.size() - 1);
    } catch (const std::bad_alloc &) {
        if (mItems.size() > mIndex.size()) {
            mItems.pop_back();
        }
        return false;
    }
    return true;
}

bool KVParser::GetItem(const std::string &key, std::string &value)
{
    std::lock_guard<std::mutex> guard(mMutex);
    auto found = mIndex.find(key);
    if (found == mIndex.end()) {
        return false;
    }
    value = mItems[found->second]->second;
    return true;
}

void KVParser::GetI(uint32_t position, std::string &key, std::string &value)
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (position >= mItems.size()) {
        return;
    }
    key = mItems[position]->first;
    value = mItems[position]->second;
}

uint32_t KVParser::Size()
{
    std::lock_guard<std::mutex> guard(mMutex);
    return static_cast<uint32_t>(mItems.size());
}

void KVParser::Dump()
{
    std::lock_guard<std::mutex> guard(mMutex);
    for (const auto &item : mItems) {
        printf("%s = %s\n", item->first.c_str(), item->second.c_str());
    }
    fflush(stdout);
}

}  // namespace ryx::common
