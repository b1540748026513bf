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

// Orders each namespace's index with BmInnerIdCompare, so std::map treats two ids as one key
// whenever that compare returns 0; the duplicate check on insert and the finds on update and
// delete rely on it.
struct IdLess {
    bool operator()(const BmInnerId &a, const BmInnerId &b) const { return BmInnerIdCompare(&a, &b) < 0; }
};

struct NsRecord;

// The hash-table node of a record, first member so a found node leads back.
struct NsHtNode {
    HtNode node;
    // Points back to the record that holds this node; it is set in CreateLocked before HT_Insert
    // and read after every HT_Search to reach the record.
    NsRecord *owner;
};

// An object's length and the instance of its namespace it was made in.
struct NsEntry {
    uint64_t length;
    uint64_t instance;
};

// One namespace, owned by the table once HT_Insert succeeds; BmMetaNsDestoryInstance or NsMetaExit
// unlinks it from the list and the hash table, then frees it with delete.
struct NsRecord {
    NsHtNode htNode;           // key: the name's hash
    NsRecord *next = nullptr;  // towards older records
    NsRecord *prev = nullptr;  // towards newer records
    // Name length including the terminating NUL, as copied in CreateLocked.
    uint32_t nameLen = 0;
    // The NameHash value is kept so the record can be taken out of the hash table without hashing
    // the name again.
    uint32_t hash = 0;
    // Maps an object id to its length and the life it was made in; its size must equal count,
    // which ListLocked checks before every listing.
    std::map<BmInnerId, NsEntry, IdLess> index;
    // Kept in step with index by insert and delete; decrements never go below 0.
    uint32_t count = 0;
    // One life of the name: a creation, or a creation while the last life's
    // destroy runs, starts a new one; a destroy frees only its own life's
    // objects and older ones, and removes the record only while it is the
    // life it was started for.
    uint64_t instance = 0;
    uint64_t ending = 0;  // the instance whose destroy has begun, else 0
    bool closed = false;  // the destroy's last step: no object comes in
    char name[BM_NS_NAME_LEN] = {};
    // BM_DEFAULT_TOKEN when the multi-user switch was off at creation, otherwise the caller's
    // token; compared with CRYPTO_memcmp, whose time does not depend on where the bytes differ.
    uint8_t token[BM_TOKEN_LEN] = {};
    // Meaningful only while hasSwapNs is nonzero.
    uint16_t swapNsId = 0;
    uint8_t hasSwapNs = 0;  // the swap side made swapNsId
};

// The node's single table; its hash pointer is null before NsMetaInit and after NsMetaExit, and
// FindLocked reports that as BM_ERR_OBJ.
struct NsTable {
    uint64_t count = 0;
    HashTable *hash = nullptr;
    // Head of the creation-order list: prev leads to newer records and next to older ones, so
    // walking from oldest along prev goes from oldest to newest.
    NsRecord *newest = nullptr;
    NsRecord *oldest = nullptr;
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
};

NsTable gNs;
// Each creation and revival takes the next value, so lives are unique and grow over time and 0 is
// never a life; that lets 0 mean "none" in ending and "any life" in BmMetaNsInsertItemOf.
uint64_t gLastInstance = 0;  // under the write lock

void LockCall(int rc, const char *what)
{
    // A failed lock call is only logged, and the caller's code runs on either way.
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s failed; rc=%d", what, rc);
    }
}

// Holds the table's write lock for the enclosing block; a pthread rwlock is not recursive, so code
// holding it must not call anything that takes the lock again.
class WriteLock {
public:
    WriteLock() { LockCall(pthread_rwlock_wrlock(&gNs.lock), "pthread_rwlock_wrlock"); }
    ~WriteLock() { LockCall(pthread_rwlock_unlock(&gNs.lock), "pthread_rwlock_unlock"); }
};

// For lookups that change nothing; several readers may hold it at once.
class ReadLock {
public:
    ReadLock() { LockCall(pthread_rwlock_rdlock(&gNs.lock), "pthread_rwlock_rdlock"); }
    ~ReadLock() { LockCall(pthread_rwlock_unlock(&gNs.lock), "pthread_rwlock_unlock"); }
};

