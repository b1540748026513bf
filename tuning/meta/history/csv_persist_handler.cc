/*
 * Keeps one query's tuning history as CSV files named <queryIdent>_<n>.csv, with n from 1 to the
 * configured maximum, in a directory per field below the configured root. Saving turns the run's
 * metrics into rows of the history cache's table and writes them to the newest file. It moves to
 * the next number when a file would pass 128 MiB, shifts the numbers down at the maximum and
 * clears the files when the columns change. Loading reads the newest files back into the cache.
 * Saving, clearing and loading take the handler's recursive mutex, then a file lock shared by
 * every handler of the process: exclusive to save or clear, shared to load.
 */
#include "tuning/meta/history/csv_persist_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <shared_mutex>
#include <utility>

#include "common/util/configuration.h"
#include "common/util/env_helper.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "tuning/meta/history/csv_file.h"

namespace ryx::tuning {

using common::FileUtil;
using common::RYX_ERR_NULLPTR;
using common::RYX_FAIL;
using common::RYX_OK;

namespace {

// Bounds three things: a file's size when choosing where to append, the size of a file that is
// read, and one line's length.
constexpr uint64_t MAX_CSV_FILE_SIZE = 134217728;  // 128 MiB
constexpr size_t READ_BATCH = 1000;
// Hard cap on ryx.tuning.history.file.max.number.
constexpr int MAX_FILE_NUMBER_LIMIT = 5;
const char *const PERSIST_PATH_KEY = "ryx.tuning.history.persist.path";

// One lock per identification's files, shared by every handler of the
// process; an entry lives while some handler holds its lock.
std::shared_ptr<std::shared_mutex> FilesLockOf(const std::string &identFiles)
{
    // The table holds weak pointers, so it never keeps a lock alive by itself. A key whose lock
    // died gets a fresh one, and dead entries are swept only when one is added, which keeps the
    // table from growing with every identification seen.
    static std::mutex tableMutex;
    static std::map<std::string, std::weak_ptr<std::shared_mutex>> table;
    std::lock_guard<std::mutex> guard(tableMutex);
    auto found = table.find(identFiles);
    if (found != table.end()) {
        if (auto held = found->second.lock()) {
            return held;
        }
    }
    for (auto it = table.begin(); it != table.end();) {
        it = it->second.expired() ? table.erase(it) : std::next(it);
    }
    auto made = std::make_shared<std::shared_mutex>();
    table[identFiles] = made;
    return made;
}

// A header as the files are written: the base columns, then metric columns
// of the form type "-" key.
bool IsHeader(const std::vector<std::string> &columns)
{
    // Stricter than CheckHeader: besides the base columns, every further column must contain '-',
    // the form that CreateMetricsFromRow splits.
    if (columns.size() < kMetricsBaseColumns.size() ||
        !std::equal(kMetricsBaseColumns.begin(), kMetricsBaseColumns.end(), columns.begin())) {
        return false;
    }
    return std::all_of(columns.begin() + static_cast<std::ptrdiff_t>(kMetricsBaseColumns.size()), columns.end(),
                       [](const std::string &column) { return column.find('-') != std::string::npos; });
}

// Writes all of text; false with errno set when a write fails.
bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void InsertExistHistory(std::map<std::string, std::string> &result, bool exist)
{
    // emplace leaves an existing entry in place, so the first outcome recorded in result stands.
    result.emplace("existHistory", exist ? "true" : "false");
}

}  // namespace

RyxResult CsvPersistHandler::Initialize()
{
    auto mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mConf");
        return RYX_ERR_NULLPTR;
    }
    auto mEnvHelper = common::EnvHelper::GetInstance();
    if (mEnvHelper == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mEnvHelper");
        return RYX_ERR_NULLPTR;
    }
    // The count is capped at 5 after narrowing to uint8_t, and the read count is capped at the
    // maximum; for example, max 8 and read 7 give 5 and 5.
    auto maxNumber = static_cast<uint8_t>(mConf->GetInt("ryx.tuning.history.file.max.number", 5));
    mMaxFileNumber = std::min<uint8_t>(maxNumber, MAX_FILE_NUMBER_LIMIT);
    auto readNumber = static_cast<uint8_t>(mConf->GetInt("ryx.tuning.history.file.read.number", 2));
    mReadFileNumber = std::min(readNumber, mMaxFileNumber);

