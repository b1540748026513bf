/*
 * Turns the option text into one group of pre-created level files per good path, and reports the
 * result as JSON. Initialize runs ValidateOptions, InitPaths and PreCreateFiles in that order and
 * stops at the first non-zero code; it marks the manager initialized only when all three pass.
 * InitPaths fills mFolders with one swap folder per distinct configured path, and mGoodPathIndexes
 * with the positions of those that exist and pass a write test. PreCreateFiles then builds the
 * group at position g from mFolders[mGoodPathIndexes[g]], and names each file from the
 * process-wide gGlobalFileIdx counter.
 */
#include "tierswap/src/filesystem/level_file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include "tierswap/src/tierswap_log.h"

namespace ryx::tierswap {

// Shared by every manager in the process. Each fetch_add hands one LevelFile a fresh number; being
// 16-bit it wraps from 65535 back to 0, and FillGroup's retry loop steps past names still held.
std::atomic<uint16_t> gGlobalFileIdx{0};

// Indexed by FCP value: position 0 for FCP_ROUND_ROBIN, position 1 for FCP_RANDOM.
const char *const _files_options_::STRINGS[] = {"round-robin", "random"};

namespace {
constexpr uint32_t MIN_FILE_SIZE_MB = 512;
constexpr uint32_t MAX_FILE_SIZE_MB = 262144;
constexpr uint32_t MAX_FILES_PER_PATH = 1024;
constexpr uint32_t MIN_BUCK_SIZE_KB = 4;
constexpr uint64_t MAX_BUCKS_PER_FILE = 33554432;
}  // namespace

const char *_files_options_::FileChoosePolicyToString(uint16_t policy)
{
    // Values above FCP_RANDOM give "" instead of reading past the end of STRINGS.
    return policy <= FCP_RANDOM ? STRINGS[policy] : "";
}

std::string _files_options_::ToString() const
{
    std::ostringstream out;
    out << "options [paths: " << paths << ", file-selection-policy: " << FileChoosePolicyToString(fileChoosePolicy)
        << ", file-num-pre-created-per-path " << fileNumPreCreatedPerPath << ", single-file-size: " << singleFileSize
        << " MB, buck-size " << buckSize << " KB]";
    return out.str();
}

int32_t LevelFileManager::Initialize(const _files_options_ &options)
{
    // Once initialized, a later call returns 0 and keeps the first options; the new ones are not
    // stored.
    if (mInitialized.load(std::memory_order_acquire)) {
        return 0;
    }
    // Stored before the checks because ValidateOptions, InitPaths and PreCreateFiles all read
    // mOptions.
    mOptions = options;
    TS_LOG_I("Try to initialize file manager with " << mOptions.ToString());
    int32_t ret = ValidateOptions();
    if (ret == 0) {
        ret = InitPaths();
    }
    if (ret == 0) {
        ret = PreCreateFiles();
    }
    // On any failure mInitialized stays false.
    if (ret != 0) {
        return ret;
    }
    mInitialized.store(true, std::memory_order_release);
    TS_LOG_I("File manager initialized successfully");
    return 0;
}

int32_t LevelFileManager::ValidateOptions() const
{
    if (mOptions.paths.empty()) {
        TS_LOG_E("Invalid paths as paths is empty");
        return -3;
    }
    uint32_t fileSize = mOptions.singleFileSize;
    // Size is in MB: 65536 passes, 1000 fails (not a power of two), and 256 fails (below the
    // minimum).
    if (fileSize < MIN_FILE_SIZE_MB || fileSize > MAX_FILE_SIZE_MB || !TsIsPowerOfTwo(fileSize)) {
        TS_LOG_W("Invalid single file size " << fileSize << ", which should be " << MIN_FILE_SIZE_MB << "-"
                                             << MAX_FILE_SIZE_MB << " MB and power of 2");
        return -3;
    }
    if (mOptions.fileNumPreCreatedPerPath < 1 || mOptions.fileNumPreCreatedPerPath > MAX_FILES_PER_PATH) {
        TS_LOG_E("Invalid number of file per mPath, which should be 1-" << MAX_FILES_PER_PATH);
        return -3;
    }
    if (mOptions.buckSize < MIN_BUCK_SIZE_KB || !TsIsPowerOfTwo(mOptions.buckSize)) {
        TS_LOG_E("Invalid buck size, which should be >" << MIN_BUCK_SIZE_KB << "KB, multiple of 4KB and power of 2");
        return -3;
    }
    // Buckets per file are the file size in KB divided by the bucket size. 65536 MB * 1024 / 2048
    // KB gives 32768 and passes; 262144 MB with 4 KB buckets gives 67108864, which is over the
    // limit and fails.
    if ((static_cast<uint64_t>(fileSize) * 1024) / mOptions.buckSize > MAX_BUCKS_PER_FILE) {
        TS_LOG_W("Invalid single file size " << fileSize << " or buck size " << mOptions.buckSize
                                             << ", single-file-size/buck-size should be <=" << MAX_BUCKS_PER_FILE);
        return -3;
    }
    return 0;
}

// Proves a path writable with names nobody else uses, and removes only what
// it made. Relative paths fail: their swap folders would land below the root.
bool LevelFileManager::WriteTest(const std::string &path) const
{
    if (path.empty() || path[0] != '/') {
        return false;
    }
    std::string real;
    if (!LevelFile::RealPath(path, real)) {
        return false;
    }
    // mkdtemp replaces the X's with a unique suffix and creates that directory inside the resolved
    // path, so no existing name is touched.
    std::string dirTemplate = real + "/temp.XXXXXX";
    if (mkdtemp(dirTemplate.data()) == nullptr) {
        return false;
    }
    std::string file = dirTemplate + "/temp.txt";
    // O_EXCL and O_NOFOLLOW make open fail rather than reuse an existing file or follow a link at
    // that name.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        unlink(file.c_str());
    }
    // The directory is removed whether or not the file opened; the answer is only whether the open
    // succeeded.
    rmdir(dirTemplate.c_str());
    return fd >= 0;
}