uint32_t NameHash(const char *name)
{
    // The terminating NUL is hashed too, so the hash covers the same strlen+1 bytes that
    // CreateLocked stores.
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
    // A name that fills all BM_NS_NAME_LEN bytes without a NUL could never have been stored, so it
    // is reported as not found and never hashed.
    if (name == nullptr || strnlen(name, BM_NS_NAME_LEN) >= BM_NS_NAME_LEN) {
        return BM_ERR_NS_NOT_FOUND;
    }
    HtNode *node = nullptr;
    // Id 0 matches the id that CreateLocked gives every record's node; the key is the name hash.
    if (HT_Search(gNs.hash, 0, NameHash(name), &node) != HT_OK || node == nullptr) {
        return BM_ERR_NS_NOT_FOUND;
    }
    // Valid because HtNode is the first member of NsHtNode, so the found pointer is also the
    // NsHtNode's address.
    NsRecord *record = reinterpret_cast<NsHtNode *>(node)->owner;
    // When two names share a hash, the stored name decides, so another name's record is never
    // returned.
    if (strncmp(record->name, name, BM_NS_NAME_LEN) != 0) {
        return BM_ERR_NS_NOT_FOUND;
    }
    *out = record;
    return BM_OK;
}

// Takes the record out of the creation-order list and fixes newest or oldest when it sat at an
// end; the hash-table entry and the count are left to the caller.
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

// A creation of a name whose destroy has begun, with the same token: the
// name gets a new life, and the running destroy keeps to the old one's
// objects and leaves the record.
bool ReviveLocked(NsRecord *record, const char *name, const uint8_t *token)
{
    // Revives only a record whose destroy has begun for its present life and which has not been
    // revived since, under exactly the same name; a record reached through a colliding hash with
    // another name fails here.
    if (record->ending == 0 || record->ending != record->instance || strncmp(record->name, name, BM_NS_NAME_LEN) != 0) {
        return false;
    }
    // With the switch on, the caller must give the record's token; with it off, any token, even
    // null, revives.
    if (BmObjGetMultiUserSecSwitch() != 0 &&
        (token == nullptr || CRYPTO_memcmp(token, record->token, BM_TOKEN_LEN) != 0)) {
        return false;
    }
    // Objects put in from now on carry this new number, so the running destroy, bound to the old
    // number, neither lists them nor removes the record.
    record->instance = ++gLastInstance;
    record->ending = 0;
    // Lets BmMetaNsInsertItemOf accept objects again even if the old destroy had already reached
    // its close step.
    record->closed = false;
    MF_LOG_LIMIT(MF_LOG_INFO, "meta ns(%s) made again while its destroy runs.", name);
    return true;
}

// The caller holds the write lock and has checked that the table exists and that name is
// terminated within BM_NS_NAME_LEN.
int CreateLocked(const char *name, const uint8_t *token)
{
    uint32_t hash = NameHash(name);
    HtNode *found = nullptr;
    // Any record under the same hash blocks a new one: that record is either revived or creation
    // fails with BM_ERR_NS_EXIST, also when the names differ.
    if (HT_Search(gNs.hash, 0, hash, &found) == HT_OK) {
        if (ReviveLocked(reinterpret_cast<NsHtNode *>(found)->owner, name, token)) {
            return BM_OK;
        }
        MF_LOG_LIMIT(MF_LOG_ERROR, "create ns fail, meta ns(%s) already exist.", name);
        return BM_ERR_NS_EXIST;
    }
    // nothrow new turns an allocation failure into BM_ERR_NO_BUFFER instead of an exception
    // passing through the extern "C" callers.
    auto *record = new (std::nothrow) NsRecord;
    if (record == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "namespace malloc ns failed.");
        return BM_ERR_NO_BUFFER;
    }
    record->nameLen = static_cast<uint32_t>(strlen(name) + 1);
    record->hash = hash;
    memcpy(record->name, name, record->nameLen);
    // With the switch off, every namespace gets the same default token; with it on, a null token
    // is refused before any swap namespace is made.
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
    // Made before the record enters the table, and a nonzero return frees the record; success can
    // still leave hasSwapNs 0, and BmGetTierswapNsIdByNsName retries then.
    int ret = BmCreateTierswapNameSpaceMade(name, &record->swapNsId, &record->hasSwapNs);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm create tierswap ns failed, ret(%d).", ret);
        delete record;
        return ret;
    }
    record->htNode.node.key = hash;
    record->htNode.node.id = 0;
    record->htNode.owner = record;
    if (HT_Insert(gNs.hash, &record->htNode.node) != HT_OK) {
        // The swap namespace is undone only when hasSwapNs says this call made it.
        if (record->hasSwapNs != 0) {
            (void)BmRemoveTierswapNameSpace(name);
        }
        delete record;
        return BM_ERR_NS_EXIST;
    }
    // The life number is taken only after the insert succeeds, so a failed creation uses none.
    record->instance = ++gLastInstance;
    // The new record becomes the newest; on an empty list it is also the oldest.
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

