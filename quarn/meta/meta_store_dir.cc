/*
 * Prepares the meta node's store base directory at each start. Reset opens the path, creating it
 * when it is missing, and asks MayEmpty whether this directory may be emptied. If it may,
 * RemoveEntries deletes everything but the marker; then Reset sets the mode and writes the marker
 * when none is found. Once dirFd is open, all work goes through directory descriptors, so the
 * directory that was checked is the one that gets emptied. gWalkHook, set through SetWalkHook, is
 * process-wide state that the walk calls before opening each entry.
 */
#include "quarn/meta/meta_store_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vector>

#include "common/util/file_util.h"
#include "common/util/log_line.h"

namespace ryx::quarn {

namespace {

// The marker is created readable and writable by its owner only.
constexpr mode_t MARKER_MODE = 0600;
// sizeof counts the terminating NUL, which WriteMarker leaves out by writing one byte fewer.
constexpr const char MARKER_TEXT[] =
    "This directory holds the metadata stores of a ryx meta node. The node deletes everything in it at every "
    "start.\n";
// With these flags, openat fails with ELOOP on a symbolic link and with ENOTDIR on anything that
// is not a directory. RemoveEntries reads those errors as "unlink this entry" instead of
// descending into it.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Process-wide and read without a lock before each entry of every walk.
MetaStoreDir::WalkHook gWalkHook = nullptr;

// The names the directory holds but "." and ".." and skip (when given);
// false when it cannot be read.
bool EntryNames(int dirFd, const char *skip, std::vector<std::string> &names)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used to leave dirFd open for the caller.
    int own = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = own >= 0 ? fdopendir(own) : nullptr;
    if (dir == nullptr) {
        if (own >= 0) {
            close(own);
        }
        return false;
    }
    // The duplicate shares the offset of an earlier read.
    rewinddir(dir);
    // A null from readdir ends the loop whether the stream ended or failed, and the names read so
    // far are kept.
    while (dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
            (skip == nullptr || std::strcmp(entry->d_name, skip) != 0)) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    return true;
}

// Removes what the directory holds, depth first, but the entry named keep.
// Each directory is opened below its parent's descriptor without following
// a link, so an entry swapped for a link while the walk runs is removed as
// a link and the walk never leaves the store; it stays on the store's file
// system too.
bool RemoveEntries(int dirFd, const std::string &path, const char *keep, dev_t device)
{
    // All names are collected before the first removal, so the loop never reads a directory stream
    // that its own unlinks are changing.
    std::vector<std::string> names;
    if (!EntryNames(dirFd, keep, names)) {
        int err = errno;
        RYX_LOG_ERROR("Can't open directory " << path << ", errno " << err);
        return false;
    }
    for (const auto &name : names) {
        std::string entry = path + "/" + name;
        if (gWalkHook != nullptr) {
            gWalkHook(dirFd, name.c_str());
        }
        // Opening each entry as a directory decides its kind in one step: success means descend,
        // while ENOTDIR or ELOOP means unlink it as a file or link.
        int sub = openat(dirFd, name.c_str(), DIR_FLAGS);
        int flags = 0;
        if (sub >= 0) {
            struct stat info {};
            bool walked = false;
            if (fstat(sub, &info) != 0) {
                int err = errno;
                RYX_LOG_ERROR("Failed to remove " << entry << " with errno " << err);
            } else if (info.st_dev != device) {
                RYX_LOG_ERROR("Failed to remove " << entry << ": another file system is mounted there");
            } else {
                // keep is passed only at the top level, so a file named like the marker deeper
                // down is removed.
                walked = RemoveEntries(sub, entry, nullptr, device);
            }
            close(sub);
            // Any failure below aborts the whole walk and leaves the remaining entries in place.
            if (!walked) {
                return false;
            }
            flags = AT_REMOVEDIR;
        } else if (errno == ENOENT) {
            continue;
        } else if (errno != ENOTDIR && errno != ELOOP) {
            int err = errno;
            RYX_LOG_ERROR("Failed to remove " << entry << " with errno " << err);
            return false;
        }
        // AT_REMOVEDIR removes the directory just emptied, and flags 0 unlinks a file or link
        // without following it. ENOENT counts as removed.
        if (unlinkat(dirFd, name.c_str(), flags) != 0 && errno != ENOENT) {
            int err = errno;
            RYX_LOG_ERROR("Failed to remove " << entry << " with errno " << err);
            return false;
        }
    }
    return true;
}

// Formats the permission bits as four octal digits; for example, a directory mode of 040750 gives
// "0750".
std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

void MetaStoreDir::SetWalkHook(WalkHook hook)
{
    gWalkHook = hook;
}

// The checks run in order: the directory must be readable, owned by the effective uid and not
// writable by group or others. It must then hold either a regular marker file or no entries at
// all.
bool MetaStoreDir::MayEmpty(int dirFd, const std::string &shown)
{
    struct stat self {};
    if (fstat(dirFd, &self) != 0) {
        int err = errno;
        RYX_LOG_ERROR("Refusing to use " << shown << " as the metadata store: it cannot be read, errno " << err);
        return false;
    }
    // Anyone else who can write it could put a link or a marker there.
    if (self.st_uid != geteuid()) {
        RYX_LOG_ERROR("Refusing to use " << shown << " as the metadata store: it belongs to uid " << self.st_uid
                                         << ", not to the daemon's uid " << geteuid()
                                         << "; every start deletes the store, so it must be a directory of the "
                                            "daemon's user");
        return false;
    }
    if ((self.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        RYX_LOG_ERROR("Refusing to use " << shown << " as the metadata store: its mode " << ModeText(self.st_mode)
                                         << " lets its group or others write it; every start deletes the store, so "
                                            "only the daemon's user may write it (chmod go-w)");
        return false;
    }
    struct stat marker {};
    // Links are not followed here, so only a regular file counts as the marker. Anything else
    // under that name is listed below and makes the directory count as not empty.
    if (fstatat(dirFd, MARKER_NAME, &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode)) {
        return true;
    }
    std::vector<std::string> names;
    if (!EntryNames(dirFd, nullptr, names)) {
        int err = errno;
        RYX_LOG_ERROR("Refusing to use " << shown << " as the metadata store: it cannot be read, errno " << err);
        return false;
    }
    if (names.empty()) {
        return true;
    }
    RYX_LOG_ERROR("Refusing to use " << shown << " as the metadata store: it is not empty and holds no " << MARKER_NAME
                                     << " file, so this service did not make it; every start deletes the "
                                        "store, so set ryx.kv.levelDB.path to an empty directory of its own");
    return false;
}

// O_EXCL with O_NOFOLLOW fails when anything already holds the marker's name, a link included.
bool MetaStoreDir::WriteMarker(int dirFd, const std::string &path)
{
    std::string markerPath = path + "/" + MARKER_NAME;
    int fd = openat(dirFd, MARKER_NAME, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, MARKER_MODE);
    if (fd < 0) {
        RYX_LOG_ERROR("Failed to create " << markerPath << " with errno " << errno);
        return false;
    }
    size_t length = sizeof(MARKER_TEXT) - 1;
    bool written = write(fd, MARKER_TEXT, length) == static_cast<ssize_t>(length);
    // A short write and a failed close both count as failure; the partial marker is left in place.
    if (close(fd) != 0 || !written) {
        RYX_LOG_ERROR("Failed to write " << markerPath);
        return false;
    }
    return true;
}

common::RyxResult MetaStoreDir::Reset(const std::string &path, uint32_t mode, const std::string &configured)
{
    // For example, configured "store" resolving to "/srv/store" is shown as "store (resolves to
    // /srv/store)". An empty configured value, or one equal to path, shows just path.
    std::string shown = configured.empty() || configured == path ? path : configured + " (resolves to " + path + ")";
    int dirFd = open(path.c_str(), DIR_FLAGS);
    bool made = false;
    // Only a missing path is created. made then skips the walk, since a directory just made holds
    // nothing to remove.
    if (dirFd < 0 && errno == ENOENT) {
        if (common::FileUtil::CreatePath(path, mode) != 0) {
            int err = errno;
            RYX_LOG_ERROR("Failed to create directory for leveldb, path is " << path << ", errno " << err);
            return common::RYX_FAIL;
        }
        made = true;
        dirFd = open(path.c_str(), DIR_FLAGS);
    }
    // ENOTDIR or ELOOP means the path, or a link at its end, is not a directory.
    if (dirFd < 0) {
        int err = errno;
        if (err == ENOTDIR || err == ELOOP) {
            RYX_LOG_ERROR("Refusing to use " << shown << " as the metadata store: it is not a directory");
        } else {
            RYX_LOG_ERROR("Refusing to use " << shown << " as the metadata store: it cannot be opened, errno " << err);
        }
        return common::RYX_FAIL;
    }
    struct stat self {};
    // The second fstat supplies st_dev, the file system the walk must stay on.
    bool ok = MayEmpty(dirFd, shown) && fstat(dirFd, &self) == 0;
    if (ok && !made && !RemoveEntries(dirFd, path, MARKER_NAME, self.st_dev)) {
        RYX_LOG_ERROR("Failed to remove leveldb path " << path);
        ok = false;
    }
    if (ok && fchmod(dirFd, static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        RYX_LOG_ERROR("Failed to set the mode of the metadata store " << path << " with errno " << err);
        ok = false;
    }
    struct stat marker {};
    // An existing marker is kept; one is written only when none is found.
    if (ok && fstatat(dirFd, MARKER_NAME, &marker, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = WriteMarker(dirFd, path);
    }
    close(dirFd);
    return ok ? common::RYX_OK : static_cast<common::RyxResult>(common::RYX_FAIL);
}

}  // namespace ryx::quarn