    // The configured text passes through ReplaceRyx before it is resolved; the resolved form is
    // kept as mCsvHomePath.
    std::string inputPath = mEnvHelper->ReplaceRyx(mConf->GetString(PERSIST_PATH_KEY, ""));
    if (inputPath.empty()) {
        RYX_LOG_ERROR("Failed to initialize CsvPersistHandler, csv path is empty");
        return RYX_FAIL;
    }
    std::string realPath;
    int ret = FileUtil::RealPath(inputPath, realPath);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute FileUtil::RealPath(inputPath, realPath)");
        return static_cast<RyxResult>(ret);
    }
    if (!FileUtil::IsPathExist(realPath)) {
        RYX_LOG_ERROR("Path of " << PERSIST_PATH_KEY << " is not exist");
        return RYX_FAIL;
    }
    mCsvHomePath = realPath;
    return RYX_OK;
}

RyxResult CsvPersistHandler::ConcatAndCreateValidPath(const std::string &basePath, const std::string &subPath,
                                                      std::string &fullPath)
{
    if (!FileUtil::IsPathExist(basePath)) {
        RYX_LOG_ERROR("Not exist for base path");
        return RYX_FAIL;
    }
    // subPath is the request's field name, and it must pass FileUtil's whitelist before it is
    // joined into a path.
    if (!FileUtil::IsPathValidWhiteList(subPath)) {
        RYX_LOG_ERROR("Invalid subPath");
        return RYX_FAIL;
    }
    std::string path = basePath + "/" + subPath;
    // The directory is created with mode 0700 when missing. The returned path is the resolved
    // form, which callers use both as the files' directory and as the lock key.
    if (!FileUtil::IsPathExist(path) && FileUtil::CreatePath(path, 0700) != 0) {
        RYX_LOG_ERROR("Failed to create directory under " << basePath);
        return RYX_FAIL;
    }
    return static_cast<RyxResult>(FileUtil::RealPath(path, fullPath));
}

int CsvPersistHandler::GetFileIndex(const std::string &name)
{
    // Only the file name counts: the root, the field and the queryIdent may
    // all hold "_".
    std::string fileName = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    // Example: "/h/f_a/q_x_3.csv" gives the name "q_x_3.csv", then "3.csv", then "3", then 3. A
    // name without "_" or with a non-numeric tail gives -1.
    size_t separator = fileName.rfind('_');
    if (separator == std::string::npos) {
        return -1;
    }
    std::string number = fileName.substr(separator + 1);
    number = number.substr(0, number.find('.'));
    errno = 0;
    char *end = nullptr;
    long index = std::strtol(number.c_str(), &end, 10);
    if (end == number.c_str() || errno == ERANGE || index < INT_MIN || index > INT_MAX) {
        RYX_LOG_ERROR("Get file index number fail with fileName.");
        return -1;
    }
    return static_cast<int>(index);
}

int CsvPersistHandler::OwnFileIndex(const std::string &name) const
{
    static const std::string extension = ".csv";
    // Unlike GetFileIndex, this checks the whole name against mQueryIdent. With ident "q",
    // "q_12.csv" gives 12, while "q_x_2.csv", which belongs to ident "q_x", gives -1.
    std::string prefix = mQueryIdent + "_";
    if (name.size() <= prefix.size() + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
        return -1;
    }
    std::string number = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    // Plain decimal as the files are named: no sign, blank or leading zero.
    if (number.size() > 9 || number[0] == '0' ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    // At most nine digits with no leading zero, so the result fits in int and is at least 1.
    return std::atoi(number.c_str());
}

RyxResult CsvPersistHandler::SaveHistoryRecords(const TuningCommonInfo &info)
{
    std::lock_guard<std::recursive_mutex> handlerGuard(mMutex);
    // mField and mQueryIdent are set first because the private steps below read them.
    mField = info.field;
    mQueryIdent = info.queryIdent;
    if (mHistoryCache == nullptr || mHistoryCache->mTableCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mHistoryCache");
        return RYX_ERR_NULLPTR;
    }
    std::string fieldDirPath;
    RyxResult ret = ConcatAndCreateValidPath(mCsvHomePath, info.field, fieldDirPath);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute ConcatAndCreateValidPath(mCsvHomePath, info.field, fieldDirPath)");
        return ret;
    }
    // The lock key is the resolved field directory plus the ident, so every handler saving,
    // clearing or loading the same files in this process contends for the same lock.
    auto filesLock = FilesLockOf(fieldDirPath + "/" + mQueryIdent);
    std::unique_lock<std::shared_mutex> guard(*filesLock);
    Ref<MetricsTable> table = mHistoryCache->mTableCache;
    // If the save fails, rows added to the shared table during the save are cut back to this
    // count.
    size_t rowsBefore = table->RecordCount();
    ret = SaveLocked(info, fieldDirPath);
    if (ret != 0) {
        // The run metrics stay with the manager; a later save writes them once.
        table->TruncateRecords(rowsBefore);
    }
    return ret;
}