// The listing of BmMetaNsTraverseItem, of the objects made in instance upTo
// or before it.
int ListLocked(const NsRecord &record, uint64_t upTo, uint8_t **list, uint32_t *count)
{
    // If count and index.size() differ, the listing is refused instead of being returned with a
    // wrong count.
    if (record.index.size() != record.count) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Traverse size(%d) differ nsSize(%d).", static_cast<int>(record.index.size()),
                     static_cast<int>(record.count));
        return BM_ERR_OBJ;
    }
    // A first pass counts the objects of life upTo or older so the buffer can be sized exactly;
    // UINT64_MAX counts them all.
    uint32_t n = 0;
    for (const auto &entry : record.index) {
        n += entry.second.instance <= upTo ? 1 : 0;
    }
    // The buffer holds n ids of BM_INNER_ID_SIZE bytes, then n u64 lengths. The extra byte keeps
    // the size nonzero when n is 0, because malloc(0) may return null, which would read as a
    // failed allocation.
    auto *made = static_cast<uint8_t *>(malloc(static_cast<size_t>(n) * (BM_INNER_ID_SIZE + sizeof(uint64_t)) + 1));
    if (made == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace traverse malloc obj memory fail.");
        return BM_ERR_NO_BUFFER;
    }
    uint32_t i = 0;
    for (const auto &entry : record.index) {
        if (entry.second.instance > upTo) {
            continue;
        }
        memcpy(made + static_cast<size_t>(i) * BM_INNER_ID_SIZE, &entry.first, BM_INNER_ID_SIZE);
        // Example with n = 3: the second listed object (i = 1) has its id at byte BM_INNER_ID_SIZE
        // and its length at 3 * BM_INNER_ID_SIZE + 8, so ids and lengths share one order.
        memcpy(made + static_cast<size_t>(n) * BM_INNER_ID_SIZE + static_cast<size_t>(i) * sizeof(uint64_t),
               &entry.second.length, sizeof(uint64_t));
        i++;
    }
    *list = made;
    *count = n;
    return BM_OK;
}

// FindLocked for a listing; a failed lookup is logged.
int FindToListLocked(const char *name, NsRecord **out)
{
    int ret = FindLocked(name, out);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace traverse item step search hash fail(%d).", ret);
    }
    return ret;
}

// The namespace check with the lock held: the lookup's code, or -2.
int SecCheckLocked(const char *name, const uint8_t *token, NsRecord **out)
{
    NsRecord *record = nullptr;
    int ret = FindLocked(name, &record);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Meta namespace traverse item step search hash fail(%d), inputNs(%s).", ret,
                     name != nullptr ? name : "");
        return ret;
    }
    // The token is checked whatever the multi-user switch is set to; a null token always fails.
    if (token == nullptr || CRYPTO_memcmp(token, record->token, BM_TOKEN_LEN) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Multiuser security check fail, namespace(%s) don't match with token.", name);
        return BM_ERR_SEC;
    }
    *out = record;
    return BM_OK;
}

int BmMetaNsCreate(const char *name, const uint8_t *token)
{
    WriteLock hold;
    // CreateLocked uses the table without checking it, so the check is made here under the same
    // write lock.
    if (gNs.hash == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bm meta hash table is not init!");
        return BM_ERR_OBJ;
    }
    return CreateLocked(name, token);
}

}  // namespace

