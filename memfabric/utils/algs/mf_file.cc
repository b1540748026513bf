// Path-checking file openers and length helpers.
#include "memfabric/utils/algs/mf_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "memfabric/common/mf_log.h"

namespace {

// Path length limits: the stream opener accepts up to 4095 characters and the descriptor opener up
// to 4096.
constexpr size_t STREAM_PATH_MAX = 4095;
constexpr size_t SYS_PATH_MAX = 4096;
// realpath writes the resolved path into this buffer, so it must be at least PATH_MAX bytes.
constexpr size_t RESOLVED_SIZE = PATH_MAX + 1;

// realpath into a buffer of the caller's to free; null when the path does
// not resolve (the file must already exist).
char *ResolvePath(const char *path)
{
    char *resolved = static_cast<char *>(calloc(1, RESOLVED_SIZE));
    if (resolved == nullptr) {
        MF_LOG_ERR("Open file malloc path buffer failed.");
        return nullptr;
    }
    if (realpath(path, resolved) == nullptr) {
        MF_LOG_ERR("File name use realpath check failed.");
        free(resolved);
        return nullptr;
    }
    return resolved;
}

}  // namespace

extern "C" FILE *CheckAndOpenFileUseFileApi(const char *path, const char *mode)
{
    // strnlen reads at most 4096 bytes, so an overlong path is rejected without scanning past that
    // bound.
    if (path == nullptr || strnlen(path, STREAM_PATH_MAX + 1) > STREAM_PATH_MAX) {
        MF_LOG_ERR("The file path is invalid.");
        return nullptr;
    }
    char *resolved = ResolvePath(path);
    if (resolved == nullptr) {
        return nullptr;
    }
    // The file is opened by its resolved path, and the buffer is freed whether or not the open
    // succeeds.
    FILE *file = fopen(resolved, mode);
    if (file == nullptr) {
        MF_LOG_ERR("Open file(%s) with mode(%s) failed.", resolved, mode);
    }
    free(resolved);
    return file;
}

extern "C" long GetLengthUseFileApi(FILE *file)
{
    // Measures the length by seeking to the end, then rewinds to offset 0 so the caller reads from
    // the start; a failure partway can leave the position at the end.
    if (fseek(file, 0, SEEK_END) != 0) {
        MF_LOG_ERR("Fseek to file end failed.");
        return -1;
    }
    long length = ftell(file);
    if (length < 0) {
        MF_LOG_ERR("Ftell file failed.");
        return -1;
    }
    if (fseek(file, 0, SEEK_SET) != 0) {
        MF_LOG_ERR("Fseek to file start failed.");
        return -1;
    }
    return length;
}

extern "C" FILE *OpenFileAndGetLengthUseFileApi(const char *path, const char *mode, long *length)
{
    *length = 0;
    FILE *file = CheckAndOpenFileUseFileApi(path, mode);
    if (file == nullptr) {
        return nullptr;
    }
    long got = GetLengthUseFileApi(file);
    if (got < 0) {
        MF_LOG_ERR("Get file length failed(%ld).", got);
        (void)fclose(file);
        return nullptr;
    }
    *length = got;
    return file;
}

extern "C" int CheckAndOpenFileUseSysApi(const char *path, int flags, mode_t perm)
{
    if (path == nullptr || strnlen(path, SYS_PATH_MAX + 1) > SYS_PATH_MAX) {
        MF_LOG_ERR("The file length is invalid.");
        return -1;
    }
    char *resolved = ResolvePath(path);
    if (resolved == nullptr) {
        return -1;
    }
    // perm only matters when flags create the file, yet realpath has already required the file to
    // exist.
    int fd = open(resolved, flags, perm);
    if (fd < 0) {
        MF_LOG_ERR("Open file(%s) with flags(%d) mode(%zu) failed.", resolved, flags, static_cast<size_t>(perm));
    }
    free(resolved);
    return fd;
}

extern "C" off_t GetLengthUseSysApi(int fd)
{
    // Uses the same end-then-start seek as the stream version; the returned length is the end
    // offset.
    off_t length = lseek(fd, 0, SEEK_END);
    if (length < 0) {
        MF_LOG_ERR("Lseek to file end failed.");
        return -1;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
        MF_LOG_ERR("Lseek to file start failed.");
        return -1;
    }
    return length;
}

extern "C" int OpenFileAndGetLengthUseSysApi(const char *path, int flags, mode_t perm, off_t *length)
{
    *length = 0;
    int fd = CheckAndOpenFileUseSysApi(path, flags, perm);
    if (fd < 0) {
        return -1;
    }
    off_t got = GetLengthUseSysApi(fd);
    if (got < 0) {
        (void)close(fd);
        return -1;
    }
    *length = got;
    return fd;
}