RyxResult CsvPersistHandler::SaveLocked(const TuningCommonInfo &info, const std::string &fieldDirPath)
{
    std::string key = info.BuildKey();
    bool empty = false;
    // The run's metrics for this key are turned into table rows; empty means there were none, and
    // no file is touched.
    if (mHistoryCache->ConvertRuntimeMetricsToTable(key, empty) != 0) {
        RYX_LOG_ERROR("Failed to convert metrics to table record of: " << key);
        return RYX_FAIL;
    }
    if (empty) {
        return RYX_OK;
    }
    if (TakeFilesOf(fieldDirPath) != 0) {
        return RYX_FAIL;
    }
    std::string file = GetFileToWrite(fieldDirPath);
    if (file.empty()) {
        RYX_LOG_ERROR("File not found to write for data, may be index number error.");
        return RYX_FAIL;
    }
    std::vector<std::string> columns = mHistoryCache->mTableCache->CopyColumns();
    // A new file gets the header and the rows. mHeader and mCurrentFile are updated only on
    // success, so a failed write leaves them describing the old file.
    if (file != mCurrentFile) {
        RyxResult ret = WriteCsvFile(file, true);
        if (ret == 0) {
            mHeader = columns;
            mCurrentFile = file;
        }
        return ret;
    }
    // Same file and same columns means the rows are appended. Different columns on the same file,
    // as when GetFileToWrite cleared the history and returned _1 again, mean a rewrite with the
    // new header.
    if (columns == mHeader) {
        return WriteCsvFile(file, false);
    }
    RyxResult ret = WriteCsvFile(file, true);
    if (ret == 0) {
        mHeader = columns;
    }
    return ret;
}

RyxResult CsvPersistHandler::TakeFilesOf(const std::string &fieldDirPath)
{
    std::set<std::string> names;
    if (FileUtil::ListFiles(fieldDirPath, names) != 0) {
        RYX_LOG_ERROR("Failed to get file of path ");
        return RYX_FAIL;
    }
    // newest stays -1 when no own file exists, since OwnFileIndex never returns 0.
    int newest = -1;
    std::string newestName;
    for (const auto &name : names) {
        int index = OwnFileIndex(name);
        if (index > newest) {
            newest = index;
            newestName = name;
        }
    }
    // This state is rebuilt from the directory on every save, not carried over from an earlier
    // one.
    mCurrentFile.clear();
    mHeader.clear();
    mCurrentDamaged = false;
    if (newest < 1) {
        return RYX_OK;
    }
    mCurrentFile = fieldDirPath + "/" + newestName;
    struct stat st {};
    // The newest file is opened without following a link; if that fails, it is marked damaged so
    // no row is appended to it.
    FileDescriptor file(OpenRegularFile(mCurrentFile, O_RDONLY, st));
    if (file.Get() < 0) {
        int err = errno;
        RYX_LOG_WARN("History file " << mCurrentFile << " is not a readable regular file (errno " << err
                                     << "), new rows go to a new file");
        mCurrentDamaged = true;
        return RYX_OK;
    }
    CsvLineReader reader(file.Get(), MAX_CSV_FILE_SIZE);
    std::string line;
    // Only the first line is read. A first line that is not read whole leaves mHeader empty for
    // IsHeader to judge.
    if (reader.Next(line) == CsvLineReader::Line::OK) {
        common::SplitStr(line, ",", mHeader);
    }
    if (!IsHeader(mHeader)) {
        // Its rows may still load with an older file's header: keep it.
        RYX_LOG_WARN("Header of history file " << mCurrentFile << " is damaged, new rows go to a new file");
        mHeader.clear();
        mCurrentDamaged = true;
    }
    return RYX_OK;
}

