#include "daemon/start_causes.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ryx::daemon {
namespace {

// The key manager's store files begin with this header.
constexpr char KEY_STORE_HEADER[8] = {'V', 'Y', 'Q', 'K', 'S', 'F', '0', '1'};
// The key of the process lock the cryptor and vyq_tool take.
constexpr key_t KEY_LOCK = 538317590;
constexpr mode_t OPEN_TO_OTHERS = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

std::string Uid()
{
    return "uid " + std::to_string(geteuid());
}

std::string Octal(mode_t mode)
{
    char text[8];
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
    close(fd);
    if ((st.st_mode & OPEN_TO_OTHERS) != 0 && st.st_uid != geteuid()) {
        return "it is open to group or others (mode " + Octal(st.st_mode) + ") and owned by uid " +
               std::to_string(st.st_uid) + ", so " + Uid() + " cannot make it 0600";
    }
    if (got != static_cast<ssize_t>(sizeof(header)) || std::memcmp(header, KEY_STORE_HEADER, sizeof(header)) != 0) {
        return "it is not a key store (no key-store header)";
    }
    return "";
}

std::string KeyLockFault()
{
    if (semget(KEY_LOCK, 0, 0) >= 0 || errno != EACCES) {
        return "";
    }
    return "the key manager's process lock (System V semaphore key " + std::to_string(KEY_LOCK) +
           ", see ipcs -s) belongs to another user: it was made by a process of another user, such as vyq_tool "
           "run by another user; remove it (ipcrm -S " +
           std::to_string(KEY_LOCK) + ") while no process uses the key stores";
}

std::string LibraryFault(const std::string &path)
{
    if (access(path.c_str(), F_OK) != 0) {
        int err = errno;
        return err == ENOENT ? "it does not exist" : "it cannot be reached: " + std::string(std::strerror(err));
    }
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        return "it does not load: " + std::string(why != nullptr ? why : "unknown");
    }
    dlclose(handle);
    return "";
}

}  // namespace ryx::daemon