// Takes the read lock so a NsMetaInit or NsMetaExit running at the same time is never seen half
// done.
extern "C" int BmMetaNsReady(void)
{
    ReadLock hold;
    return gNs.hash != nullptr ? 1 : 0;
}

extern "C" int NsMetaInit(void)
{
    {
        WriteLock hold;
        // A repeated call while the table exists does nothing and returns BM_OK.
        if (gNs.hash != nullptr) {
            return BM_OK;
        }
        int ret = HT_New(1024, 10, &gNs.hash, 0);
        if (ret != HT_OK) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm init hash failed (%d).", ret);
            return ret;
        }
    }
    // Runs after the write lock is released, because BmObj_CreateNS takes that lock itself through
    // BmMetaNsCreate.
    int ret = BmObj_CreateNS(BM_DEFAULT_NS);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm create ns Msg process failed %d", ret);
        // Without "default" the table is torn down again, so BmMetaNsReady stays 0 and a later
        // NsMetaInit starts over.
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
    // A name must leave room for its NUL within BM_NS_NAME_LEN; a longer one is refused before the
    // lock is taken.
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
    // With the switch on, CreateLocked refuses a null token with BM_ERR_PARAM; with it off, the
    // default token is stored instead.
    return BmMetaNsCreate(name, token);
}