std::string CsvPersistHandler::GetFileToWrite(const std::string &fieldDirPath)
{
    std::string firstFile = fieldDirPath + "/" + mQueryIdent + "_1.csv";
    // A damaged newest file is skipped: rows go to the next number, or, after rotation, to the
    // last number again.
    if (mCurrentDamaged) {
        int index = GetFileIndex(mCurrentFile);
        return index == -1 ? "" : GetNextFileName(index);
    }
    // An empty mHeader here means no own file was found, so writing starts at _1.
    if (mHeader.empty()) {
        return firstFile;
    }
    if (mHistoryCache->mTableCache->CopyColumns() == mHeader) {
        // Example: a 134217000-byte file plus 1000 bytes of new rows exceeds 134217728, so the
        // rows go to the next file.
        uint64_t size = EstimateWriteSize();
        struct stat st {};
        // lstat, not stat: a link placed at the name since TakeFilesOf yields no file rather than
        // its target.
        if (lstat(mCurrentFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return "";
        }
        if (static_cast<uint64_t>(st.st_size) + size <= MAX_CSV_FILE_SIZE) {
            return mCurrentFile;
        }
        int index = GetFileIndex(mCurrentFile);
        return index == -1 ? "" : GetNextFileName(index);
    }
    // The columns changed, so every numbered file of the ident is removed and history restarts at
    // _1 with the new header.
    if (ClearLocked(TuningCommonInfo{mField, "", mQueryIdent}, fieldDirPath) != 0) {
        RYX_LOG_ERROR("Failed to clear history of " << mQueryIdent);
        return "";
    }
    return firstFile;
}

std::string CsvPersistHandler::GetNextFileName(int index)
{
    size_t separator = mCurrentFile.rfind('_');
    std::string prefix = separator == std::string::npos ? mCurrentFile : mCurrentFile.substr(0, separator);
    // Example with a maximum of 5: from q_3.csv the next file is q_4.csv. From q_5.csv, q_1.csv is
    // deleted, q_2 to q_5 are renamed one number down, and q_5.csv is returned again, now absent.
    if (index < mMaxFileNumber) {
        return prefix + "_" + std::to_string(index + 1) + ".csv";
    }
    FileUtil::DeletePath(prefix + "_1.csv");
    for (int i = 1; i < mMaxFileNumber; ++i) {
        FileUtil::Rename(prefix + "_" + std::to_string(i + 1) + ".csv", prefix + "_" + std::to_string(i) + ".csv");
    }
    std::string file = mCurrentFile;
    // Clearing mCurrentFile makes the returned path differ from it, so SaveLocked writes it as a
    // new file, truncated and with the header.
    mCurrentFile.clear();
    return file;
}

uint64_t CsvPersistHandler::EstimateWriteSize()
{
    uint64_t size = 0;
    for (const auto &values : mHistoryCache->mTableCache->CopyRows()) {
        if (values.empty()) {
            // An empty row still writes its '\n'.
            size += 1;
            continue;
        }
        // Example: {"a","bc"} counts 3 bytes of text plus 2, the size of "a,bc\n".
        for (const auto &value : values) {
            size += value.size();
        }
        size += values.size();  // the commas and the newline
    }
    return size;
}

RyxResult CsvPersistHandler::WriteCsvFile(const std::string &path, bool rewrite)
{
    std::vector<std::string> columns = mHistoryCache->mTableCache->CopyColumns();
    std::vector<std::vector<std::string>> rows = mHistoryCache->mTableCache->CopyRows();
    // fresh means truncate and write the header first; otherwise the rows are appended to the file
    // that SaveLocked found matching.
    bool fresh = rewrite || path != mCurrentFile;
    struct stat st {};
    FileDescriptor file(OpenRegularFile(path, O_WRONLY | O_CREAT | (fresh ? O_TRUNC : O_APPEND), st));
    bool opened = file.Get() >= 0;
    // The length before appending, taken from OpenRegularFile's fstat, is what a failed append
    // truncates back to.
    off_t formerLength = (opened && !fresh) ? st.st_size : 0;
    bool written = opened;
    std::ostringstream line;
    if (written && fresh) {
        WriteCsvLine(columns, line);
        written = WriteAll(file.Get(), line.str());
    }
    for (size_t i = 0; i < rows.size() && written; ++i) {
        line.str("");
        WriteCsvLine(rows[i], line);
        written = WriteAll(file.Get(), line.str());
    }
    if (!written) {
        RYX_LOG_ERROR("Failed to write csv file " << path);
        // Leave no partial rows behind: a later save writes them again.
        if (opened && fresh) {
            unlink(path.c_str());
        } else if (opened) {
            (void)ftruncate(file.Get(), formerLength);
        }
        return RYX_FAIL;
    }
    RYX_LOG_INFO("Success to save history record of field: " << mField << " ident: " << mQueryIdent);
    return RYX_OK;
}

void CsvPersistHandler::WriteCsvLine(const std::vector<std::string> &values, std::ostream &out)
{
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out << ',';
        }
        out << values[i];
    }
    out << '\n';
    out.flush();
}

