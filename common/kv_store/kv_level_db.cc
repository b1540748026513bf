/*
 * Wraps a LevelDB database behind KvStore. Create builds a KvLevelDB and keeps it only if Init
 * opens the database at the path, with sizes read from the configuration singleton. Every
 * operation dereferences mDb, so it needs a successful Init. Lists go through one WriteBatch and
 * apply all or nothing. Prefix reads and DelByPrefix share Scan, which fails on any iterator
 * error. Failures log the status kind, and also the store path for corruption or I/O errors.
 */
#include "common/kv_store/kv_level_db.h"

#include <leveldb/write_batch.h>

#include <memory>
#include <new>

#include "common/util/log_line.h"

namespace ryx::common {
namespace {

// The slice points into the string without copying, so the string must outlive it; the explicit
// size keeps embedded zero bytes.
leveldb::Slice AsSlice(const std::string &bytes)
{
    return leveldb::Slice(bytes.data(), bytes.size());
}

// Gives vectors back their earlier sizes when a scan fails part-way.
class Rollback {
public:
    // Undo truncates back to the size seen here and drops only what the scan appended. For
    // example, 3 entries plus 2 appended before a failure become 3 again.
    explicit Rollback(std::vector<std::string> *v) : mVec(v), mSize(v != nullptr ? v->size() : 0) {}
    void Undo()
    {
        if (mVec != nullptr) {
            mVec->resize(mSize);
        }
    }

private:
    std::vector<std::string> *mVec;
    size_t mSize;
};

}  // namespace

RyxResult KvStore::Create(Ref<KvStore> &store, const std::string &path)
{
    // The store is emptied first, so a failed Create never leaves an older store in the caller's
    // Ref.
    store.Release();
    Ref<KvLevelDB> kvDb(new (std::nothrow) KvLevelDB());
    if (kvDb == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "kvDb");
        return RYX_ERR_NULLPTR;
    }
    RyxResult ret = kvDb->Init(path);
    if (ret == RYX_OK) {
        store = kvDb;
    }
    return ret;
}

KvLevelDB::KvLevelDB()
{
    // Writes are not synced one by one: a machine crash can lose the latest writes, while a
    // process crash keeps them.
    mWriteOptions.sync = false;
    // A damaged block must fail the read, never come back as a short or
    // wrong answer.
    mReadOptions.verify_checksums = true;
    mScanOptions.verify_checksums = true;
    // Scans do not fill the block cache, so a long prefix walk does not evict blocks that point
    // reads use.
    mScanOptions.fill_cache = false;
}

KvLevelDB::~KvLevelDB()
{
    delete mDb;
}

RyxResult KvLevelDB::Init(const std::string &path)
{
    mConf = Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Fail to get configuration instance");
        return RYX_ERR_KV_OPEN;
    }
    InitOptions();
    mPath = path;
    leveldb::Status status = leveldb::DB::Open(mOptions, path, &mDb);
    if (!status.ok()) {
        // Keeps the destructor from deleting anything after a failed open.
        mDb = nullptr;
        RYX_LOG_ERROR("KvLevelDB init error.");
        LogFailure(status);
        return RYX_ERR_KV_OPEN;
    }
    return RYX_OK;
}

void KvLevelDB::InitOptions()
{
    mOptions.create_if_missing = true;
    // A damaged log or table fails the open: replaying around it would
    // silently drop writes that were acknowledged.
    mOptions.paranoid_checks = true;
    mOptions.write_buffer_size = static_cast<size_t>(mConf->GetInt("ryx.kv.levelDB.write_buffer_size", 0));
    mOptions.max_file_size = static_cast<size_t>(mConf->GetInt("ryx.kv.levelDB.max_file_size", 0));
}