int32_t LevelFileManager::CreateFolder(const std::string &folder) const
{
    // Rebuilds the folder one component at a time from the root and creates each missing directory
    // with mode 0700. "/data/x/" yields "/data" then "/data/x"; empty components from doubled or
    // trailing slashes are skipped, and the prefix always starts with "/".
    std::string prefix;
    size_t pos = 0;
    while (pos < folder.size()) {
        size_t next = folder.find('/', pos);
        if (next == std::string::npos) {
            next = folder.size();
        }
        if (next > pos) {
            prefix += "/" + folder.substr(pos, next - pos);
            // A directory that appears between access and mkdir (EEXIST) counts as success; any
            // other mkdir error returns -6.
            if (access(prefix.c_str(), F_OK) != 0 && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
                TS_LOG_E("Failed to initialized file manager as failed to create folder " << folder << ", error "
                                                                                          << std::strerror(errno));
                return -6;
            }
        }
        pos = next + 1;
    }
    return 0;
}

int32_t LevelFileManager::InitPaths()
{
    // std::set drops duplicates and sorts the pieces, so indexes follow sorted order and not the
    // written order: "/b,/a,/a" gives "/a" index 0 and "/b" index 1.
    std::set<std::string> pieces;
    const std::string &paths = mOptions.paths;
    size_t start = 0;
    while (start < paths.size()) {
        // A trailing comma adds nothing. A leading comma or a doubled comma adds an empty piece,
        // which then fails the access check.
        size_t comma = paths.find(',', start);
        if (comma == std::string::npos) {
            pieces.insert(paths.substr(start));
            break;
        }
        pieces.insert(paths.substr(start, comma - start));
        start = comma + 1;
    }
    if (pieces.empty()) {
        TS_LOG_E("Failed to initialized mFiles manager as invalid paths '" << paths
                                                                           << "', should be paths separated with ','");
        return -3;
    }
    // Swap folders are keyed by the parent process id: "<path>/tierswap/<ppid>/".
    std::string ppid = std::to_string(getppid());
    uint16_t i = 0;
    std::vector<std::string> ignored;
    for (const std::string &path : pieces) {
        std::string folder = path + "/tierswap/" + ppid + "/";
        // Every piece gets a folder entry, good or not, so a piece's index stays its position in
        // mFolders. mGoodPathIndexes then maps good-path numbers to those positions.
        mFolders.push_back(folder);
        TS_LOG_D("Added " << folder << " into path");
        uint16_t index = i++;
        if (access(path.c_str(), F_OK) != 0) {
            TS_LOG_W("The path '" << path << "' for file manager doesn't exist");
            continue;
        }
        if (access(path.c_str(), R_OK | W_OK) != 0 || !WriteTest(path)) {
            TS_LOG_W("The path '" << path << "' for file manager is not readable or writable");
            continue;
        }
        // Good paths past MAX_GOOD_PATHS are collected only to be named in one warning.
        if (mGoodPathIndexes.size() >= MAX_GOOD_PATHS) {
            ignored.push_back(path);
            continue;
        }
        mGoodPathIndexes.push_back(index);
    }
    if (!ignored.empty()) {
        std::string names;
        for (const auto &p : ignored) {
            names += (names.empty() ? "" : ", ") + p;
        }
        TS_LOG_W("Only the first " << MAX_GOOD_PATHS << " good paths are used, ignoring '" << names << "'");
    }
    if (mGoodPathIndexes.empty()) {
        TS_LOG_E("Failed to initialized mFiles manager as invalid paths '"
                 << paths << "', they are not existed or not readable/writable");
        return -3;
    }
    std::string goodFolders;
    for (uint16_t idx : mGoodPathIndexes) {
        const std::string &folder = mFolders[idx];
        TS_LOG_D("Try to create swap folder " << folder);
        // Only a missing folder is created; one left by an earlier run is reused as it is.
        if (access(folder.c_str(), F_OK) != 0) {
            int32_t ret = CreateFolder(folder);
            if (ret != 0) {
                return ret;
            }
        }
        goodFolders += (goodFolders.empty() ? "" : ", ") + folder;
    }
    // The release store pairs with GoodPathCount's acquire load, so a reader that sees the count
    // also sees the filled mGoodPathIndexes.
    mGoodPathCount.store(static_cast<uint16_t>(mGoodPathIndexes.size()), std::memory_order_release);
    TS_LOG_I("There are " << mGoodPathIndexes.size() << " good paths '" << goodFolders << "' which will be used");
    return 0;
}