RyxResult CsvPersistHandler::ClearPersistHistoryRecords(const TuningCommonInfo &info)
{
    std::lock_guard<std::recursive_mutex> handlerGuard(mMutex);
    std::string fieldPath;
    RyxResult ret = ConcatAndCreateValidPath(mCsvHomePath, info.field, fieldPath);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute ConcatAndCreateValidPath(mCsvHomePath, info.field, fieldPath)");
        return ret;
    }
    auto filesLock = FilesLockOf(fieldPath + "/" + info.queryIdent);
    std::unique_lock<std::shared_mutex> guard(*filesLock);
    // Clearing takes the same exclusive file lock as saving, so a load waits until the files are
    // removed.
    return ClearLocked(info, fieldPath);
}

RyxResult CsvPersistHandler::ClearLocked(const TuningCommonInfo &info, const std::string &fieldPath)
{
    if (!FileUtil::IsPathExist(fieldPath)) {
        return RYX_OK;
    }
    std::set<std::string> names;
    int listed = FileUtil::ListFiles(fieldPath, names);
    if (listed != 0) {
        return static_cast<RyxResult>(listed);
    }
    // Only numbers 1 to the maximum are tried, and only names the listing holds. A file that
    // cannot be removed is logged, the rest are still removed, and RYX_OK is returned.
    for (int i = 1; i <= mMaxFileNumber; ++i) {
        std::string name = info.queryIdent + "_" + std::to_string(i) + ".csv";
        if (names.count(name) == 0) {
            continue;
        }
        // The name goes, never what a link names.
        std::string file = fieldPath + "/" + name;
        if (remove(file.c_str()) != 0 && errno != ENOENT) {
            int err = errno;
            RYX_LOG_ERROR("Failed to remove " << file << " with errno " << err);
            continue;
        }
        RYX_LOG_INFO("Success to clear history file of " << info.BuildKey());
    }
    // mHeader is emptied so that this handler's next write starts with a header.
    mHeader.clear();
    return RYX_OK;
}

