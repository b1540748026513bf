// Key stores handed to the key library: files (version 0) and memory images
// named "0x<addr>_<len>" (version 1).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "chkmem.h"
#include "keymgmt/ke_callbacks.h"

namespace ryx::keymgmt::callbacks {
namespace {

int Fd(void *h)
{
    return *static_cast<int *>(h);
}

// Moves exactly size bytes, repeating interrupted and partial transfers.
template <typename Io, typename Buf>
bool TransferAll(Io io, Buf buf, size_t size, void *h)
{
    // With a null handle the loop never runs, so only a size of zero succeeds; a read that returns
    // 0 at end of file also ends it short. Example: 10 bytes answered as 4 then 6 take two passes
    // and succeed.
    size_t done = 0;
    while (h != nullptr && done < size) {
        ssize_t n = io(Fd(h), buf + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done == size;
}

}  // namespace

void *FileOpen(const char *name, int mode)
{
    // strnlen stops at KE_PATH_LEN + 1, so a name of exactly KE_PATH_LEN chars passes and a longer
    // one is refused without being scanned to its end.
    if (name == nullptr || strnlen(name, KE_PATH_LEN + 1) > KE_PATH_LEN) {
        KeStderr(kErr, "filePathName is wrong");
        return nullptr;
    }
    int flags;
    // Mode 0 reads, 1 writes and 2 does both; 1 and 2 create a missing file with mode 0600 and
    // keep an existing file's contents, as no truncation is asked; other modes return null without
    // a message.
    switch (mode) {
        case 0:
            flags = O_RDONLY;
            break;
        case 1:
            flags = O_WRONLY | O_CREAT;
            break;
        case 2:
            flags = O_RDWR | O_CREAT;
            break;
        default:
            return nullptr;
    }
    int *h = static_cast<int *>(malloc(sizeof(int)));
    if (h == nullptr) {
        return nullptr;
    }
    *h = open(name, flags | O_CLOEXEC, 0600);
    if (*h < 0) {
        free(h);
        return nullptr;
    }
    return h;
}

int FileClose(void *h)
{
    if (h == nullptr) {
        return -1;
    }
    // The handle is freed even when close fails; close's result is returned.
    int rc = close(Fd(h));
    free(h);
    return rc;
}

int FileRead(void *buf, size_t size, void *h)
{
    // 1 only when every byte moved; an early end of file, an error or a null handle gives 0.
    if (!TransferAll(read, static_cast<uint8_t *>(buf), size, h)) {
        KeStderr(kErr, "read error in callback");
        return 0;
    }
    return 1;
}

int FileWrite(const void *buf, size_t size, void *h)
{
    if (!TransferAll(write, static_cast<const uint8_t *>(buf), size, h)) {
        KeStderr(kErr, "write error in callback");
        return 0;
    }
    return 1;
}

int FileFlush(void *h)
{
    return h == nullptr ? -1 : fsync(Fd(h));
}

int FileRemove(const char *name)
{
    return remove(name);
}

int64_t FileTell(void *h)
{
    return h == nullptr ? -1 : lseek(Fd(h), 0, SEEK_CUR);
}

int64_t FileSeek(void *h, int64_t offset, int whence)
{
    // whence 0, 1 and 2 map to SEEK_SET, SEEK_CUR and SEEK_END; the new offset from the start is
    // returned, or -1.
    if (h == nullptr || whence < 0 || whence > 2) {
        return -1;
    }
    static const int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return lseek(Fd(h), offset, kWhence[whence]);
}

int FileEof(void *h, int *flag)
{
    if (h == nullptr || flag == nullptr) {
        return -1;
    }
    // The end is found by seeking there, and the position is then put back, so a successful check
    // leaves the cursor as it was; a position past the end gives flag 0.
    off_t cur = lseek(Fd(h), 0, SEEK_CUR);
    off_t end = cur < 0 ? -1 : lseek(Fd(h), 0, SEEK_END);
    if (end < 0 || lseek(Fd(h), cur, SEEK_SET) != cur) {
        return -1;
    }
    *flag = cur == end ? 1 : 0;
    return 0;
}

int LastError()
{
    return errno;
}

int FileExists(const char *name)
{
    struct stat st;
    if (stat(name, &st) == 0) {
        return 1;
    }
    // Only "no such file" answers give 0; other stat failures, such as a denied search permission,
    // count as existing.
    return errno == ENOENT || errno == ENOTDIR ? 0 : 1;
}

namespace {

// A view of memory owned by the caller; pos stays within 0 to len, which MemRead and MemSeek both
// rely on.
struct MemHandle {
    uint8_t *start;
    size_t len;
    size_t pos;
};

bool ParseMemName(const char *name, uint8_t **start, size_t *len, bool quiet)
{
    // A name reads as "0x", a hex address, '_' and a decimal length; for example "0x7f00_64" gives
    // start 0x7f00 and len 64.
    if (name == nullptr || name[0] != '0' || (name[1] != 'x' && name[1] != 'X')) {
        if (!quiet) {
            KeStderr(kErr, "filePathName is not begin with 0x or 0X");
        }
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long addr = strtoull(name + 2, &end, 16);
    unsigned long long n = 0;
    // Requiring a digit after '_' keeps strtoull from taking a sign or spaces, so "-1" cannot wrap
    // to a huge length; trailing text or a length above UINT32_MAX also zeroes n.
    if (errno == 0 && end != name + 2 && *end == '_' && end[1] >= '0' && end[1] <= '9') {
        char *tail = nullptr;
        n = strtoull(end + 1, &tail, 10);
        if (errno != 0 || *tail != '\0' || n > UINT32_MAX) {
            n = 0;
        }
    }
    if (addr == 0 || n == 0) {
        if (!quiet) {
            KeStderr(kErr, "ksf byte is null in filePathName");
        }
        return false;
    }
    *start = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(addr));
    *len = static_cast<size_t>(n);
    return true;
}

}  // namespace

void *MemOpen(const char *name, int mode)
{
    uint8_t *start = nullptr;
    size_t len = 0;
    if (!ParseMemName(name, &start, &len, false)) {
        KeStderr(kErr, "filePathName is invalid");
        return nullptr;
    }
    auto *h = static_cast<MemHandle *>(calloc(1, sizeof(MemHandle)));
    if (h != nullptr) {
        *h = {start, len, 0};
    }
    return h;
}

int MemClose(void *h)
{
    free(h);
    return 0;
}

int MemRead(void *buf, size_t size, void *h)
{
    auto *m = static_cast<MemHandle *>(h);
    // Since pos never exceeds len, len - pos cannot wrap; for example len 64, pos 60 and size 8
    // leave 4 bytes and fail. A size of 0 succeeds without copying, but still needs a non-null
    // buf.
    if (m == nullptr || buf == nullptr || m->len - m->pos < size) {
        KeStderr(kErr, "read error in rest len");
        return 0;
    }
    if (size > 0 && memcpy_s(buf, size, m->start + m->pos, size) != 0) {
        KeStderr(kErr, "read error in memcpy_s");
        return 0;
    }
    m->pos += size;
    return 1;
}

int MemWrite(const void *, size_t, void *)
{
    return 1;  // memory key stores never change
}

int MemFlush(void *)
{
    return 0;
}

int MemRemove(const char *)
{
    return 0;
}

int MemLastError()
{
    return 0;
}

int64_t MemTell(void *h)
{
    auto *m = static_cast<MemHandle *>(h);
    return m == nullptr ? -1 : static_cast<int64_t>(m->pos);
}

// A cursor outside the buffer would let the next read copy foreign memory:
// such a seek fails and leaves the cursor where it was.
int64_t MemSeek(void *h, int64_t offset, int whence)
{
    auto *m = static_cast<MemHandle *>(h);
    if (m == nullptr || whence < 0 || whence > 2) {
        return -1;
    }
    int64_t base = whence == 0 ? 0 : (whence == 1 ? static_cast<int64_t>(m->pos) : static_cast<int64_t>(m->len));
    // Example with len 64 and pos 10: whence 1 with offset -11 fails (10 < 11), offset 54 lands
    // exactly at the end and is allowed, 55 fails. Unlike FileSeek, success returns 0, not the new
    // position.
    if ((offset < 0 && base < -offset) || (offset > 0 && offset > static_cast<int64_t>(m->len) - base)) {
        return -1;
    }
    m->pos = static_cast<size_t>(base + offset);
    return 0;
}

int MemEof(void *h, int *flag)
{
    auto *m = static_cast<MemHandle *>(h);
    if (m == nullptr || flag == nullptr) {
        return -1;
    }
    *flag = m->pos == m->len ? 1 : 0;
    return 0;
}

int MemExists(const char *name)
{
    uint8_t *start = nullptr;
    size_t len = 0;
    // Only the name is checked; the memory it points to is never touched.
    if (!ParseMemName(name, &start, &len, true)) {
        KeStderr(kErr, "memory path not exist");
        return 0;
    }
    return 1;
}

}  // namespace ryx::keymgmt::callbacks
