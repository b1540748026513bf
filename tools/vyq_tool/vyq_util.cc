/*
 * File helpers of the key tool, built on POSIX calls. Reading checks a path's type and size both
 * before and after opening, so only a regular file within the bound is read. Writing, mode changes
 * and removal act on the name itself and never go through a symbolic link. Buffers that held file
 * contents can be zeroed with WipeString, and numbers are parsed without exceptions.
 */
#include "tools/vyq_tool/vyq_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "chkmem.h"
#include "tools/vyq_tool/vyq_log.h"

namespace ryx {
namespace {

constexpr size_t MAX_PATH_CHARS = 4096;
// Largest file the tool encrypts: the bound the secured layer puts on the
// keytabs it reads.
constexpr off_t MAX_FILE_BYTES = 1024000000;

}  // namespace

int GetRealPath(const std::string &path, std::string &resolved)
{
    // strnlen stops at 4097 characters, so an overlong path is told apart without scanning all of
    // it.
    size_t length = strnlen(path.c_str(), MAX_PATH_CHARS + 1);
    if (length == 0 || length > MAX_PATH_CHARS) {
        return -1;
    }
    // With a null buffer, realpath allocates the result, which is copied and then freed; a missing
    // path component makes it fail.
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return -1;
    }
    resolved = real;
    std::free(real);
    return 0;
}

int ReadFile(const std::string &path, std::string &content)
{
    // The type and size come first: a directory fails the read, a device such
    // as /dev/zero never ends it, and a fifo blocks the open.
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        VYQ_LOG_ERROR("Failed to open file, path:" + path);
        return -1;
    }
    if (!S_ISREG(info.st_mode) || info.st_size > MAX_FILE_BYTES) {
        VYQ_LOG_ERROR("Failed to read file, path:" + path);
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        VYQ_LOG_ERROR("Failed to open file, path:" + path);
        return -1;
    }
    // The name may have changed hands since the stat: judge what was opened.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_FILE_BYTES) {
        close(fd);
        VYQ_LOG_ERROR("Failed to read file, path:" + path);
        return -1;
    }
    // The buffer is sized from the fstat result. A file that grew since is read only up to that
    // size, and one that shrank ends at the first zero-byte read, after which the resize drops the
    // unused tail.
    std::string all(static_cast<size_t>(info.st_size), '\0');
    size_t got = 0;
    while (got < all.size()) {
        ssize_t n = read(fd, all.data() + got, all.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            WipeString(all);
            VYQ_LOG_ERROR("Failed to read file, path:" + path);
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    all.resize(got);
    content.swap(all);
    return 0;
}

int WriteFile(const std::string &path, const std::string &content)
{
    // The 0666 request is reduced by the process umask; ChangeFileMode can set a tighter mode
    // afterwards.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        VYQ_LOG_ERROR("Failed to open file, path:" + path);
        return -1;
    }
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write counts as failure too, so the loop cannot spin without progress.
        if (n <= 0) {
            close(fd);
            VYQ_LOG_ERROR("Failed to write file, path:" + path);
            return -1;
        }
        written += static_cast<size_t>(n);
    }
    // close can report a deferred write error, so its result decides success.
    if (close(fd) != 0) {
        VYQ_LOG_ERROR("Failed to write file, path:" + path);
        return -1;
    }
    return 0;
}

int ChangeFileMode(const std::string &path, int mode)
{
    std::string resolved;
    if (GetRealPath(path, resolved) != 0) {
        VYQ_LOG_ERROR("Path is not exist, path:" + path);
        return -1;
    }
    // The name itself: a link planted there makes the open fail.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int ret = fd < 0 ? -1 : fchmod(fd, static_cast<mode_t>(mode));
    if (fd >= 0) {
        close(fd);
    }
    if (ret != 0) {
        VYQ_LOG_ERROR("Failed to change file mode, ret:" + std::to_string(ret));
        return -1;
    }
    return 0;
}

void RemoveFile(const std::string &path)
{
    struct stat info;
    // lstat looks at the name, not a link's target, and directories are left alone because unlink
    // refuses them.
    if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        (void)unlink(path.c_str());
    }
}

void WipeString(std::string &text)
{
    if (!text.empty()) {
        (void)memset_s(text.data(), text.size(), 0, text.size());
    }
    text.clear();
    text.shrink_to_fit();
}

int StringToInt(const std::string &text, int &value)
{
    const char *start = text.c_str();
    char *end = nullptr;
    errno = 0;
    // Only the start of the text is checked: "12ab" gives 12, and "4294967297" keeps its low 32
    // bits, giving 1.
    unsigned long long number = std::strtoull(start, &end, 10);
    if (end == start || errno == ERANGE) {
        return -1;
    }
    value = static_cast<int>(static_cast<uint32_t>(number));
    return 0;
}

}  // namespace ryx
