// The namespace table: records found by the Murmur hash of the name and then
// the stored name, a list in creation order, one read-write lock.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include <map>
#include <new>
#include <vector>

#include "memfabric/common/mf_log.h"
#include "memfabric/utils/algs/mf_hash_table.h"
#include "memfabric/utils/algs/mf_murmur.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"

namespace {

struct IdLess {
    bool operator()(const BmInnerId &a, const BmInnerId &b) const { return BmInnerIdCompare(&a, &b) < 0; }
};

struct NsRecord;

// The hash-table node of a record, first member so a found node leads back.
struct NsHtNode {
    HtNode node;
    NsRecord *owner;
};

struct NsRecord {
    NsHtNode htNode;           // key: the name's hash
    NsRecord *next = nullptr;  // towards older records
    NsRecord *prev = nullptr;  // towards newer records
    uint32_t nameLen = 0;
    uint32_t hash = 0;
    std::map<BmInnerId, uint64_t, IdLess> index;
    uint32_t count = 0;
    char name[BM_NS_NAME_LEN] = {};
    uint8_t token[BM_TOKEN_LEN] = {};
    uint16_t swapNsId = 0;
};

struct NsTable {
    uint64_t count = 0;
    HashTable *hash = nullptr;
    NsRecord *newest = nullptr;
    NsRecord *oldest = nullptr;
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
};

NsTable gNs;

void LockCall(int rc, const char *what)
{
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s failed; rc=%d", what, rc);
    }
}

class WriteLock {
public:
    WriteLock() { LockCall(pthread_rwlock_wrlock(&gNs.lock), "pthread_rwlock_wrlock"); }
    ~WriteLock() { LockCall(pthread_rwlock_unlock(&gNs.lock), "pthread_rwlock_unlock"); }
};

class ReadLock {
public:
    ReadLock() { LockCall(pthread_rwlock_rdlock(&gNs.lock), "pthread_rwlock_rdlock"); }
    ~ReadLock() { LockCall(pthread_rwlock_unlock(&gNs.lock), "pthread_rwlock_unlock"); }
};

uint32_t NameHash(const char *name)
{
    return MurmurHash32(name, static_cast<int>(strlen(name) + 1));
}

// MetaHashSearch by name: the record whose hash matches and whose stored
// name is the same. 0, -79996 before NsMetaInit, -79994 not found.
int FindLocked(const char *name, NsRecord **out)
{
    *out = nullptr;
    if (gNs.hash == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bm meta hash table is not init!");
        return BM_ERR_OBJ;
    }
    if (name == nullptr || strnlen(name, BM_NS_NAME_LEN) >= BM_NS_NAME_LEN) {
        return BM_ERR_NS_NOT_FOUND;
    }
    HtNode *node = nullptr;
    if (HT_Search(gNs.hash, 0, NameHash(name), &node) != HT_OK || node == nullptr) {
        return BM_ERR_NS_NOT_FOUND;
    }
    NsRecord *record = reinterpret_cast<NsHtNode *>(node)->owner;
    if (strncmp(record->name, name, BM_NS_NAME_LEN) != 0) {
        return BM_ERR_NS_NOT_FOUND;
    }
    *out = record;
    return BM_OK;
}

void UnlinkLocked(NsRecord *record)
{
    if (record->prev != nullptr) {
        record->prev->next = record->next;
    } else {
        gNs.newest = record->next;
    }
    if (record->next != nullptr) {
        record->next->prev = record->prev;
    } else {
        gNs.oldest = record->prev;
    }
    record->next = record->prev = nullptr;
}