// Only these five kinds are recognised; any other non-ok status logs nothing here.
void KvLevelDB::LogStatus(const leveldb::Status &status)
{
    if (status.IsIOError()) {
        RYX_LOG_ERROR("an io error occurred.");
    } else if (status.IsInvalidArgument()) {
        RYX_LOG_ERROR("an invalid argument error occurred.");
    } else if (status.IsNotFound()) {
        RYX_LOG_ERROR("a not found error occurred.");
    } else if (status.IsCorruption()) {
        RYX_LOG_ERROR("corruption occurred.");
    } else if (status.IsNotSupportedError()) {
        RYX_LOG_ERROR("a not supported error occurred.");
    }
}

void KvLevelDB::LogFailure(const leveldb::Status &status) const
{
    LogStatus(status);
    if (status.IsCorruption() || status.IsIOError()) {
        RYX_LOG_ERROR("KvLevelDB store " << mPath << " failed: " << status.ToString());
    }
}

RyxResult KvLevelDB::Put(const std::string &key, const std::string &value)
{
    leveldb::Status status = mDb->Put(mWriteOptions, AsSlice(key), AsSlice(value));
    if (!status.ok()) {
        RYX_LOG_ERROR("KvLevelDB put error. key: " << key << "value: " << value);
        LogFailure(status);
        return RYX_ERR_KV_OPERATION;
    }
    return RYX_OK;
}

RyxResult KvLevelDB::PutList(const std::vector<std::string> &keys, const std::vector<std::string> &values)
{
    // Both lists empty means there is nothing to write: a warning, but success.
    if (keys.empty() && values.empty()) {
        RYX_LOG_WARN("Put list to DB Failed.keyList size:" << keys.size() << "valueList size: " << values.size());
        return RYX_OK;
    }
    // Different sizes, one of them empty included: storing keys without
    // values must not be reported as done.
    if (keys.size() != values.size()) {
        RYX_LOG_ERROR("keyList size not equal to valueList size: keyList size:" << keys.size()
                                                                                << "valueList size: " << values.size());
        return RYX_ERR_KV_OPERATION;
    }
    leveldb::WriteBatch batch;
    for (size_t i = 0; i < keys.size(); i++) {
        batch.Put(AsSlice(keys[i]), AsSlice(values[i]));
    }
    leveldb::Status status = mDb->Write(mWriteOptions, &batch);
    if (!status.ok()) {
        RYX_LOG_ERROR("KvLevelDB put list error.");
        LogFailure(status);
        for (size_t i = 0; i < keys.size(); i++) {
            RYX_LOG_ERROR("index: " << i << " key: " << keys[i] << "value: " << values[i]);
        }
        return RYX_ERR_KV_OPERATION;
    }
    return RYX_OK;
}

RyxResult KvLevelDB::Get(const std::string &key, std::string &value, bool reportNotFound)
{
    std::string found;
    // The read goes into a local string, so value is untouched on failure and swapped in only on
    // success.
    leveldb::Status status = mDb->Get(mReadOptions, AsSlice(key), &found);
    if (status.ok()) {
        value.swap(found);
        return RYX_OK;
    }
    // Not found with reportNotFound false returns RYX_OK and leaves value unchanged; callers that
    // must tell the cases apart clear value first.
    if (status.IsNotFound() && !reportNotFound) {
        return RYX_OK;
    }
    RYX_LOG_ERROR("KvLevelDB get error. key: " << key);
    LogFailure(status);
    return RYX_ERR_KV_OPERATION;
}

template <typename Visit>
RyxResult KvLevelDB::Scan(const std::string &prefix, Visit &&visit)
{
    std::unique_ptr<leveldb::Iterator> it(mDb->NewIterator(mScanOptions));
    if (it == nullptr) {
        RYX_LOG_ERROR("Invalid Iterator.");
        return RYX_FAIL;
    }
    // Seek lands on the first key not below the prefix. Keys sharing the prefix are contiguous in
    // byte order, so the loop stops at the first key without it. An empty prefix walks every key.
    for (it->Seek(AsSlice(prefix)); it->Valid() && it->key().starts_with(AsSlice(prefix)); it->Next()) {
        // Slices stay valid only until Next, so each visitor copies what it keeps.
        visit(it->key(), it->value());
    }
    // A damaged block ends the iteration early: that must not pass as a
    // complete (shorter) result.
    leveldb::Status status = it->status();
    if (!status.ok()) {
        RYX_LOG_ERROR("KvLevelDB scan error. prefix: " << prefix);
        LogFailure(status);
        return RYX_ERR_KV_OPERATION;
    }
    return RYX_OK;
}

