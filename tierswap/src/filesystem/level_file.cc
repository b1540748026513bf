/*
 * One swap file below a swap path, holding a bitset with one bit per bucket and the open file
 * descriptor. Initialize checks the manager's sizes, sets up the bitset and then opens the file.
 * UnInitialize closes the descriptor and frees the bitset, and the destructor calls it.
 * OpenSwapFile accepts only a regular file owned by the effective user and takes an exclusive lock
 * on it, so two engines cannot share one file.
 */
#include "tierswap/src/filesystem/level_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tierswap/src/filesystem/level_file_manager.h"
#include "tierswap/src/tierswap_log.h"
#include "tierswap/src/ts_types.h"

namespace ryx::tierswap {

namespace {
constexpr uint32_t MIN_FILE_SIZE_KB = 524288;
constexpr uint32_t MIN_BUCK_SIZE_KB = 4;
constexpr size_t MAX_PATH_LEN = 4095;
}  // namespace

LevelFile::LevelFile(LevelFileManager *manager, uint16_t pathIdx, uint16_t fileIdx, uint16_t globalFileIdx,
                     bool enabled8Level)
    : mManager(manager),
      mEnabled8Level(enabled8Level),
      mPathIdx(pathIdx),
      mFileIdx(fileIdx),
      mGlobalFileIdx(globalFileIdx)
{
    if (manager != nullptr) {
        // singleFileSize is multiplied by 1024 to give KiB. Without a manager, Initialize returns
        // -3 before either size is used.
        mFileSizeKb = manager->Options().singleFileSize << 10;
        mBuckSizeKb = manager->Options().buckSize;
    }
}

LevelFile::~LevelFile()
{
    UnInitialize();
}

bool LevelFile::IsPathValid(const std::string &path)
{
    // strnlen stops after 4096 characters, so a longer path measures 4096 and is refused without
    // scanning the rest.
    return !path.empty() && strnlen(path.c_str(), MAX_PATH_LEN + 1) <= MAX_PATH_LEN;
}

bool LevelFile::IsPathExist(const std::string &path)
{
    return IsPathValid(path) && access(path.c_str(), F_OK) == 0;
}

bool LevelFile::RealPath(const std::string &path, std::string &out)
{
    if (!IsPathValid(path)) {
        TS_LOG_E("Invalid path:" << path);
        return false;
    }
    // With a null buffer, realpath allocates the result, which must be released with free.
    char *resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        TS_LOG_E("Failed to get real path:" << path);
        return false;
    }
    out = resolved;
    std::free(resolved);
    return true;
}

int32_t LevelFile::Initialize()
{
    // An already open file returns 0 without checking anything again.
    if (mFd != -1) {
        return 0;
    }
    if (mManager == nullptr) {
        TS_LOG_E("File manager is nullptr");
        return -3;
    }
    // 1048576 KiB (1 GiB) passes; 786432 KiB is refused as not a power of two, and 262144 KiB as
    // under the minimum.
    if (mFileSizeKb < MIN_FILE_SIZE_KB || !TsIsPowerOfTwo(mFileSizeKb)) {
        TS_LOG_E("File size " << mFileSizeKb << " is invalid, must be larger than " << 512 << " MB and power of 2");
        return -3;
    }
    if (mBuckSizeKb < MIN_BUCK_SIZE_KB || !TsIsPowerOfTwo(mBuckSizeKb)) {
        TS_LOG_E("Buck size " << mBuckSizeKb << " is invalid, must be multiple of " << 4 << " KB and power of 2");
        return -3;
    }
    // With both sizes powers of two the division is exact: 1048576 KiB / 4 KiB = 262144 buckets.
    // The limit binds only past 2^25 buckets, for example a 256 GiB file of 4 KiB buckets.
    mCapacity = mFileSizeKb / mBuckSizeKb;
    if (mCapacity > DynamicBitSet::MAX_CAPACITY) {
        TS_LOG_E("File size and buck size doesn't matched, "
                 << mFileSizeKb << "KB/" << mBuckSizeKb << "KB must be less or equal " << DynamicBitSet::MAX_CAPACITY);
        return -3;
    }
    // The bitset stays set up when the open below fails, so a retry reuses it.
    if (!mBitSet.IsSetUp()) {
        int32_t ret = mBitSet.Initialize(mCapacity);
        if (ret != 0) {
            TS_LOG_E("Failed to buck allocator, probably out of memory, result " << ret);
            return ret;
        }
    }
    return OpenSwapFile();
}

int32_t LevelFile::OpenSwapFile()
{
    std::string folder = mManager->FolderOfPath(mPathIdx);
    if (!IsPathExist(folder)) {
        TS_LOG_E("Failed to create swap file as mPath is empty");
        return -1;
    }
    std::string resolved;
    if (!RealPath(folder, resolved)) {
        return -1;
    }
    char name[8] = {0};
    // Files are named by the global index, zero-padded to six digits: 42 gives 000042. Five digits
    // of a uint16_t, padding and the terminator fit the 8 bytes.
    std::snprintf(name, sizeof(name), "%06hu", mGlobalFileIdx);
    std::string path = resolved + "/" + name;
    if (path.empty() || path.size() > MAX_PATH_LEN) {
        return -1;
    }
    // Non-blocking open so that a FIFO or device put in place of the file
    // cannot hang us before the type check below refuses it.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        TS_LOG_E("Failed to create file '" << path << "' as " << std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // The check runs on the opened descriptor rather than the name, so the file tested is the one
    // that will be used. O_NOFOLLOW has already refused a symbolic link as the last component.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        TS_LOG_E("Failed to create file '" << path << "' as it is not a regular file of the effective user");
        close(fd);
        return -1;
    }
    // Another engine (or a wrapped global index) has this name open.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before close can overwrite it.
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            // A distinct code lets the caller tell a name held by another engine from other
            // failures.
            return TS_LEVEL_FILE_NAME_TAKEN;
        }
        TS_LOG_E("Failed to create file '" << path << "' as " << std::strerror(err));
        return -1;
    }
    // Swapped data must stay private, also in a file left by an earlier run.
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
        TS_LOG_E("Failed to create file '" << path << "' as " << std::strerror(errno));
        close(fd);
        return -1;
    }
    // Back to blocking mode for normal I/O. If the flags cannot be read, the descriptor stays
    // non-blocking.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // mFd is set only after every check passes. On any failure it stays -1, so Initialize can be
    // called again.
    mFd = fd;
    mFilePath = path;
    return 0;
}

void LevelFile::UnInitialize()
{
    if (mFd != -1) {
        close(mFd);
        mFd = -1;
    }
    // Release runs even when no file was open.
    mBitSet.Release();
}

}  // namespace ryx::tierswap