int CreateLocked(const char *name, const uint8_t *token)
{
    uint32_t hash = NameHash(name);
    HtNode *found = nullptr;
    if (HT_Search(gNs.hash, 0, hash, &found) == HT_OK) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "create ns fail, meta ns(%s) already exist.", name);
        return BM_ERR_NS_EXIST;
    }
    auto *record = new (std::nothrow) NsRecord;
    if (record == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "namespace malloc ns failed.");
        return BM_ERR_NO_BUFFER;
    }
    record->nameLen = static_cast<uint32_t>(strlen(name) + 1);
    record->hash = hash;
    memcpy(record->name, name, record->nameLen);
    if (BmObjGetMultiUserSecSwitch() == 0) {
        memcpy(record->token, BM_DEFAULT_TOKEN, BM_TOKEN_LEN);
    } else if (token == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm create ns set token fail: MuiltUserSwitch is open, but Token ==  NULL.");
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm init meta ns set token fail(%d).", BM_ERR_PARAM);
        delete record;
        return BM_ERR_PARAM;
    } else {
        memcpy(record->token, token, BM_TOKEN_LEN);
    }
    int ret = BmCreateTierswapNameSpace(name, &record->swapNsId);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm create tierswap ns failed, ret(%d).", ret);
        delete record;
        return ret;
    }
    record->htNode.node.key = hash;
    record->htNode.node.id = 0;
    record->htNode.owner = record;
    if (HT_Insert(gNs.hash, &record->htNode.node) != HT_OK) {
        (void)BmRemoveTierswapNameSpace(name);
        delete record;
        return BM_ERR_NS_EXIST;
    }
    record->next = gNs.newest;
    if (gNs.newest != nullptr) {
        gNs.newest->prev = record;
    } else {
        gNs.oldest = record;
    }
    gNs.newest = record;
    gNs.count++;
    return BM_OK;
}

int BmMetaNsCreate(const char *name, const uint8_t *token)
{
    WriteLock hold;
    if (gNs.hash == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bm meta hash table is not init!");
        return BM_ERR_OBJ;
    }
    return CreateLocked(name, token);
}

}  // namespace

extern "C" int NsMetaInit(void)
{
    {
        WriteLock hold;
        if (gNs.hash != nullptr) {
            return BM_OK;
        }
        int ret = HT_New(1024, 10, &gNs.hash, 0);
        if (ret != HT_OK) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm init hash failed (%d).", ret);
            return ret;
        }
    }
    int ret = BmObj_CreateNS(BM_DEFAULT_NS);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm create ns Msg process failed %d", ret);
        WriteLock hold;
        HT_Destroy(&gNs.hash);
        return ret;
    }
    return BM_OK;
}

extern "C" int BmObj_CreateNS(const char *name)
{
    if (name == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj invalid param.");
        return BM_ERR_PARAM;
    }
    size_t len = strnlen(name, BM_NS_NAME_LEN);
    if (len >= BM_NS_NAME_LEN) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj namespace length(%d) over limit.", static_cast<int>(strlen(name)));
        return BM_ERR_PARAM;
    }
    // The default token, so "default" is made with isolation on as well.
    int ret = BmMetaNsCreate(name, reinterpret_cast<const uint8_t *>(BM_DEFAULT_TOKEN));
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj create namespace failed, ret(%d).", ret);
    }
    return ret;
}

extern "C" int BmObj_CreateNSSec(const char *name, const uint8_t *token)
{
    if (name == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj invalid param.");
        return BM_ERR_PARAM;
    }
    size_t len = strnlen(name, BM_NS_NAME_LEN);
    if (len >= BM_NS_NAME_LEN) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj namespace(%s) length(%d) over limit.", name, static_cast<int>(strlen(name)));
        return BM_ERR_PARAM;
    }
    return BmMetaNsCreate(name, token);
}

extern "C" int BmMetaNsDestory(const char *name)
{
    if (name == nullptr) {
        return BM_ERR_PARAM;
    }
    if (strcmp(name, BM_DEFAULT_NS) == 0) {
        return BM_OK;
    }
    std::vector<BmInnerId> dropped;
    int ret = BM_OK;
    {
        WriteLock hold;
        NsRecord *record = nullptr;
        ret = FindLocked(name, &record);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace delete item step search hash fail(%d).", ret);
        } else {
            try {
                for (const auto &entry : record->index) {
                    dropped.push_back(entry.first);
                }
            } catch (const std::bad_alloc &) {
                dropped.clear();
            }
            record->index.clear();
            record->count = 0;
            (void)BmRemoveTierswapNameSpace(record->name);
            UnlinkLocked(record);
            if (gNs.count > 0) {
                gNs.count--;
            }
            if (HT_Delete(gNs.hash, 0, record->hash) != HT_OK) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace destory hash fail(%d).", BM_ERR_FAIL);
                ret = BM_ERR_FAIL;
            }
            delete record;
        }
    }
    for (const BmInnerId &id : dropped) {
        BmLiveIdRemove(&id);
    }
    if (ret != 0) {
        uint32_t len = static_cast<uint32_t>(strnlen(name, BM_NS_NAME_LEN) + 1);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm destory ns fail(%d), ns(%s), len(%d), nsKey(%u).", ret, name,
                     static_cast<int>(len), NameHash(name));
    }
    return ret;
}

