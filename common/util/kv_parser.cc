/*
 * Loads a key=value file into KVParser's ordered pair list. FromFile resolves and opens the path,
 * reads 8 KiB chunks, cuts them at line feeds and passes each line to AddLine, which trims it,
 * splits it, expands placeholders and stores the pair through SetItem. mItems keeps pairs in
 * first-seen order and mIndex maps each key to its position there. Every public member takes
 * mMutex.
 */
#include "common/util/kv_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "common/util/env_helper.h"
#include "common/util/functions.h"

namespace ryx::common {
namespace {

constexpr size_t PATH_BUF_LEN = 4096;
constexpr size_t READ_CHUNK = 8192;
// No key or value comes near this; a longer line is not a configuration file.
constexpr size_t MAX_LINE_BYTES = 65536;

struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
};

// The first occurrence of placeholder replaced by the variable's value;
// unchanged when the variable is not set.
void ReplaceFirst(std::string &value, const std::string &placeholder, const std::string &variable)
{
    size_t pos = value.find(placeholder);
    if (pos == std::string::npos) {
        return;
    }
    // getenv gives null for an unset variable, which leaves the placeholder in the text.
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
    // Each step searches the text the earlier steps produced, and only the first occurrence is
    // replaced: "${RYX_HOME}/a:${RYX_HOME}/b" keeps its second placeholder.
    ReplaceFirst(expanded, "${RYX_HOME}", RYX_HOME_ENV);
    ReplaceFirst(expanded, "${RYX_BINARY_TYPE}", RYX_HOME_BIN_TYPE);
    ReplaceFirst(expanded, "${RYX_VERSION}", RYX_HOME_VER);
    return expanded;
}

bool KVParser::FromFile(const std::string &path)
{
    // Paths of 4096 or more characters are refused before realpath writes into the fixed 4096-byte
    // buffer.
    if (path.size() >= PATH_BUF_LEN) {
        return false;
    }
    char resolved[PATH_BUF_LEN] = {0};
    // A path that does not exist fails here without a message, so the "doesn't exist" text below
    // appears only when opening the resolved file fails.
    if (realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    // Non-blocking open, so a FIFO given as the file cannot hang us before the
    // type check refuses it.
    int fd = open(resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::cout << "File <" << resolved << "> doesn't exist" << std::endl;
        return false;
    }
    // Closes fd on every return from here on.
    FdCloser closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::cout << "File <" << resolved << "> is not a regular file" << std::endl;
        return false;
    }
    std::string line;
    char buf[READ_CHUNK];
    bool ended = false;
    while (!ended) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::cout << "File <" << resolved << "> read failed: " << std::strerror(errno) << std::endl;
            return false;
        }
        ended = n == 0;
        // At the end, whatever follows the last line feed is the last line.
        size_t count = static_cast<size_t>(n);
        size_t start = 0;
        // i runs one past count, so the bytes after a chunk's last line feed are carried in line
        // into the next read. Only the final 0-byte read turns that carried piece into a line. For
        // example, "a=1\nb=2" stores a=1 at i 3 and carries "b=2", which the empty read then
        // stores.
        for (size_t i = 0; i <= count; ++i) {
            bool lineEnd = i < count ? buf[i] == '\n' : ended;
            if (i == count || lineEnd) {
                line.append(buf + start, i - start);
                start = i + 1;
            }
            // This check follows each append, so a line spread over several chunks is refused once
            // its collected bytes pass 65536; the line feed is not counted.
            if (line.size() > MAX_LINE_BYTES) {
                std::cout << "File <" << resolved << "> has a line over " << MAX_LINE_BYTES << " bytes" << std::endl;
                return false;
            }
            // At the end, an empty carried piece is not a line, so a file ending in a line feed
            // gives no extra AddLine call.
            if (!lineEnd || (ended && line.empty())) {
                continue;
            }
            if (!AddLine(line)) {
                return false;
            }
            line.clear();
        }
    }
    return true;
}

bool KVParser::AddLine(std::string &line)
{
    RyxTrimString(line);
    if (line.empty() || line[0] == '#') {
        return true;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
        return true;
    }
    // The split is at the first '=': "a = b=c" gives key "a" and value "b=c".
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    RyxTrimString(key);
    RyxTrimString(value);
    if (key.empty()) {
        return true;
    }
    return SetItem(key, ExpandPlaceholders(value));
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
        // nothrow new returns null only when the allocation fails, while the string copies,
        // push_back and the map insert can still throw bad_alloc.
        std::unique_ptr<Item> item(new (std::nothrow) Item(key, value));
        if (item == nullptr) {
            return false;
        }
        mItems.push_back(std::move(item));
        mIndex[key] = static_cast<uint32_t>(mItems.size() - 1);
    } catch (const std::bad_alloc &) {
        // If push_back succeeded and the map insert then threw, mItems is one longer than mIndex.
        // Dropping that item keeps every index pointing at its own key.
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
