/*
 * Finds why a file the security start-up needs does not serve, stopping at the first failing
 * check. KeyStoreFault goes through stat, open, ownership and header checks in that order and
 * names this process's effective uid where permissions matter. KeyLockFault passes on the key
 * manager's own lock check. LibraryFault does a real dlopen and closes it again. Each returns an
 * empty string when no check fails.
 */
#include "daemon/start_causes.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keymgmt/ke_proc_lock.h"

namespace ryx::daemon {
namespace {

// The key manager's store files begin with this header.
constexpr char KEY_STORE_HEADER[8] = {'V', 'Y', 'Q', 'K', 'S', 'F', '0', '1'};
constexpr mode_t OPEN_TO_OTHERS = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

std::string Uid()
{
    return "uid " + std::to_string(geteuid());
}

std::string Octal(mode_t mode)
{
    char text[8];
    // Masking with 07777 keeps the permission and setuid/setgid/sticky bits and drops the file
    // type, so a plain file with mode 0100644 prints as "0644"; four octal digits and the NUL fit
    // in the buffer.
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string KeyStoreFault(const std::string &path)
{
    if (path.empty()) {
        return "no path is set";
    }
    struct stat st {};
    // stat follows symbolic links, so a link is judged by its target. ENOENT is split from other
    // errors such as EACCES on a parent directory.
    if (stat(path.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT) {
            return "it does not exist";
        }
        return "it cannot be reached by " + Uid() + ": " + std::strerror(err);
    }
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file";
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return "it cannot be read by " + Uid() + " (owner uid " + std::to_string(st.st_uid) + ", mode " +
               Octal(st.st_mode) + "): " + std::strerror(err);
    }
    char header[sizeof(KEY_STORE_HEADER)] = {};
    ssize_t got = read(fd, header, sizeof(header));
    // The header is read before the ownership check, but it is only compared after that check.
    close(fd);
    // Root makes any file 0600; another user only its own.
    if ((st.st_mode & OPEN_TO_OTHERS) != 0 && st.st_uid != geteuid() && geteuid() != 0) {
        return "it is open to group or others (mode " + Octal(st.st_mode) + ") and owned by uid " +
               std::to_string(st.st_uid) + ", so " + Uid() + " cannot make it 0600";
    }
    // A file shorter than the header, or a read error (-1), also fails this size test and counts
    // as having no header.
    if (got != static_cast<ssize_t>(sizeof(header)) || std::memcmp(header, KEY_STORE_HEADER, sizeof(header)) != 0) {
        return "it is not a key store (no key-store header)";
    }
    return "";
}

std::string KeyLockFault()
{
    return keymgmt::ProcLockRefusal(keymgmt::ProcLockKey(), keymgmt::PROC_LOCK_PERM);
}

std::string LibraryFault(const std::string &path)
{
    if (access(path.c_str(), F_OK) != 0) {
        int err = errno;
        return err == ENOENT ? "it does not exist" : "it cannot be reached: " + std::string(std::strerror(err));
    }
    // RTLD_LOCAL keeps the library's symbols out of the process's global namespace, and the handle
    // is closed at once, so the check leaves nothing in use.
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        return "it does not load: " + std::string(why != nullptr ? why : "unknown");
    }
    dlclose(handle);
    return "";
}

}  // namespace ryx::daemon
