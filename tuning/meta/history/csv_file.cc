/*
 * Opens history files only as regular files and reads them line by line through a 64 KiB buffer.
 * OpenRegularFile's descriptor can be handed to FileDescriptor for closing and to CsvLineReader,
 * which refills its buffer with Fill and joins the pieces of a line across refills.
 */
#include "tuning/meta/history/csv_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ryx::tuning {

int OpenRegularFile(const std::string &path, int flags, struct stat &st, mode_t mode)
{
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    int err = 0;
    // errno from fstat is kept in err, so the close below cannot overwrite the reported cause.
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

FileDescriptor::~FileDescriptor()
{
    if (mFd >= 0) {
        close(mFd);
    }
}

bool CsvLineReader::Fill()
{
    while (true) {
        ssize_t got = read(mFd, mBuffer, sizeof(mBuffer));
        if (got >= 0) {
            mBegin = 0;
            mEnd = static_cast<size_t>(got);
            // A zero-byte read is the end of the contents: Fill returns false without setting
            // mFailed.
            return got > 0;
        }
        if (errno != EINTR) {
            mFailed = true;
            return false;
        }
    }
}

CsvLineReader::Line CsvLineReader::Next(std::string &line)
{
    line.clear();
    bool any = false;
    bool tooLong = false;
    while (true) {
        if (mBegin == mEnd && !Fill()) {
            if (mFailed) {
                return Line::FAILED;
            }
            if (!any) {
                return Line::END;
            }
            break;
        }
        any = true;
        const char *start = mBuffer + mBegin;
        const void *newline = std::memchr(start, '\n', mEnd - mBegin);
        size_t piece =
            newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - start) : mEnd - mBegin;
        // Once a line passes the bound, its text is dropped along with its storage and the rest is
        // skipped up to the '\n'. For example, with bound 4, "abcdef\nxy" gives TOO_LONG, then OK
        // with "xy", then END.
        if (!tooLong && line.size() + piece > mMaxLength) {
            tooLong = true;
            std::string().swap(line);
        }
        if (!tooLong) {
            line.append(start, piece);
        }
        mBegin += piece;
        if (newline != nullptr) {
            ++mBegin;
            break;
        }
    }
    return tooLong ? Line::TOO_LONG : Line::OK;
}

}  // namespace ryx::tuning
