// Opening and line reading of the tuning history's CSV files. A history
// directory may hold links or other kinds of entries under a file's name:
// only a regular file is opened, never through a link, and no open waits
// on a pipe. Lines are read with a bound, so a damaged file cannot make a
// reader hold more than that bound of one line.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace ryx::tuning {

// Opens path with flags (and mode when creating) when it names a regular
// file, never following a link: the descriptor, with st filled by fstat,
// or -1 with errno set (ELOOP for a link, EINVAL for another kind of entry).
int OpenRegularFile(const std::string &path, int flags, struct stat &st, mode_t mode = 0666);

// Closes its descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : mFd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

// The lines of a descriptor's contents, each up to '\n' (a last line may
// lack it).
class CsvLineReader {
public:
    enum class Line { OK, TOO_LONG, END, FAILED };

    // maxLength bounds a line without its '\n'.
    CsvLineReader(int fd, uint64_t maxLength) : mFd(fd), mMaxLength(maxLength) {}

    // OK with the next line in line; TOO_LONG when it holds more than
    // maxLength bytes (read past up to its end, line left empty); END at the
    // end of the contents; FAILED when reading fails.
    Line Next(std::string &line);

private:
    bool Fill();

    int mFd;
    uint64_t mMaxLength;
    char mBuffer[65536];
    size_t mBegin = 0;
    size_t mEnd = 0;
    bool mFailed = false;
};

}  // namespace ryx::tuning