extern "C" int BmObj_QueryNsCache(void *buffer, uint64_t length)
{
    if (buffer == nullptr || length < sizeof(uint64_t)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm query ns cache failed, buff len(%llu) is too small.",
                     static_cast<unsigned long long>(length));
        return BM_ERR_PARAM;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    uint64_t room = (length - sizeof(uint64_t)) / BM_NS_NAME_LEN;
    uint64_t written = 0;
    ReadLock hold;
    for (NsRecord *record = gNs.oldest; record != nullptr && written < room; record = record->prev) {
        uint8_t *field = out + sizeof(uint64_t) + written * BM_NS_NAME_LEN;
        memset(field, 0, BM_NS_NAME_LEN);
        memcpy(field, record->name, strnlen(record->name, BM_NS_NAME_LEN - 1));
        written++;
    }
    memcpy(out, &written, sizeof(written));
    return BM_OK;
}

extern "C" int BmMetaNsTraverseItem(const char *name, uint8_t **list, uint32_t *count)
{
    if (list == nullptr || count == nullptr) {
        return BM_ERR_PARAM;
    }
    WriteLock hold;
    NsRecord *record = nullptr;
    int ret = FindLocked(name, &record);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace traverse item step search hash fail(%d).", ret);
        return ret;
    }
    if (record->index.size() != record->count) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Traverse size(%d) differ nsSize(%d).", static_cast<int>(record->index.size()),
                     static_cast<int>(record->count));
        return BM_ERR_OBJ;
    }
    uint32_t n = record->count;
    auto *made = static_cast<uint8_t *>(malloc(static_cast<size_t>(n) * (BM_INNER_ID_SIZE + sizeof(uint64_t)) + 1));
    if (made == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace traverse malloc obj memory fail.");
        return BM_ERR_NO_BUFFER;
    }
    uint32_t i = 0;
    for (const auto &entry : record->index) {
        memcpy(made + static_cast<size_t>(i) * BM_INNER_ID_SIZE, &entry.first, BM_INNER_ID_SIZE);
        memcpy(made + static_cast<size_t>(n) * BM_INNER_ID_SIZE + static_cast<size_t>(i) * sizeof(uint64_t),
               &entry.second, sizeof(uint64_t));
        i++;
    }
    *list = made;
    *count = n;
    return BM_OK;
}

extern "C" int BmMetaNsInsertItem(const char *name, const BmInnerId *innerId, uint64_t length)
{
    if (innerId == nullptr) {
        return BM_ERR_FAIL;
    }
    {
        WriteLock hold;
        NsRecord *record = nullptr;
        int ret = FindLocked(name, &record);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace create item step search hash fail(%d), ns(%s).", ret,
                         name != nullptr ? name : "");
            return gNs.hash == nullptr ? BM_ERR_FAIL : ret;
        }
        if (record->index.count(*innerId) != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Uuid meta find already exist, bmId(%u-%u).", BmInnerIdNodeId(innerId),
                         innerId->serial);
            return BM_ERR_FAIL;
        }
        try {
            record->index.emplace(*innerId, length);
        } catch (const std::bad_alloc &) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "namespace malloc item fail(%d), bmId(%u-%u).", BM_ERR_NO_BUFFER,
                         BmInnerIdNodeId(innerId), innerId->serial);
            return BM_ERR_FAIL;
        }
        record->count++;
    }
    if (BmLiveIdAdd(innerId) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Uuid meta insert failed, bmId(%u-%u).", BmInnerIdNodeId(innerId), innerId->serial);
        (void)BmMetaNsDeleteItem(name, innerId);
        return BM_ERR_FAIL;
    }
    return BM_OK;
}