RyxResult CsvPersistHandler::LoadHistoryRecords(const TuningCommonInfo &info, const Ref<HistoryCache> &cache,
                                                std::map<std::string, std::string> &result)
{
    std::lock_guard<std::recursive_mutex> handlerGuard(mMutex);
    // The given cache becomes this handler's, and later saves convert into it.
    if (cache.Get() != mHistoryCache.Get()) {
        mHistoryCache = cache;
    }
    mField = info.field;
    mQueryIdent = info.queryIdent;
    // The header is forgotten so that the first file read below sets it for the whole load.
    std::vector<std::string>().swap(mHeader);
    if (mHistoryCache == nullptr || mHistoryCache->mTableCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mHistoryCache");
        return RYX_ERR_NULLPTR;
    }
    std::string fieldPath;
    RyxResult ret = ConcatAndCreateValidPath(mCsvHomePath, mField, fieldPath);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute ConcatAndCreateValidPath(mCsvHomePath, mField, fieldPath)");
        return ret;
    }
    auto filesLock = FilesLockOf(fieldPath + "/" + mQueryIdent);
    // Loading takes the file lock shared: loads of the same ident run together, but never
    // alongside a save or clear.
    std::shared_lock<std::shared_mutex> guard(*filesLock);
    if (!FileUtil::IsPathExist(fieldPath)) {
        InsertExistHistory(result, false);
        return RYX_OK;
    }
    std::vector<std::string> names = GetSortedHistoryFiles(fieldPath);
    if (names.empty()) {
        InsertExistHistory(result, false);
        return RYX_OK;
    }
    // Only the newest mReadFileNumber files are read, oldest first; for example, files 1 to 5 with
    // a read number of 2 skip three and read 4 and 5.
    size_t skip = names.size() > mReadFileNumber ? names.size() - mReadFileNumber : 0;
    for (size_t i = skip; i < names.size(); ++i) {
        mCurrentFile = fieldPath + "/" + names[i];
        // One unreadable file fails the whole load with existHistory "false", though rows from
        // earlier files are already in the cache.
        if (ReadCsvFile(mCurrentFile) != 0) {
            RYX_LOG_ERROR("Load history failed when read csv file");
            InsertExistHistory(result, false);
            return RYX_FAIL;
        }
        RYX_LOG_INFO("Finished to load history records of field: " << mField << " ident: " << mQueryIdent);
    }
    InsertExistHistory(result, true);
    return RYX_OK;
}

std::vector<std::string> CsvPersistHandler::GetSortedHistoryFiles(const std::string &fieldPath)
{
    std::set<std::string> names;
    if (FileUtil::ListFiles(fieldPath, names) != 0) {
        RYX_LOG_ERROR("Failed to get file of path ");
        return {};
    }
    std::vector<std::pair<int, std::string>> own;
    for (const auto &name : names) {
        (void)GetFileIndex(name);
        int index = OwnFileIndex(name);
        if (index > 0) {
            own.emplace_back(index, name);
        }
    }
    // Sorting by number, not by name, puts q_10.csv after q_9.csv; the set alone would order
    // "q_10.csv" before "q_2.csv".
    std::sort(own.begin(), own.end());
    std::vector<std::string> sorted;
    sorted.reserve(own.size());
    for (auto &entry : own) {
        sorted.push_back(std::move(entry.second));
    }
    return sorted;
}

RyxResult CsvPersistHandler::ReadCsvFile(const std::string &path)
{
    struct stat st {};
    FileDescriptor file(OpenRegularFile(path, O_RDONLY, st));
    if (file.Get() < 0) {
        RYX_LOG_ERROR("Failed to open csv file " << path);
        return RYX_FAIL;
    }
    if (static_cast<uint64_t>(st.st_size) > MAX_CSV_FILE_SIZE) {
        // No save writes such a file; reading it would only cost memory.
        RYX_LOG_WARN("Csv file " << path << " is larger than " << MAX_CSV_FILE_SIZE << " bytes, skip read data.");
        return RYX_OK;
    }
    CsvLineReader reader(file.Get(), MAX_CSV_FILE_SIZE);
    std::string line;
    if (reader.Next(line) != CsvLineReader::Line::OK || line.empty()) {
        RYX_LOG_ERROR("Csv file header not exist, skip read data.");
        return RYX_FAIL;
    }
    // Only the first file read sets the columns. Later files' header lines are consumed by Next
    // but not compared, so their rows are matched against that first header.
    if (mHeader.empty()) {
        common::SplitStr(line, ",", mHeader);
        if (!CheckHeader()) {
            RYX_LOG_ERROR("Csv file header is incorrect, skip read data.");
            return RYX_FAIL;
        }
        mHistoryCache->mTableCache->SetColumns(mHeader);
    }
    if (ReadCsvData(reader) != 0) {
        RYX_LOG_ERROR("Failed to read csv file data.");
        return RYX_FAIL;
    }
    return RYX_OK;
}

