// Tuning history as CSV files: below the history root one directory per
// field, and per query identification the files "<queryIdent>_<n>.csv",
// n from 1 to "ryx.tuning.history.file.max.number", the highest the newest.
// Each file starts with the header line (the table's columns joined by ",")
// and holds one line per record. A file grows to 128 MiB, then the next
// index starts; past the maximum the oldest file goes.
//
// Only regular files are opened, never through a link, and clearing removes
// names, not what a link names. A load warns about and skips a line of the
// wrong width and a file over 128 MiB. A save whose newest file has a
// damaged header, or is no regular file, leaves it (its rows may still load)
// and starts the next file.
//
// Handlers of two applications running the same query share the files: a
// process-wide read-write lock per identification's files orders them. A
// save and a clear hold it exclusively, a load shared. A save takes the
// current file and header from the files present under that lock. One
// handler's operations run one at a time (mMutex, taken first).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tuning/meta/history/csv_file.h"
#include "tuning/meta/history/persist_handler.h"

namespace ryx::tuning {

class CsvPersistHandler : public PersistHandler {
public:
    ~CsvPersistHandler() override = default;

    // Reads the file numbers and resolves the history root, which must exist.
    RyxResult Initialize() override;
    // Writes the run metrics of info's key; on a failure the rows it added
    // to the table are dropped again and a written file is put back.
    RyxResult SaveHistoryRecords(const TuningCommonInfo &info) override;
    // Removes the identification's files with index 1 to the maximum.
    RyxResult ClearPersistHistoryRecords(const TuningCommonInfo &info) override;
    // Reads the newest "ryx.tuning.history.file.read.number" files.
    RyxResult LoadHistoryRecords(const TuningCommonInfo &info, const Ref<HistoryCache> &cache,
                                 std::map<std::string, std::string> &result) override;

    // The number after the last "_" of the name's last path component (up to
    // its first "."), -1 when there is none.
    static int GetFileIndex(const std::string &name);

private:
    RyxResult ConcatAndCreateValidPath(const std::string &basePath, const std::string &subPath, std::string &fullPath);
    RyxResult SaveLocked(const TuningCommonInfo &info, const std::string &fieldDirPath);
    RyxResult ClearLocked(const TuningCommonInfo &info, const std::string &fieldPath);
    // The index of a name of exactly this identification's form, else -1.
    int OwnFileIndex(const std::string &name) const;
    RyxResult TakeFilesOf(const std::string &fieldDirPath);
    std::string GetFileToWrite(const std::string &fieldDirPath);
    std::string GetNextFileName(int index);
    uint64_t EstimateWriteSize();
    RyxResult WriteCsvFile(const std::string &path, bool rewrite);
    static void WriteCsvLine(const std::vector<std::string> &values, std::ostream &out);

    std::vector<std::string> GetSortedHistoryFiles(const std::string &fieldPath);
    RyxResult ReadCsvFile(const std::string &path);
    bool CheckHeader();
    RyxResult ReadCsvData(CsvLineReader &reader);
    Ref<TuningMetrics> CreateMetricsFromRow(const std::vector<std::string> &row);

    std::string mCsvHomePath;
    std::string mField;
    std::string mQueryIdent;
    std::string mCurrentFile;
    std::vector<std::string> mHeader;
    // The newest file of the last save's listing has no usable header or is
    // no regular file: the save starts the next file and leaves it in place.
    bool mCurrentDamaged = false;
    Ref<HistoryCache> mHistoryCache;
    uint8_t mMaxFileNumber = 0;
    uint8_t mReadFileNumber = 0;
    std::recursive_mutex mMutex;
};

}  // namespace ryx::tuning
