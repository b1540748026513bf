// KvStore over one LevelDB database. Opened once by Init, closed when the
// last reference goes. No lock of its own: LevelDB serialises writers and
// lets readers run concurrently. Reads verify block checksums and the open
// runs LevelDB's paranoid checks, so damage fails an operation (naming the
// store) instead of giving a short or wrong answer.
#pragma once

#include <leveldb/db.h>
#include <leveldb/options.h>

#include "common/kv_store/kv_store.h"
#include "common/util/configuration.h"

namespace ryx::common {

class KvLevelDB : public KvStore {
public:
    KvLevelDB();
    ~KvLevelDB() override;

    RyxResult Put(const std::string &key, const std::string &value) override;
    RyxResult PutList(const std::vector<std::string> &keys, const std::vector<std::string> &values) override;
    RyxResult Get(const std::string &key, std::string &value, bool reportNotFound) override;
    RyxResult GetByPrefix(const std::string &prefix, std::vector<std::string> &keys,
                          std::vector<std::string> &values) override;
    RyxResult GetValuesByPrefix(const std::string &prefix, std::vector<std::string> &values) override;
    RyxResult GetKeysByPrefix(const std::string &prefix, std::vector<std::string> &keys) override;
    RyxResult Del(const std::string &key) override;
    RyxResult DelList(const std::vector<std::string> &keys) override;
    RyxResult DelByPrefix(const std::string &prefix) override;

    // 0 or RYX_ERR_KV_OPEN.
    RyxResult Init(const std::string &path);
    void InitOptions();
    static void LogStatus(const leveldb::Status &status);

private:
    // LogStatus, then for a damaged or unreadable store a line naming it.
    void LogFailure(const leveldb::Status &status) const;
    // Visits every key starting with prefix; 0, 1 without an iterator, or
    // RYX_ERR_KV_OPERATION when the iterator ends on an error.
    template <typename Visit>
    RyxResult Scan(const std::string &prefix, Visit &&visit);

    leveldb::DB *mDb = nullptr;
    leveldb::Options mOptions;
    Ref<Configuration> mConf;
    leveldb::WriteOptions mWriteOptions;
    leveldb::ReadOptions mReadOptions;
    leveldb::ReadOptions mScanOptions;
    std::string mPath;
};

}  // namespace ryx::common
