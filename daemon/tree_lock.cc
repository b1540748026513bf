/*
 * Makes sure only one daemon runs per install tree by taking a flock on the install directory's
 * own descriptor. When another process holds it, /proc/locks is searched by the directory's device
 * and inode to find that process's pid. On success the descriptor goes into gTreeFd and is never
 * closed, so the lock lasts until the process exits. Every failing path closes its descriptor and
 * fills in refusal instead.
 */
#include "daemon/tree_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ryx::daemon {

namespace {

constexpr int LOCK_TRIES = 3;

// Held until the process ends.
int gTreeFd = -1;

// The pid /proc/locks names for the flock on the file of info; 0 when none.
long LockHolder(const struct stat &info)
{
    std::ifstream locks("/proc/locks");
    char own[64];
    // /proc/locks shows the device as hex major:minor and the inode in decimal, e.g. major 253,
    // minor 0, inode 5678 gives "fd:00:5678".
    std::snprintf(own, sizeof(own), "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:00:5678 0 EOF"
        std::istringstream fields(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        // Only a line whose second field is FLOCK and whose sixth is this directory counts, and
        // the first match gives the pid.
        if (fields >> number >> kind >> mode >> access >> pid >> file && kind == "FLOCK" && file == own) {
            return pid;
        }
    }
    // This is also the result when /proc/locks cannot be opened, because the loop then reads
    // nothing.
    return 0;
}

}  // namespace

bool LockTree(const std::string &home, std::string &refusal)
{
    int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        refusal = "Cannot open the install tree " + home + " to lock it for this daemon: " + std::strerror(errno);
        return false;
    }
    int err = 0;
    long holder = 0;
    // A holder that ended between the try and the look-up freed the lock.
    for (int tries = 0; tries < LOCK_TRIES && holder == 0; ++tries) {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking the
        // start-up.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            gTreeFd = fd;
            return true;
        }
        err = errno;
        struct stat info {};
        // If fstat fails, err is still EWOULDBLOCK and holder is 0, which leads to the "pid is not
        // visible" refusal.
        if (err != EWOULDBLOCK || fstat(fd, &info) != 0) {
            break;
        }
        holder = LockHolder(info);
    }
    close(fd);
    if (err != EWOULDBLOCK) {
        refusal = "Cannot lock the install tree " + home + " for this daemon: " + std::strerror(err);
    } else if (holder > 0) {
        refusal = "Another ryxd (pid " + std::to_string(holder) + ") runs on the install tree " + home +
                  "; this one stops before touching it";
    } else {
        refusal = "Another ryxd runs on the install tree " + home +
                  " (it holds the tree's lock; its pid is not visible here); this one stops before touching it";
    }
    return false;
}

}  // namespace ryx::daemon