extern "C" int BmMetaNsDestoryInstance(const char *name, uint64_t instance)
{
    if (name == nullptr) {
        return BM_ERR_PARAM;
    }
    // "default" is never removed, so lookups of it keep working after any destroy.
    if (strcmp(name, BM_DEFAULT_NS) == 0) {
        return BM_OK;
    }
    // Ids are collected under the lock and taken out of the live ids only after the lock is
    // released.
    std::vector<BmInnerId> dropped;
    int ret = BM_OK;
    {
        WriteLock hold;
        NsRecord *record = nullptr;
        ret = FindLocked(name, &record);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace delete item step search hash fail(%d).", ret);
        } else if (record->instance != instance) {
            return BM_OK;  // the name lives on in a later life
        } else {
            // If collecting throws, the list is emptied and the record is still removed, so this
            // call then takes no id out of the live ids.
            try {
                for (const auto &entry : record->index) {
                    dropped.push_back(entry.first);
                }
            } catch (const std::bad_alloc &) {
                dropped.clear();
            }
            record->index.clear();
            record->count = 0;
            if (record->hasSwapNs != 0) {
                (void)BmRemoveTierswapNameSpace(record->name);
            }
            UnlinkLocked(record);
            if (gNs.count > 0) {
                gNs.count--;
            }
            // A failed hash delete is reported, but the record is freed anyway because it is
            // already off the list.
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
    // With 64-byte name fields, a length of 210 gives (210 - 8) / 64 = 3 fields; namespaces beyond
    // the room are left out.
    uint64_t room = (length - sizeof(uint64_t)) / BM_NS_NAME_LEN;
    uint64_t written = 0;
    ReadLock hold;
    for (NsRecord *record = gNs.oldest; record != nullptr && written < room; record = record->prev) {
        uint8_t *field = out + sizeof(uint64_t) + written * BM_NS_NAME_LEN;
        memset(field, 0, BM_NS_NAME_LEN);
        // At most BM_NS_NAME_LEN - 1 bytes are copied into the zeroed field, so every field ends
        // in a NUL.
        memcpy(field, record->name, strnlen(record->name, BM_NS_NAME_LEN - 1));
        written++;
    }
    // The count is written last, into the first 8 bytes, even when it is 0.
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
    int ret = FindToListLocked(name, &record);
    // UINT64_MAX lists every object of every life; the caller frees the buffer.
    return ret != 0 ? ret : ListLocked(*record, UINT64_MAX, list, count);
}

extern "C" int BmMetaNsBeginDestroy(const char *name, int check, const uint8_t *token, uint64_t *instance,
                                    uint8_t **list, uint32_t *count)
{
    if (instance == nullptr || list == nullptr || count == nullptr) {
        return BM_ERR_PARAM;
    }
    WriteLock hold;
    NsRecord *record = nullptr;
    // With check set, a failed lookup and a token mismatch both come back as BM_ERR_SEC.
    if (check != 0) {
        if (SecCheckLocked(name, token, &record) != 0) {
            return BM_ERR_SEC;
        }
    } else {
        int ret = FindToListLocked(name, &record);
        if (ret != 0) {
            return ret;
        }
    }
    // Lists the objects of the present life and older lives; objects put in later under a revived
    // life carry a larger instance and stay out.
    int ret = ListLocked(*record, record->instance, list, count);
    if (ret == 0) {
        *instance = record->instance;
        // "default" is never marked as ending, so ReviveLocked cannot revive it and creating it
        // again fails with BM_ERR_NS_EXIST.
        if (strcmp(record->name, BM_DEFAULT_NS) != 0) {
            record->ending = record->instance;
        }
    }
    return ret;
}

extern "C" int BmMetaNsCloseInstance(const char *name, uint64_t instance, uint8_t **list, uint32_t *count)
{
    if (list == nullptr || count == nullptr) {
        return BM_ERR_PARAM;
    }
    WriteLock hold;
    NsRecord *record = nullptr;
    int ret = FindToListLocked(name, &record);
    if (ret != 0) {
        return ret;
    }
    // Lists by the given life even if the name has been revived since, so objects that came in
    // before the close are still caught.
    ret = ListLocked(*record, instance, list, count);
    // Closes only while the record is still in that life; a revived life stays open to inserts.
    if (ret == 0 && record->instance == instance && strcmp(record->name, BM_DEFAULT_NS) != 0) {
        record->closed = true;
    }
    return ret;
}

extern "C" int BmMetaNsInsertItemOf(const char *name, const BmInnerId *innerId, uint64_t length, uint64_t instance)
{
    if (innerId == nullptr) {
        return BM_ERR_FAIL;
    }
    // The caller's life check and the insert run under one write lock, so a close or destroy
    // cannot slip in between them.
    WriteLock hold;
    NsRecord *record = nullptr;
    int ret = FindLocked(name, &record);
    // A namespace in its destroy's last step, or past the life the caller
    // looked up, takes no object: one put in now would outlive it.
    if (ret == 0 && (record->closed || (instance != 0 && record->instance != instance))) {
        ret = BM_ERR_NS_NOT_FOUND;
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "meta namespace create item step search hash fail(%d), ns(%s).", ret,
                     name != nullptr ? name : "");
        // Without a table the caller gets BM_ERR_FAIL, not the lookup's BM_ERR_OBJ.
        return gNs.hash == nullptr ? BM_ERR_FAIL : ret;
    }
    if (record->index.count(*innerId) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Uuid meta find already exist, bmId(%u-%u).", BmInnerIdNodeId(innerId),
                     innerId->serial);
        return BM_ERR_FAIL;
    }
    try {
        // Stamped with the present life; when instance is nonzero, the check above has already
        // made the two equal.
        record->index.emplace(*innerId, NsEntry{length, record->instance});
    } catch (const std::bad_alloc &) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "namespace malloc item fail(%d), bmId(%u-%u).", BM_ERR_NO_BUFFER,
                     BmInnerIdNodeId(innerId), innerId->serial);
        return BM_ERR_FAIL;
    }
    // Live before the lock goes: a destroy that lists the object can free it.
    if (BmLiveIdAdd(innerId) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Uuid meta insert failed, bmId(%u-%u).", BmInnerIdNodeId(innerId), innerId->serial);
        // Rolled back so index and count stay in step when adding the live id fails.
        record->index.erase(*innerId);
        return BM_ERR_FAIL;
    }
    // Counted only after both the index and the live ids have taken the object.
    record->count++;
    return BM_OK;
}

extern "C" int BmMetaNsInsertItem(const char *name, const BmInnerId *innerId, uint64_t length)
{
    // Instance 0 skips the life check, but a closed namespace still refuses the object.
    return BmMetaNsInsertItemOf(name, innerId, length, 0);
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
    // Only the length changes: the object keeps the life it was put in with, and a closed
    // namespace still accepts the update.
    it->second.length = length;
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
    // Taken out of the live ids after the lock is released, and only when it was found and erased
    // above.
    BmLiveIdRemove(innerId);
    return BM_OK;
}

