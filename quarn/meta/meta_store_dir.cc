#include "quarn/meta/meta_store_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vector>

#include "common/util/file_util.h"
#include "common/util/log_line.h"

namespace ryx::quarn {

namespace {

constexpr mode_t MARKER_MODE = 0600;
constexpr const char MARKER_TEXT[] =
    "This directory holds the metadata stores of a ryx meta node. The node deletes everything in it at every "
    "start.\n";
constexpr int WALK_DESCRIPTORS = 16;

// 1 when the directory holds any entry, 0 when none, -1 when it cannot be read.
int HoldsEntries(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int found = 0;
    while (dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            found = 1;
            break;
        }
    }
    closedir(dir);
    return found;
}

int RemoveWalked(const char *path, const struct stat *, int, struct FTW *)
{
    if (remove(path) != 0 && errno != ENOENT) {
        int err = errno;
        RYX_LOG_ERROR("Failed to remove " << path << " with errno " << err);
        return 1;
    }
    return 0;
}

// Removes what the directory holds but the marker, which stays: a start cut
// short leaves a directory that is still known as ours.
// Only the directory itself is written, never its parent, so the store may
// sit in a tree its user cannot write. Links are removed, never followed.
bool RemoveEntriesButMarker(const std::string &path, const char *marker)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        int err = errno;
        RYX_LOG_ERROR("Can't open directory " << path << ", errno " << err);
        return false;
    }
    std::vector<std::string> entries;
    while (dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
            std::strcmp(entry->d_name, marker) != 0) {
            entries.emplace_back(path + "/" + entry->d_name);
        }
    }
    closedir(dir);
    for (const auto &entry : entries) {
        if (nftw(entry.c_str(), RemoveWalked, WALK_DESCRIPTORS, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool MetaStoreDir::MayEmpty(const std::string &path)
{
    struct stat self {};
    if (lstat(path.c_str(), &self) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(self.st_mode)) {
        RYX_LOG_ERROR("Refusing to use " << path << " as the metadata store: it is not a directory");
        return false;
    }
    struct stat marker {};
    std::string markerPath = path + "/" + MARKER_NAME;
    if (lstat(markerPath.c_str(), &marker) == 0 && S_ISREG(marker.st_mode)) {
        return true;
    }
    int entries = HoldsEntries(path);
    if (entries == 0) {
        return true;
    }
    if (entries < 0) {
        RYX_LOG_ERROR("Refusing to use " << path << " as the metadata store: it cannot be read, errno " << errno);
        return false;
    }
    RYX_LOG_ERROR("Refusing to use " << path << " as the metadata store: it is not empty and holds no " << MARKER_NAME
                                     << " file, so this service did not make it; every start deletes the "
                                        "store, so set ryx.kv.levelDB.path to an empty directory of its own");
    return false;
}

bool MetaStoreDir::WriteMarker(const std::string &path)
{
    std::string markerPath = path + "/" + MARKER_NAME;
    int fd = open(markerPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, MARKER_MODE);
    if (fd < 0) {
        RYX_LOG_ERROR("Failed to create " << markerPath << " with errno " << errno);
        return false;
    }
    size_t length = sizeof(MARKER_TEXT) - 1;
    bool written = write(fd, MARKER_TEXT, length) == static_cast<ssize_t>(length);
    if (close(fd) != 0 || !written) {
        RYX_LOG_ERROR("Failed to write " << markerPath);
        return false;
    }
    return true;
}

common::RyxResult MetaStoreDir::Reset(const std::string &path, uint32_t mode)
{
    if (!MayEmpty(path)) {
        return common::RYX_FAIL;
    }
    struct stat self {};
    if (lstat(path.c_str(), &self) != 0) {
        if (common::FileUtil::CreatePath(path, mode) != 0) {
            int err = errno;
            RYX_LOG_ERROR("Failed to create directory for leveldb, path is " << path << ", errno " << err);
            return common::RYX_FAIL;
        }
    } else if (!RemoveEntriesButMarker(path, MARKER_NAME)) {
        RYX_LOG_ERROR("Failed to remove leveldb path " << path);
        return common::RYX_FAIL;
    }
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        RYX_LOG_ERROR("Failed to set the mode of the metadata store " << path << " with errno " << err);
        return common::RYX_FAIL;
    }
    struct stat marker {};
    std::string markerPath = path + "/" + MARKER_NAME;
    if (lstat(markerPath.c_str(), &marker) == 0) {
        return common::RYX_OK;
    }
    return WriteMarker(path) ? common::RYX_OK : static_cast<common::RyxResult>(common::RYX_FAIL);
}

}  // namespace ryx::quarn