int32_t LevelFileManager::FillGroup(LevelFileGroup &group, uint16_t pathIdx)
{
    // The group's path is the folder ending in "/", so each file name is appended to it directly.
    const std::string &folder = group.Path();
    for (uint32_t j = 0; j < mOptions.fileNumPreCreatedPerPath; ++j) {
        // A name whose file another open level file holds (a wrapped
        // counter, or another engine with the same parent) is skipped.
        int32_t ret = TS_LEVEL_FILE_NAME_TAKEN;
        TsRef<LevelFile> file;
        // Up to 65536 attempts. Each draws the next global index and a new LevelFile, and the loop
        // stops once Initialize returns anything but TS_LEVEL_FILE_NAME_TAKEN.
        for (uint32_t attempt = 0; attempt <= UINT16_MAX && ret == TS_LEVEL_FILE_NAME_TAKEN; ++attempt) {
            uint16_t global = gGlobalFileIdx.fetch_add(1, std::memory_order_relaxed);
            // pathIdx is the good-path number and j is the file's position within the group.
            LevelFile *made = new (std::nothrow) LevelFile(this, pathIdx, static_cast<uint16_t>(j), global, false);
            if (made == nullptr) {
                TS_LOG_E("Failed to new file object, probably out of memory");
                return -2;
            }
            file = TsRef<LevelFile>(made);
            ret = file->Initialize();
        }
        if (ret != 0) {
            // If every attempt found its name taken, the caller gets -1; other failures pass
            // through unchanged.
            return ret == TS_LEVEL_FILE_NAME_TAKEN ? -1 : ret;
        }
        char name[8] = {0};
        // The name is the global index zero-padded to six digits: 42 gives "000042". Six
        // characters plus the terminator fit the 8-byte buffer.
        std::snprintf(name, sizeof(name), "%06hu", file->GlobalFileIdx());
        group.AddFile(file, folder + name);
    }
    return 0;
}

int32_t LevelFileManager::PreCreateFiles()
{
    mGroups.reserve(mGoodPathIndexes.size());
    // g is the good-path number, so mGroups[g] is what Group(g) returns and matches the path index
    // given to the files.
    for (uint16_t g = 0; g < mGoodPathIndexes.size(); ++g) {
        LevelFileGroup *made = new (std::nothrow) LevelFileGroup(mFolders[mGoodPathIndexes[g]]);
        // -2 stands for the allocation failure; FillGroup's code replaces it once a group exists.
        int32_t ret = -2;
        if (made == nullptr) {
            TS_LOG_E("Failed to new LevelFileGroup object, probably out of memory");
        } else {
            TsRef<LevelFileGroup> group(made);
            ret = FillGroup(*group, g);
            if (ret == 0) {
                mGroups.push_back(group);
                continue;
            }
        }
        // On failure, groups already kept are emptied by Clear but stay in mGroups; the failing
        // group is never added.
        for (auto &built : mGroups) {
            built->Clear();
        }
        return ret;
    }
    return 0;
}