bool CsvPersistHandler::CheckHeader()
{
    if (mHeader.size() < kMetricsBaseColumns.size()) {
        RYX_LOG_ERROR("File header column number error.");
        return false;
    }
    return std::equal(kMetricsBaseColumns.begin(), kMetricsBaseColumns.end(), mHeader.begin());
}

RyxResult CsvPersistHandler::ReadCsvData(CsvLineReader &reader)
{
    std::vector<std::string> row;
    row.reserve(mHeader.size());
    std::vector<Ref<TuningMetrics>> batch;
    batch.reserve(READ_BATCH);
    std::string line;
    // The loop ends at END or FAILED alike, and the rows gathered so far are still added.
    for (auto got = reader.Next(line); got == CsvLineReader::Line::OK || got == CsvLineReader::Line::TOO_LONG;
         got = reader.Next(line)) {
        // A damaged line (an append cut short) costs only itself.
        if (got == CsvLineReader::Line::TOO_LONG) {
            RYX_LOG_WARN("Csv line of " << mCurrentFile << " is longer than " << MAX_CSV_FILE_SIZE
                                        << " bytes, skip the line.");
            continue;
        }
        row.clear();
        common::SplitStr(line, ",", row);
        // For a line that is empty or ends with ',', one empty value is appended after the split
        // as the last column's value; the count check then accepts or skips the row.
        if (line.empty() || line.back() == ',') {
            row.emplace_back();
        }
        if (row.size() != mHeader.size()) {
            RYX_LOG_WARN("Row data item doesn't match header's column size, skip the line of " << mCurrentFile);
            continue;
        }
        Ref<TuningMetrics> metrics;
        try {
            metrics = CreateMetricsFromRow(row);
        } catch (...) {
            RYX_LOG_ERROR("Failed to create metrics using row data ");
            return RYX_FAIL;
        }
        if (metrics == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value metrics");
            return RYX_ERR_NULLPTR;
        }
        batch.push_back(metrics);
        // Rows reach the cache in batches of 1000, and the last batch, possibly empty, after the
        // loop.
        if (batch.size() == READ_BATCH) {
            (void)mHistoryCache->AddQueryHistory(batch);
            batch.clear();
        }
    }
    (void)mHistoryCache->AddQueryHistory(batch);
    return RYX_OK;
}

Ref<TuningMetrics> CsvPersistHandler::CreateMetricsFromRow(const std::vector<std::string> &row)
{
    // row[0] is the datetime, row[1] the metrics type and row[2] its ident; the rest are metric
    // values in header order.
    const std::string &metricsType = row[1];
    std::map<std::string, std::string> metrics;
    // A column belongs to the line when it starts with the line's type and
    // "-"; the key is the rest, so types and keys may hold "-" themselves.
    std::string typePrefix = metricsType + "-";
    // Example: type "cpu" takes column "cpu-avg" as key "avg" and passes over "mem-avg".
    for (size_t p = kMetricsBaseColumns.size(); p < mHeader.size(); ++p) {
        const std::string &column = mHeader[p];
        // One column without '-' makes the row yield a null record, which ReadCsvData turns into a
        // failed load.
        if (column.find('-') == std::string::npos) {
            RYX_LOG_ERROR("File header format error. column is: " << column);
            return Ref<TuningMetrics>();
        }
        if (column.compare(0, typePrefix.size(), typePrefix) == 0) {
            metrics.emplace(column.substr(typePrefix.size()), row[p]);
        }
    }
    Ref<TuningMetrics> record(new (std::nothrow) TuningMetrics());
    if (record == nullptr) {
        return record;
    }
    auto &info = record->mMetricsInfo;
    // field and queryIdent come from the handler, as set by LoadHistoryRecords, not from the file.
    info.field = mField;
    info.queryIdent = mQueryIdent;
    info.datetime = row[0];
    info.metricsType = metricsType;
    info.metricsIdent = row[2];
    info.metrics = std::move(metrics);
    return record;
}

}  // namespace ryx::tuning