extern "C" int BmDeleteInNs(const BmInnerId *innerId, const char *name, uint32_t nameLen)
{
    // With no name or a zero length the object belongs to no namespace, so nothing is done;
    // nameLen serves no other purpose here.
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
    // One byte longer than the copy, so a name that fills all BM_NS_NAME_LEN bytes still ends in a
    // NUL.
    char name[BM_NS_NAME_LEN + 1] = {};
    memcpy(name, nsDesc, strnlen(static_cast<const char *>(nsDesc), BM_NS_NAME_LEN));
    // Takes the write lock because the loop may fill in swapNsId and hasSwapNs on the record.
    WriteLock hold;
    // Walks the list from oldest to newest, comparing whole names instead of using the hash table;
    // the first match ends the search.
    for (NsRecord *record = gNs.oldest; record != nullptr; record = record->prev) {
        if (strcmp(record->name, name) != 0) {
            continue;
        }
        // A namespace made while the swap side was down gets its swap
        // namespace once the side is up; until then it has none, and id 0
        // may be another namespace's.
        if (record->hasSwapNs == 0) {
            (void)BmCreateTierswapNameSpaceMade(record->name, &record->swapNsId, &record->hasSwapNs);
        }
        // If the retry still made none, no id is given out.
        if (record->hasSwapNs == 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm ns(%s) has no tierswap ns.", name);
            return BM_ERR_FAIL;
        }
        *swapNsId = record->swapNsId;
        return BM_OK;
    }
    MF_LOG_LIMIT(MF_LOG_ERROR, "Bm Query tierswap ns failed, ns(%s).", name);
    return BM_ERR_FAIL;
}

// Frees every record from newest to oldest with its swap namespace, then the hash table, so
// BmMetaNsReady reads 0 again and lookups fail as before NsMetaInit.
extern "C" void NsMetaExit(void)
{
    {
        WriteLock hold;
        while (gNs.newest != nullptr) {
            NsRecord *record = gNs.newest;
            if (record->hasSwapNs != 0) {
                (void)BmRemoveTierswapNameSpace(record->name);
            }
            UnlinkLocked(record);
            (void)HT_Delete(gNs.hash, 0, record->hash);
            delete record;
        }
        gNs.count = 0;
        if (gNs.hash != nullptr) {
            HT_Destroy(&gNs.hash);
        }
    }
    // Every id goes, also one a half-done free left in no namespace.
    BmLiveIdClear();
}

extern "C" int BmObjMultiUserSecCheck(const char *name, const uint8_t *token)
{
    // A read lock is enough because the check changes nothing.
    ReadLock hold;
    NsRecord *record = nullptr;
    return SecCheckLocked(name, token, &record);
}

extern "C" int BmMetaNsGetTokenDigestOf(const char *name, uint8_t *digest, uint64_t *instance)
{
    if (digest == nullptr) {
        return BM_ERR_PARAM;
    }
    // The token is copied out under the read lock and hashed after the lock is released.
    uint8_t token[BM_TOKEN_LEN];
    {
        ReadLock hold;
        NsRecord *record = nullptr;
        int ret = FindLocked(name, &record);
        if (ret != 0) {
            return ret;
        }
        // The closed check applies only when a life is asked for, as BmMetaNsInsertItemOf needs; a
        // plain digest query still answers for a closing namespace.
        if (instance != nullptr) {
            if (record->closed) {
                return BM_ERR_NS_NOT_FOUND;
            }
            *instance = record->instance;
        }
        memcpy(token, record->token, sizeof(token));
    }
    int ret = BmObjTokenDigest(token, digest);
    // The stack copy of the token is wiped whether or not the digest succeeded.
    OPENSSL_cleanse(token, sizeof(token));
    return ret;
}

extern "C" int BmMetaNsGetTokenDigest(const char *name, uint8_t *digest)
{
    return BmMetaNsGetTokenDigestOf(name, digest, nullptr);
}