TsRef<LevelFileGroup> LevelFileManager::Group(uint16_t pathIdx) const
{
    if (pathIdx >= mGroups.size()) {
        return TsRef<LevelFileGroup>();
    }
    return mGroups[pathIdx];
}

std::string LevelFileManager::FolderOfPath(uint16_t pathIdx) const
{
    // Both lookups are bounds-checked, so an unknown index or a stale folder position gives "".
    if (pathIdx >= mGoodPathIndexes.size() || mGoodPathIndexes[pathIdx] >= mFolders.size()) {
        return "";
    }
    return mFolders[mGoodPathIndexes[pathIdx]];
}

namespace {
const char *Bool(bool v)
{
    return v ? "true" : "false";
}

void DumpFile(const LevelFile &file, std::ostringstream &out)
{
    // BitSet and QuickBuckIdx have only non-const accessors; the cast is used just to read through
    // them.
    LevelFile &f = const_cast<LevelFile &>(file);
    out << "{\"type\":\"LevelFile\",\"file-idx\":" << file.FileIdx() << ",\"global-file-idx\":" << file.GlobalFileIdx()
        << ",\"quick-buck-idx\":" << f.QuickBuckIdx().load(std::memory_order_relaxed)
        << ",\"bitset-count\":" << f.BitSet().TrueCount() << ",\"bitset-capacity\":" << f.BitSet().Capacity()
        << ",\"enabled-8-level\":" << Bool(file.Enabled8Level()) << ",\"file-size-kb\":" << file.FileSizeKb()
        << ",\"buck-size-kb\":" << file.BuckSizeKb() << ",\"path-idx\":" << file.PathIdx() << "}";
}

void DumpGroup(const LevelFileGroup &group, std::ostringstream &out)
{
    out << "{\"type\":\"LevelFileGroup\",\"disk-lost\":" << Bool(group.DiskLost())
        << ",\"free-bucks\":" << group.FreeBucks() << ",\"free-sub-bucks\":" << group.FreeSubBucks() << ",\"path\":\""
        << group.Path() << "\",\"fds\": \"";
    // Descriptors are written as one quoted string with a trailing comma, such as "5,6,".
    for (int32_t fd : group.Fds()) {
        out << fd << ",";
    }
    out << "\",\"level-file-count\":" << group.Files().size() << ",\"level-files\": [";
    bool first = true;
    for (const auto &file : group.Files()) {
        // Null entries are skipped; first tracks separators so that a skipped entry leaves no
        // stray comma.
        if (!file) {
            continue;
        }
        out << (first ? "" : ",");
        first = false;
        DumpFile(*file, out);
    }
    out << "],\"file-path-count\":" << group.FilePaths().size() << ",\"file-paths\": [";
    for (size_t i = 0; i < group.FilePaths().size(); ++i) {
        out << (i == 0 ? "" : ",") << "\"" << group.FilePaths()[i] << "\"";
    }
    out << "]}";
}
}  // namespace

void LevelFileManager::Dump(std::ostringstream &out) const
{
    // good-path-size-v is the atomic count and good-path-size the vector length; both match after
    // a successful InitPaths.
    out << "{\"type\":\"FileManager\",\"good-path-size-v\":" << GoodPathCount() << ",\"path-size\":" << mFolders.size()
        << ",\"paths\": [";
    for (size_t i = 0; i < mFolders.size(); ++i) {
        out << (i == 0 ? "" : ",") << "\"" << mFolders[i] << "\"";
    }
    out << "],\"good-path-size\":" << mGoodPathIndexes.size() << ",\"good-path-index\": \"";
    for (uint16_t idx : mGoodPathIndexes) {
        out << idx << ",";
    }
    out << "\",\"level-file-group-count\":" << mGroups.size() << ",\"level-groups\": [";
    bool first = true;
    for (const auto &group : mGroups) {
        if (!group) {
            continue;
        }
        out << (first ? "" : ",");
        first = false;
        DumpGroup(*group, out);
    }
    out << "]}";
}

}  // namespace ryx::tierswap