RyxResult KvLevelDB::GetByPrefix(const std::string &prefix, std::vector<std::string> &keys,
                                 std::vector<std::string> &values)
{
    Rollback keysBack(&keys);
    Rollback valuesBack(&values);
    // Both vectors grow in step, so entry i of keys belongs to entry i of values.
    RyxResult ret = Scan(prefix, [&](const leveldb::Slice &k, const leveldb::Slice &v) {
        keys.emplace_back(k.data(), k.size());
        values.emplace_back(v.data(), v.size());
    });
    if (ret != RYX_OK) {
        keysBack.Undo();
        valuesBack.Undo();
    }
    return ret;
}

RyxResult KvLevelDB::GetValuesByPrefix(const std::string &prefix, std::vector<std::string> &values)
{
    Rollback back(&values);
    RyxResult ret =
        Scan(prefix, [&](const leveldb::Slice &, const leveldb::Slice &v) { values.emplace_back(v.data(), v.size()); });
    if (ret != RYX_OK) {
        back.Undo();
    }
    return ret;
}

RyxResult KvLevelDB::GetKeysByPrefix(const std::string &prefix, std::vector<std::string> &keys)
{
    Rollback back(&keys);
    RyxResult ret =
        Scan(prefix, [&](const leveldb::Slice &k, const leveldb::Slice &) { keys.emplace_back(k.data(), k.size()); });
    if (ret != RYX_OK) {
        back.Undo();
    }
    return ret;
}

RyxResult KvLevelDB::Del(const std::string &key)
{
    leveldb::Status status = mDb->Delete(mWriteOptions, AsSlice(key));
    if (!status.ok()) {
        RYX_LOG_ERROR("KvLevelDB del error. key: " << key);
        LogFailure(status);
        return RYX_ERR_KV_OPERATION;
    }
    return RYX_OK;
}

RyxResult KvLevelDB::DelList(const std::vector<std::string> &keys)
{
    // An empty list succeeds without touching the database.
    if (keys.empty()) {
        RYX_LOG_DEBUG("try to delete an empty list.");
        return RYX_OK;
    }
    leveldb::WriteBatch batch;
    for (const auto &key : keys) {
        batch.Delete(AsSlice(key));
    }
    leveldb::Status status = mDb->Write(mWriteOptions, &batch);
    if (!status.ok()) {
        RYX_LOG_ERROR("KvLevelDB del error.");
        LogFailure(status);
        for (size_t i = 0; i < keys.size(); i++) {
            RYX_LOG_ERROR("keyList: index: " << i << " key: " << keys[i]);
        }
        return RYX_ERR_KV_OPERATION;
    }
    return RYX_OK;
}

RyxResult KvLevelDB::DelByPrefix(const std::string &prefix)
{
    leveldb::WriteBatch batch;
    // The batch copies each key, so the slice may die with the iterator. Deletes are written only
    // after a complete scan, so a failed scan deletes nothing. Keys added after the scan are not
    // removed.
    RyxResult ret = Scan(prefix, [&](const leveldb::Slice &k, const leveldb::Slice &) { batch.Delete(k); });
    if (ret != RYX_OK) {
        return ret;
    }
    leveldb::Status status = mDb->Write(mWriteOptions, &batch);
    if (!status.ok()) {
        RYX_LOG_ERROR("KvLevelDB del error.");
        LogFailure(status);
        return RYX_ERR_KV_OPERATION;
    }
    return RYX_OK;
}

}  // namespace ryx::common