extern "C" int BmMetaNsUpdateItem(const char *name, const BmInnerId *innerId, uint64_t length)
{
    if (innerId == nullptr) {
        return BM_ERR_FAIL;
    }
    WriteLock hold;
    NsRecord *record = nullptr;
    int ret = FindLocked(name, &record);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace traverse item step search hash fail(%d).", ret);
        return ret;
    }
    auto it = record->index.find(*innerId);
    if (it == record->index.end()) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bmId(%u-%u) meta can not find in ns(%s).", BmInnerIdNodeId(innerId),
                     innerId->serial, name);
        return BM_ERR_FAIL;
    }
    it->second = length;
    return BM_OK;
}

extern "C" int BmMetaNsDeleteItem(const char *name, const BmInnerId *innerId)
{
    if (innerId == nullptr) {
        return BM_ERR_FAIL;
    }
    {
        WriteLock hold;
        NsRecord *record = nullptr;
        int ret = FindLocked(name, &record);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "meta ns(%s) delete item step search hash fail(%d).",
                         name != nullptr ? name : "", ret);
            return ret;
        }
        auto it = record->index.find(*innerId);
        // The index orders by node and serial only: the whole id must match.
        if (it == record->index.end() || memcmp(&it->first, innerId, sizeof(BmInnerId)) != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Uuid node can not find, bmId(%u-%u).", BmInnerIdNodeId(innerId),
                         innerId->serial);
            return BM_ERR_FAIL;
        }
        record->index.erase(it);
        if (record->count > 0) {
            record->count--;
        }
    }
    BmLiveIdRemove(innerId);
    return BM_OK;
}

extern "C" int BmDeleteInNs(const BmInnerId *innerId, const char *name, uint32_t nameLen)
{
    if (name == nullptr || nameLen == 0) {
        return BM_OK;
    }
    int ret = BmMetaNsDeleteItem(name, innerId);
    if (ret != 0 && innerId != nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Delete bmId(%u-%u) in ns(%s) failed(%d).", BmInnerIdNodeId(innerId),
                     innerId->serial, name, ret);
    }
    return ret;
}

extern "C" int BmMetaNsObjectCount(const char *name, uint32_t *count)
{
    if (count == nullptr) {
        return BM_ERR_PARAM;
    }
    ReadLock hold;
    NsRecord *record = nullptr;
    int ret = FindLocked(name, &record);
    if (ret == 0) {
        *count = record->count;
    }
    return ret;
}

extern "C" int BmGetTierswapNsIdByNsName(const void *nsDesc, uint16_t *swapNsId)
{
    if (nsDesc == nullptr || swapNsId == nullptr) {
        return BM_ERR_FAIL;
    }
    char name[BM_NS_NAME_LEN + 1] = {};
    memcpy(name, nsDesc, strnlen(static_cast<const char *>(nsDesc), BM_NS_NAME_LEN));
    ReadLock hold;
    for (NsRecord *record = gNs.oldest; record != nullptr; record = record->prev) {
        if (strcmp(record->name, name) == 0) {
            *swapNsId = record->swapNsId;
            return BM_OK;
        }
    }
    MF_LOG_LIMIT(MF_LOG_ERROR, "Bm Query tierswap ns failed, ns(%s).", name);
    return BM_ERR_FAIL;
}

extern "C" int BmObjMultiUserSecCheck(const char *name, const uint8_t *token)
{
    ReadLock hold;
    NsRecord *record = nullptr;
    int ret = FindLocked(name, &record);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Meta namespace traverse item step search hash fail(%d), inputNs(%s).", ret,
                     name != nullptr ? name : "");
        return ret;
    }
    if (token == nullptr || CRYPTO_memcmp(token, record->token, BM_TOKEN_LEN) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Multiuser security check fail, namespace(%s) don't match with token.", name);
        return BM_ERR_SEC;
    }
    return BM_OK;
}

extern "C" int BmMetaNsGetTokenDigest(const char *name, uint8_t *digest)
{
    if (digest == nullptr) {
        return BM_ERR_PARAM;
    }
    uint8_t token[BM_TOKEN_LEN];
    {
        ReadLock hold;
        NsRecord *record = nullptr;
        int ret = FindLocked(name, &record);
        if (ret != 0) {
            return ret;
        }
        memcpy(token, record->token, sizeof(token));
    }
    int ret = BmObjTokenDigest(token, digest);
    OPENSSL_cleanse(token, sizeof(token));
    return ret;
}
