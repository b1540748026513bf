// Entry points of the key-store library.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <new>

#include "vyq_instance.h"
#include "vyq_internal.h"

using vyq::CallGuard;
using vyq::Instance;
using vyq::MasterKey;

// Nothing may throw across the C interface.
#define VYQ_TRY try {
// Closes the try block that VYQ_TRY opens, so VYQ_TRY and VYQ_CATCH must appear as a pair in the
// same function. An allocation failure becomes VYQ_ERR_NO_MEMORY and any other exception becomes
// VYQ_ERR_FAILURE, so the caller always gets a result code.
#define VYQ_CATCH                  \
    }                              \
    catch (const std::bad_alloc &) \
    {                              \
        return VYQ_ERR_NO_MEMORY;  \
    }                              \
    catch (...)                    \
    {                              \
        return VYQ_ERR_FAILURE;    \
    }

namespace {

// Default master-key life in days. It applies when a domain has no key type, and it is also the
// life given to the two default domains made with a new key store.
constexpr uint32_t kDefaultLifeDays = 180;

// kRead only takes the thread lock. kChange also takes the process lock and calls SyncStore before
// the body runs.
enum class Access { kRead, kChange };

// Runs body on an initialised instance under its thread lock; a change also
// holds the process lock and first loads what other processes wrote.
template <typename Body>
uint32_t WithInstance(uint64_t handle, Access access, Body &&body)
{
    // Every exception thrown by the lookup, the guard, SyncStore or the body is turned into a
    // result code here.
    VYQ_TRY
    Instance *inst = vyq::Lookup(handle);
    // The second argument is true here, as in every other post-initialisation call, and the third
    // asks for the process lock only on a change. The guard unlocks when this function returns,
    // after body has finished.
    CallGuard g(inst, true, access == Access::kChange);
    uint32_t rc = g.Result();
    if (rc == VYQ_OK && access == Access::kChange) {
        // Loads what other processes wrote before a change runs, so the change applies to the
        // latest key store and not to a stale copy in memory.
        rc = vyq::SyncStore(inst);
    }
    // body is only called when the guard and the sync both succeeded; otherwise their code is
    // returned unchanged.
    return rc != VYQ_OK ? rc : body(inst, g);
    VYQ_CATCH
}

// Checks every mandatory slot from 3 to 28 except the event pump and the reserved slots. The
// hardware slots are checked separately, and only when hwSwitch is 1.
bool TableComplete(const YeltCallbacks *t)
{
    return t->open && t->close && t->read && t->write && t->flush && t->remove && t->tell && t->seek && t->eof &&
           t->lastError && t->exists && t->threadLockCreate && t->threadLockDestroy && t->threadLock &&
           t->threadUnlock && t->procLockCreate && t->procLockDestroy && t->procLock && t->procUnlock && t->log &&
           t->notify && t->entropyGet && t->entropyRelease && t->timeConvert;
}

// All twelve hardware key-manager slots, 29 to 40, must be present for hardware mode.
bool HwComplete(const YeltCallbacks *t)
{
    return t->hwGetEncExtraData && t->hwGetDecExtraData && t->hwGetPersistentDataLen && t->hwInitKeyMgr &&
           t->hwNewRootKey && t->hwLoadRootKey && t->hwGetCipherLen && t->hwEncData && t->hwDecData &&
           t->hwUnLoadRootKey && t->hwRemoveKey && t->hwUinitKeyMgr;
}

// Copies the whole table into the instance, so the caller's table need not stay in place after
// this call. The thread lock is created only if the instance has none yet.
uint32_t Attach(Instance *inst, const YeltCallbacks *table)
{
    if (table == nullptr || !TableComplete(table)) {
        return VYQ_ERR_CALLBACK;
    }
    inst->cb = *table;
    inst->hasTable = true;
    if (inst->threadLock == nullptr && inst->cb.threadLockCreate(&inst->threadLock) != 1) {
        // On failure the slot is reset to null. The table stays copied and hasTable stays set, so
        // a later Attach retries only the lock creation.
        inst->threadLock = nullptr;
        return VYQ_ERR_CALLBACK;
    }
    return VYQ_OK;
}

// Feeds 32 bytes from the platform's entropy callback into the OpenSSL generator. The buffer goes
// back through entropyRelease only when entropyGet succeeded and returned non-null.
void Reseed(Instance *inst)
{
    uint8_t *seed = nullptr;
    if (inst->cb.entropyGet(&seed, 32) == 1 && seed != nullptr) {
        RAND_seed(seed, 32);
        inst->cb.entropyRelease(seed, 32);
    } else {
        // Level 1 is a warning: the missing seed does not stop initialisation.
        VYQ_LOG(inst, 1, "entropy source gave nothing, using the generator's own seed");
    }
}

// Returns the domain's configured life and writes its key type. A missing domain, or one with no
// key type, gives type 3 and 180 days.
uint32_t LifeDays(Instance *inst, uint32_t domain, uint16_t *type)
{
    vyq::Domain *d = vyq::FindDomain(inst->state, domain);
    if (d != nullptr && d->hasKeyType) {
        *type = d->keyType.keyType;
        return d->keyType.lifeDays;
    }
    *type = 3;
    return kDefaultLifeDays;
}

// Builds a domain with key type 3, a 32-byte key length and the default life. The description is
// copied with at most 127 characters so the last byte of desc is never written by strncpy.
void AddDefaultDomain(Instance *inst, uint32_t id, uint8_t origin, const char *desc)
{
    vyq::Domain d;
    d.info.domainId = id;
    d.info.origin = origin;
    strncpy(d.info.desc, desc, sizeof(d.info.desc) - 1);
    d.hasKeyType = true;
    d.keyType = {3, 32, kDefaultLifeDays};
    inst->state.domains.push_back(d);
}

// Makes key an active key of its domain; the former active key goes inactive.
void Activate(Instance *inst, MasterKey *key)
{
    for (auto &k : inst->state.keys) {
        // The &k != key test keeps the target key from being demoted by its own activation. Every
        // other active key of the same domain goes inactive and queues its own notice.
        if (k.domain == key->domain && k.status == VYQ_MK_ACTIVE && &k != key) {
            k.status = VYQ_MK_INACTIVE;
            vyq::QueueMkChange(inst, k, VYQ_MK_CHANGE_INACTIVE);
        }
    }
    // Activating a key that is already active queues no second ACTIVE notice. For example, with
    // key 3 active in a domain, activating key 5 queues INACTIVE for 3 and then ACTIVE for 5.
    if (key->status != VYQ_MK_ACTIVE) {
        key->status = VYQ_MK_ACTIVE;
        vyq::QueueMkChange(inst, *key, VYQ_MK_CHANGE_ACTIVE);
    }
}

// Writes the plain key to the caller. info is optional, but key and keyLen have been checked by
// both callers.
uint32_t CopyKey(Instance *inst, const MasterKey &k, VyqMkInfo *info, uint8_t *key, uint32_t *keyLen)
{
    // The capacity is checked before anything is written. On VYQ_ERR_BUFFER neither info, key nor
    // keyLen changes, so the caller does not learn the needed length this way.
    if (*keyLen < k.masked.size()) {
        return VYQ_ERR_BUFFER;
    }
    if (info != nullptr) {
        vyq::FillInfo(inst, k, info);
    }
    // The masked bytes are copied first and unmasked in the caller's buffer. The plain key
    // therefore exists only in memory the caller must wipe.
    memcpy(key, k.masked.data(), k.masked.size());
    vyq::ApplyMask(inst, key, k.masked.size());
    *keyLen = static_cast<uint32_t>(k.masked.size());
    return VYQ_OK;
}

// Resets an instance to its uninitialised state. Callers hold the thread lock. It also runs on a
// partly initialised instance, since every step checks its own flag or handle.
void FinalizeLocked(Instance *inst)
{
    if (inst->hw) {
        // The hardware root key is unloaded before the key manager is shut down, and neither
        // callback's result is checked.
        if (inst->hwHandle != nullptr) {
            inst->cb.hwUnLoadRootKey(inst->rec, inst->hwHandle);
            inst->hwHandle = nullptr;
        }
        inst->cb.hwUinitKeyMgr(inst->rec);
    }
    if (inst->procLock != nullptr) {
        // The process lock is destroyed here. YeltInitializeVyqMul therefore unlocks the store
        // before calling this function on failure.
        inst->cb.procLockDestroy(inst->procLock);
        inst->procLock = nullptr;
    }
    inst->state = vyq::StoreState();
    inst->kek.Wipe();
    OPENSSL_cleanse(inst->mask, sizeof(inst->mask));
    inst->inited = false;
    // erased is cleared too, so an erased and then finalised instance accepts YeltInitializeVyqMul
    // again.
    inst->erased = false;
    inst->hw = false;
    inst->diskGen = 0;
    inst->diskCopy = 0;
}

}  // namespace

extern "C" {

uint64_t VyqGetSingleVyqCtx(void)
{
    // Any exception from creating or registering the process-wide instance is reported as handle
    // 0.
    try {
        return vyq::Register(vyq::SingleInstance());
    } catch (...) {
        return 0;
    }
}

uint32_t YeltRegFuncEx(uint64_t instance, const YeltCallbacks *table)
{
    VYQ_TRY
    Instance *inst = vyq::Lookup(instance);
    // Only the process-wide instance takes its table this way; other instances get theirs from
    // YeltCreateInstanceMul.
    if (inst == nullptr || !inst->single) {
        return VYQ_ERR_INVALID_ARG;
    }
    if (inst->inited) {
        return VYQ_ERR_ALREADY_INIT;
    }
    // A lock left by an earlier table is destroyed through that table before the new table
    // replaces it.
    if (inst->threadLock != nullptr) {
        inst->cb.threadLockDestroy(inst->threadLock);
        inst->threadLock = nullptr;
    }
    // The process-wide instance has no creation record, so every callback receives null as rec.
    inst->rec = nullptr;
    return Attach(inst, table);
    VYQ_CATCH
}

uint32_t YeltCreateInstanceMul(uint64_t *instance, void *rec, const YeltCallbacks *table)
{
    VYQ_TRY
    if (instance == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    // A failed allocation throws bad_alloc, which VYQ_CATCH turns into VYQ_ERR_NO_MEMORY.
    auto *inst = new Instance();
    inst->rec = rec;
    uint32_t rc = Attach(inst, table);
    if (rc != VYQ_OK) {
        // When Attach fails, no thread lock is left to destroy: either it was never created or its
        // slot was reset to null.
        delete inst;
        return rc;
    }
    *instance = vyq::Register(inst);
    return VYQ_OK;
    VYQ_CATCH
}

uint32_t VyqSetDefaultRootKeyCfgMul(uint64_t instance, const VyqRootKeyCfg *cfg)
{
    VYQ_TRY
    if (cfg == nullptr || cfg->lifeDays == 0 || cfg->iterations == 0) {
        return VYQ_ERR_INVALID_ARG;
    }
    // The guard is built with the same arguments as the one in YeltInitializeVyqMul, which runs
    // before the instance is initialised, so the root-key settings can be given first.
    CallGuard g(vyq::Lookup(instance), false, false);
    if (g.Result() != VYQ_OK) {
        return g.Result();
    }
    Instance *inst = vyq::Lookup(instance);
    inst->rkCfg.lifeDays = cfg->lifeDays;
    inst->rkCfg.iterations = cfg->iterations;
    return VYQ_OK;
    VYQ_CATCH
}

uint32_t YeltInitializeVyqMul(uint64_t instance, const VyqInitParam *param)
{
    VYQ_TRY
    Instance *inst = vyq::Lookup(instance);
    // role and hwSwitch accept only 0 or 1. These checks come before the guard and need no lock.
    if (param == nullptr || param->ksfNames == nullptr || param->role > 1 || param->hwSwitch > 1) {
        return VYQ_ERR_INVALID_ARG;
    }
    const char *const *names = param->ksfNames;
    // Both key-store names must be non-empty and shorter than VYQ_PATH_MAX. strnlen stops the scan
    // at that bound even when a name has no terminator within it.
    if (names[0] == nullptr || names[1] == nullptr || names[0][0] == '\0' || names[1][0] == '\0' ||
        strnlen(names[0], VYQ_PATH_MAX) >= VYQ_PATH_MAX || strnlen(names[1], VYQ_PATH_MAX) >= VYQ_PATH_MAX) {
        return VYQ_ERR_INVALID_ARG;
    }
    CallGuard g(inst, false, false);
    if (g.Result() != VYQ_OK) {
        return g.Result();
    }
    if (inst->inited) {
        return VYQ_ERR_ALREADY_INIT;
    }
    // Hardware mode needs both the parameter record and every hardware slot; the result is
    // VYQ_ERR_CALLBACK rather than VYQ_ERR_INVALID_ARG.
    if (param->hwSwitch == 1 && (param->hwParams == nullptr || !HwComplete(&inst->cb))) {
        return VYQ_ERR_CALLBACK;
    }
    inst->role = param->role;
    inst->names[0] = names[0];
    inst->names[1] = names[1];
    inst->hw = param->hwSwitch == 1;
    // algParams is optional; when it is null, the instance keeps the algorithm values it already
    // had.
    if (param->algParams != nullptr) {
        memcpy(&inst->algParams, param->algParams, sizeof(inst->algParams));
    }
    if (inst->hw) {
        memcpy(&inst->hwParams, param->hwParams, sizeof(inst->hwParams));
        if (inst->cb.hwInitKeyMgr(inst->rec, inst->hwParams.param64, inst->hwParams.param32) != 0) {
            // hw is cleared so that no later finalisation calls hwUinitKeyMgr on a key manager
            // that never started.
            inst->hw = false;
            return VYQ_ERR_HW;
        }
    }
    // The generator is seeded before the in-memory mask is drawn from it.
    Reseed(inst);
    uint32_t rc = vyq::RandomBytes(inst->mask, sizeof(inst->mask));
    if (rc == VYQ_OK && inst->cb.procLockCreate(inst->rec, &inst->procLock) != 1) {
        inst->procLock = nullptr;
        rc = VYQ_ERR_CALLBACK;
    }
    if (rc == VYQ_OK) {
        // The store lock is taken only after the process lock exists, and before the store is read
        // or created.
        rc = g.LockStore();
    }
    bool created = false;
    if (rc == VYQ_OK) {
        rc = vyq::LoadStore(inst, &created);
    }
    if (rc == VYQ_OK && created) {
        // When LoadStore reports a new store, the state starts empty. It gets a fresh root key,
        // the key-encryption key derived from that root, and domains 0 and 1, and is written
        // before the call returns.
        inst->state = vyq::StoreState();
        rc = vyq::NewRoot(inst, inst->state.root);
        if (rc == VYQ_OK) {
            rc = vyq::DeriveKek(inst->state.root, inst->kek);
        }
        if (rc == VYQ_OK) {
            AddDefaultDomain(inst, 0, 0, "keys made inside the key store");
            AddDefaultDomain(inst, 1, 1, "keys registered by the application");
            rc = vyq::PersistStore(inst);
        }
    }
    if (rc != VYQ_OK) {
        VYQ_LOG(inst, 2, "initialisation failed, result %u", rc);
        // The store is unlocked before FinalizeLocked destroys the process lock it depends on.
        g.UnlockStore();
        FinalizeLocked(inst);
        return rc;
    }
    const vyq::RootKey &root = inst->state.root;
    // Integer division truncates toward zero. For example, 30.5 days left gives 30 and raises the
    // notice; a root key expired 2 days ago gives -2 and also raises it.
    int64_t remain = (root.expires - vyq::Now()) / 86400;
    if (remain <= VYQ_RK_WARN_DAYS) {
        VyqRkExpireNotice n{};
        n.info = {root.version, root.origin, vyq::ToDate(inst, root.created), vyq::ToDate(inst, root.expires),
                  root.iterations};
        n.remainDays = static_cast<int32_t>(remain);
        vyq::Queue(inst, YELT_NTF_RK_EXPIRE, &n, sizeof(n));
    }
    // inited is set only after every step succeeded, so a failed initialisation leaves the
    // instance uninitialised.
    inst->inited = true;
    VYQ_LOG(inst, 0, "key store open with %zu domains and %zu master keys", inst->state.domains.size(),
            inst->state.keys.size());
    return VYQ_OK;
    VYQ_CATCH
}

uint32_t YeltFinalizeMul(uint64_t instance)
{
    VYQ_TRY
    Instance *inst = vyq::Lookup(instance);
    void *lock = nullptr;
    {
        CallGuard g(inst, true, false);
        // An erased instance reports VYQ_ERR_NOT_INIT to the guard but may still be finalised;
        // every other guard failure is returned.
        if (g.Result() != VYQ_OK && !(g.Result() == VYQ_ERR_NOT_INIT && inst != nullptr && inst->erased)) {
            return g.Result();
        }
        FinalizeLocked(inst);
        // Only the process-wide instance drops its thread lock here. Other instances keep theirs
        // until YeltReleaseMul.
        if (inst->single) {
            lock = inst->threadLock;
        }
    }
    // The mutex is destroyed after the guard's scope has ended, so the guard releases it before it
    // is destroyed.
    if (lock != nullptr) {
        // The process-wide instance may get another table next time.
        inst->cb.threadLockDestroy(lock);
        inst->threadLock = nullptr;
        inst->hasTable = false;
    }
    return VYQ_OK;
    VYQ_CATCH
}

uint32_t YeltReleaseMul(uint64_t *instance)
{
    VYQ_TRY
    if (instance == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    Instance *inst = vyq::Lookup(*instance);
    // The process-wide instance cannot be released; its handle stays valid.
    if (inst == nullptr || inst->single) {
        return VYQ_ERR_INVALID_ARG;
    }
    if (inst->inited) {
        // The result of the finalisation is not checked; the release continues either way.
        YeltFinalizeMul(*instance);
    }
    // The handle is unregistered before the memory is freed, and the caller's handle is zeroed
    // afterwards.
    vyq::Unregister(inst);
    if (inst->threadLock != nullptr) {
        inst->cb.threadLockDestroy(inst->threadLock);
    }
    delete inst;
    *instance = 0;
    return VYQ_OK;
    VYQ_CATCH
}

const char *YeltGetVersion(void)
{
    // Returns a static text that the caller must not free.
    return "YELT 3.1.0";
}

uint32_t VyqAddDomainMul(uint64_t instance, const VyqDomainInfo *domain)
{
    if (domain == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) -> uint32_t {
        VyqDomainInfo in;
        // The caller's record is copied and its last desc byte forced to zero, so strcmp below
        // stays within the buffer.
        memcpy(&in, domain, sizeof(in));
        in.desc[sizeof(in.desc) - 1] = '\0';
        vyq::Domain *d = vyq::FindDomain(inst->state, in.domainId);
        if (d != nullptr) {
            // An existing id counts as equal only when origin, type and description all match.
            // Equal settings return VYQ_OK without writing anything.
            bool same = d->info.origin == in.origin && d->info.type == in.type && strcmp(d->info.desc, in.desc) == 0;
            return same ? VYQ_OK : VYQ_ERR_EXISTS;
        }
        vyq::Domain nd;
        nd.info = in;
        inst->state.domains.push_back(nd);
        return vyq::PersistStore(inst);
    });
}

uint32_t VyqAddDomainKeyTypeMul(uint64_t instance, uint32_t domainId, const VyqDomainKeyType *keyType)
{
    // A key length of 1 to 112 bytes and a non-zero life are required.
    if (keyType == nullptr || keyType->keyLen == 0 || keyType->keyLen > VYQ_MK_PLAIN_LEN_MAX ||
        keyType->lifeDays == 0) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) -> uint32_t {
        vyq::Domain *d = vyq::FindDomain(inst->state, domainId);
        if (d == nullptr) {
            return VYQ_ERR_NOT_FOUND;
        }
        VyqDomainKeyType kt;
        memcpy(&kt, keyType, sizeof(kt));
        // VyqDomainKeyType is packed, so memcmp compares exactly its ten field bytes. An identical
        // key type returns without writing anything.
        if (d->hasKeyType && memcmp(&d->keyType, &kt, sizeof(kt)) == 0) {
            return VYQ_OK;
        }
        d->hasKeyType = true;
        d->keyType = kt;
        return vyq::PersistStore(inst);
    });
}

uint32_t VyqGetDomainCountMul(uint64_t instance)
{
    try {
        Instance *inst = vyq::Lookup(instance);
        CallGuard g(inst, true, false);
        // Every failure, including a bad handle, gives 0, the same as an empty store.
        return g.Result() == VYQ_OK ? static_cast<uint32_t>(inst->state.domains.size()) : 0;
    } catch (...) {
        return 0;
    }
}

uint32_t VyqGetDomainMul(uint64_t instance, uint32_t index, VyqDomainInfo *domain)
{
    if (domain == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kRead, [&](Instance *inst, CallGuard &) -> uint32_t {
        // index counts domains in the order they are held, starting at 0.
        if (index >= inst->state.domains.size()) {
            return VYQ_ERR_NOT_FOUND;
        }
        memcpy(domain, &inst->state.domains[index].info, sizeof(*domain));
        return VYQ_OK;
    });
}

uint32_t VyqCreateMkMul(uint64_t instance, VyqKeyList *list, uint32_t genType)
{
    // Only genType 1 is accepted, and the list must hold at least one entry.
    if (list == nullptr || list->entries == nullptr || list->count == 0 || genType != 1) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) -> uint32_t {
        for (uint32_t i = 0; i < list->count; ++i) {
            uint32_t domain = list->entries[i].domainId;
            vyq::Domain *d = vyq::FindDomain(inst->state, domain);
            if (d == nullptr) {
                return VYQ_ERR_NOT_FOUND;
            }
            MasterKey k;
            k.domain = domain;
            k.id = vyq::MaxKeyId(inst->state, domain) + 1;
            uint32_t life = LifeDays(inst, domain, &k.type);
            k.created = vyq::Now();
            // The cast to 64 bits keeps the product from overflowing. For example, 180 days gives
            // 15,552,000 seconds.
            k.expires = k.created + static_cast<int64_t>(life) * 86400;
            k.origin = 0;
            // The key length comes from the domain's key type, or 32 bytes when it has none.
            // Random bytes are masked at once, so the key is never held unmasked in the state.
            k.masked.b.resize(d->hasKeyType ? d->keyType.keyLen : 32);
            uint32_t rc = vyq::RandomBytes(k.masked.data(), k.masked.size());
            if (rc != VYQ_OK) {
                return rc;
            }
            vyq::ApplyMask(inst, k.masked.data(), k.masked.size());
            // The new id is written back into the caller's entry before the store is persisted.
            list->entries[i].keyId = k.id;
            vyq::InsertKey(inst->state, std::move(k));
        }
        return vyq::PersistStore(inst);
    });
}

uint32_t VyqActivateMkMul(uint64_t instance, const VyqKeyList *list)
{
    if (list == nullptr || list->entries == nullptr || list->count == 0) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) -> uint32_t {
        for (uint32_t i = 0; i < list->count; ++i) {
            // Entries are applied in order, so two entries of one domain leave the later key
            // active.
            MasterKey *k = vyq::FindKey(inst->state, list->entries[i].domainId, list->entries[i].keyId);
            if (k == nullptr) {
                return VYQ_ERR_NOT_FOUND;
            }
            Activate(inst, k);
        }
        return vyq::PersistStore(inst);
    });
}

uint32_t VyqRegisterMkMul(uint64_t instance, uint32_t domainId, uint32_t keyId, const uint8_t *key, uint32_t keyLen)
{
    // keyId 0 is rejected because VyqInternalDeriveKey uses 0 to mean the active key.
    if (key == nullptr || keyId == 0 || keyLen == 0 || keyLen > VYQ_MK_PLAIN_LEN_MAX) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) -> uint32_t {
        if (vyq::FindDomain(inst->state, domainId) == nullptr) {
            return VYQ_ERR_NOT_FOUND;
        }
        // An id already present in the domain is refused rather than overwritten.
        if (vyq::FindKey(inst->state, domainId, keyId) != nullptr) {
            return VYQ_ERR_EXISTS;
        }
        MasterKey k;
        k.domain = domainId;
        k.id = keyId;
        uint32_t life = LifeDays(inst, domainId, &k.type);
        k.created = vyq::Now();
        k.expires = k.created + static_cast<int64_t>(life) * 86400;
        k.origin = 1;
        // The caller's bytes are copied and then masked in place inside the new key.
        k.masked.b.assign(key, key + keyLen);
        vyq::ApplyMask(inst, k.masked.data(), k.masked.size());
        vyq::InsertKey(inst->state, std::move(k));
        return vyq::PersistStore(inst);
    });
}

uint32_t VyqRmvMkMul(uint64_t instance, uint32_t domainId, uint32_t keyId)
{
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) -> uint32_t {
        auto &keys = inst->state.keys;
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            if (it->domain == domainId && it->id == keyId) {
                // The notice is queued before the erase, while the key can still be read. The
                // erase invalidates the iterator, so the function returns right away.
                vyq::QueueMkChange(inst, *it, VYQ_MK_CHANGE_REMOVE);
                keys.erase(it);
                return vyq::PersistStore(inst);
            }
        }
        return VYQ_ERR_NOT_FOUND;
    });
}

uint32_t VyqGetActiveMkMul(uint64_t instance, uint32_t domainId, VyqMkInfo *info, uint8_t *key, uint32_t *keyLen)
{
    if (key == nullptr || keyLen == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kRead, [&](Instance *inst, CallGuard &) -> uint32_t {
        MasterKey *k = vyq::ActiveKey(inst->state, domainId);
        return k == nullptr ? VYQ_ERR_NOT_FOUND : CopyKey(inst, *k, info, key, keyLen);
    });
}

uint32_t VyqGetMkDetailMul(uint64_t instance, uint32_t domainId, uint32_t keyId, VyqMkInfo *info, uint8_t *key,
                           uint32_t *keyLen)
{
    if (key == nullptr || keyLen == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kRead, [&](Instance *inst, CallGuard &) -> uint32_t {
        MasterKey *k = vyq::FindKey(inst->state, domainId, keyId);
        return k == nullptr ? VYQ_ERR_NOT_FOUND : CopyKey(inst, *k, info, key, keyLen);
    });
}

uint32_t VyqGetMaxMinMkIdMul(uint64_t instance, uint32_t domainId, uint32_t *maxId, uint32_t *minId)
{
    if (maxId == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    // This runs as a change, so it sees keys that other processes added.
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) -> uint32_t {
        uint32_t max = 0;
        uint32_t min = UINT32_MAX;
        for (const auto &k : inst->state.keys) {
            if (k.domain == domainId) {
                max = std::max(max, k.id);
                min = std::min(min, k.id);
            }
        }
        // A max of 0 means the domain has no key with a non-zero id. minId is optional.
        if (max == 0) {
            return VYQ_ERR_NOT_FOUND;
        }
        *maxId = max;
        if (minId != nullptr) {
            *minId = min;
        }
        return VYQ_OK;
    });
}

uint32_t VyqGetMkCountMul(uint64_t instance)
{
    try {
        Instance *inst = vyq::Lookup(instance);
        CallGuard g(inst, true, false);
        return g.Result() == VYQ_OK ? static_cast<uint32_t>(inst->state.keys.size()) : 0;
    } catch (...) {
        return 0;
    }
}

uint32_t VyqGetMkMul(uint64_t instance, uint32_t index, VyqMkInfo *info)
{
    if (info == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kRead, [&](Instance *inst, CallGuard &) -> uint32_t {
        // index counts over the keys of all domains together.
        if (index >= inst->state.keys.size()) {
            return VYQ_ERR_NOT_FOUND;
        }
        vyq::FillInfo(inst, inst->state.keys[index], info);
        return VYQ_OK;
    });
}

uint32_t VyqGetMkStatusMul(uint64_t instance, uint32_t domainId, uint32_t keyId, uint8_t *status)
{
    if (status == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kRead, [&](Instance *inst, CallGuard &) -> uint32_t {
        MasterKey *k = vyq::FindKey(inst->state, domainId, keyId);
        if (k == nullptr) {
            return VYQ_ERR_NOT_FOUND;
        }
        *status = k->status;
        return VYQ_OK;
    });
}

uint32_t VyqSetMkStatusMul(uint64_t instance, uint32_t domainId, uint32_t keyId, uint8_t status)
{
    // Only the three VYQ_MK_* values, 0 to 2, are accepted.
    if (status > VYQ_MK_TOBEACTIVE) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) -> uint32_t {
        MasterKey *k = vyq::FindKey(inst->state, domainId, keyId);
        if (k == nullptr) {
            return VYQ_ERR_NOT_FOUND;
        }
        // Setting the current status again writes nothing and queues no notice.
        if (k->status == status) {
            return VYQ_OK;
        }
        // Activation goes through Activate, which demotes the domain's other active keys.
        if (status == VYQ_MK_ACTIVE) {
            Activate(inst, k);
        } else {
            k->status = status;
            vyq::QueueMkChange(inst, *k, status == VYQ_MK_INACTIVE ? VYQ_MK_CHANGE_INACTIVE : VYQ_MK_CHANGE_TOBEACTIVE);
        }
        return vyq::PersistStore(inst);
    });
}

uint32_t VyqAutoCheckDomainLatestMkMul(uint64_t instance, uint32_t domainId, uint32_t daysAhead, uint32_t *needUpdate,
                                       VyqMkInfo *info, int32_t *remainDays)
{
    if (needUpdate == nullptr || info == nullptr || remainDays == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) -> uint32_t {
        // The newest key is the one with the highest id. When no key has that id, the result is
        // VYQ_ERR_NOT_FOUND.
        MasterKey *newest = vyq::FindKey(inst->state, domainId, vyq::MaxKeyId(inst->state, domainId));
        if (newest == nullptr) {
            return VYQ_ERR_NOT_FOUND;
        }
        int64_t remain = (newest->expires - vyq::Now()) / 86400;
        *remainDays = static_cast<int32_t>(remain);
        *needUpdate = static_cast<int64_t>(daysAhead) > remain ? 1 : 0;
        vyq::FillInfo(inst, *newest, info);
        return VYQ_OK;
    });
}

uint32_t VyqRefreshMkMaskMul(uint64_t instance)
{
    // Only the in-memory mask changes and nothing is persisted, so the thread lock is enough.
    return WithInstance(instance, Access::kRead, [&](Instance *inst, CallGuard &) -> uint32_t {
        uint8_t fresh[sizeof(inst->mask)];
        if (vyq::RandomBytes(fresh, sizeof(fresh)) != VYQ_OK) {
            return VYQ_ERR_CRYPTO;
        }
        for (auto &k : inst->state.keys) {
            // Each key is first unmasked with the old mask and then masked with the fresh bytes.
            // The old mask must stay in place until every key has been re-masked.
            vyq::ApplyMask(inst, k.masked.data(), k.masked.size());
            for (size_t i = 0; i < k.masked.size(); ++i) {
                k.masked.b[i] ^= fresh[i];
            }
        }
        memcpy(inst->mask, fresh, sizeof(fresh));
        OPENSSL_cleanse(fresh, sizeof(fresh));
        return VYQ_OK;
    });
}

uint32_t VyqUpdateRootKeyMul(uint64_t instance, const void *reserved, uint32_t reservedLen)
{
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) -> uint32_t {
        vyq::RootKey root;
        // The new root key and its key-encryption key are built in locals. If either step fails,
        // the instance keeps its old root key and key-encryption key.
        uint32_t rc = vyq::NewRoot(inst, root);
        vyq::Secret kek;
        if (rc == VYQ_OK) {
            rc = vyq::DeriveKek(root, kek);
        }
        if (rc != VYQ_OK) {
            return rc;
        }
        inst->state.root = root;
        inst->kek = kek;
        return vyq::PersistStore(inst);
    });
}

uint32_t VyqGetRootKeyCfgMul(uint64_t instance, VyqRootKeyCfg *cfg)
{
    VYQ_TRY
    if (cfg == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    Instance *inst = vyq::Lookup(instance);
    // This guard matches the one in VyqSetDefaultRootKeyCfgMul, so the settings can be read before
    // initialisation.
    CallGuard g(inst, false, false);
    if (g.Result() != VYQ_OK) {
        return g.Result();
    }
    memcpy(cfg, &inst->rkCfg, sizeof(*cfg));
    return VYQ_OK;
    VYQ_CATCH
}

uint32_t VyqGetRootKeyInfoMul(uint64_t instance, VyqRootKeyInfo *info)
{
    if (info == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kRead, [&](Instance *inst, CallGuard &) -> uint32_t {
        const vyq::RootKey &root = inst->state.root;
        VyqRootKeyInfo out{root.version, root.origin, vyq::ToDate(inst, root.created), vyq::ToDate(inst, root.expires),
                           root.iterations};
        memcpy(info, &out, sizeof(out));
        return VYQ_OK;
    });
}

uint32_t VyqGetRootKeyInfo(VyqRootKeyInfo *info)
{
    // Uses the process-wide instance. If its handle cannot be obtained, 0 is passed on and the
    // lookup decides the result.
    return VyqGetRootKeyInfoMul(VyqGetSingleVyqCtx(), info);
}

uint32_t VyqExportMkFileMul(uint64_t instance, uint32_t format, const char *file, const uint8_t *pwd, uint32_t pwdLen,
                            uint32_t iterations)
{
    // Only format 2 is accepted, and the password and iteration count must be non-empty and
    // non-zero.
    if (file == nullptr || file[0] == '\0' || pwd == nullptr || pwdLen == 0 || iterations == 0 || format != 2) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) {
        return vyq::ExportMkFile(inst, file, pwd, pwdLen, iterations);
    });
}

uint32_t VyqImportMkFileMul(uint64_t instance, const char *file, const uint8_t *pwd, uint32_t pwdLen)
{
    if (file == nullptr || file[0] == '\0' || pwd == nullptr || pwdLen == 0) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange,
                        [&](Instance *inst, CallGuard &) { return vyq::ImportMkFile(inst, file, pwd, pwdLen); });
}

uint32_t VyqExportKsfMul(uint64_t instance, const char *ksfName, const VyqExportParam *param)
{
    if (ksfName == nullptr || ksfName[0] == '\0' || param == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange,
                        [&](Instance *inst, CallGuard &) { return vyq::ExportDomain(inst, ksfName, param->domainId); });
}

uint32_t VyqImportKsfMul(uint64_t instance, const char *ksfName, const VyqImportParam *param)
{
    // The mode must be VYQ_IMPORT_MERGE or VYQ_IMPORT_REPLACE.
    if (ksfName == nullptr || ksfName[0] == '\0' || param == nullptr ||
        (param->mode != VYQ_IMPORT_MERGE && param->mode != VYQ_IMPORT_REPLACE)) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kChange, [&](Instance *inst, CallGuard &) {
        return vyq::ImportDomain(inst, ksfName, param->domainId, param->mode);
    });
}

uint32_t VyqSecureEraseKeystoreMul(uint64_t instance)
{
    VYQ_TRY
    Instance *inst = vyq::Lookup(instance);
    // This takes both locks like a change but does not call SyncStore, because the erase replaces
    // whatever the store holds.
    CallGuard g(inst, true, true);
    return g.Result() != VYQ_OK ? g.Result() : vyq::EraseStore(inst);
    VYQ_CATCH
}

uint32_t VyqInternalCheck(uint64_t instance)
{
    VYQ_TRY
    CallGuard g(vyq::Lookup(instance), true, false);
    return g.Result();
    VYQ_CATCH
}

uint32_t VyqInternalDeriveKey(uint64_t instance, uint32_t domainId, uint32_t keyId, const char *label, uint8_t *out,
                              uint32_t outLen, uint32_t *usedKeyId)
{
    // outLen is limited to 32 because HMAC-SHA256 gives 32 bytes; a shorter output takes the first
    // outLen bytes.
    if (label == nullptr || out == nullptr || outLen == 0 || outLen > 32 || usedKeyId == nullptr) {
        return VYQ_ERR_INVALID_ARG;
    }
    return WithInstance(instance, Access::kRead, [&](Instance *inst, CallGuard &g) -> uint32_t {
        MasterKey *k = keyId == 0 ? vyq::ActiveKey(inst->state, domainId) : vyq::FindKey(inst->state, domainId, keyId);
        // The store is reloaded only for an explicit id. A domain with no active key under keyId 0
        // returns VYQ_ERR_NOT_FOUND without reloading.
        if (k == nullptr && keyId != 0) {
            // Another process sharing the store may have added it.
            uint32_t rc = g.LockStore();
            if (rc == VYQ_OK) {
                rc = vyq::SyncStore(inst);
            }
            if (rc != VYQ_OK) {
                return rc;
            }
            k = vyq::FindKey(inst->state, domainId, keyId);
        }
        if (k == nullptr) {
            return VYQ_ERR_NOT_FOUND;
        }
        // The comparison is strict, so a key expiring exactly now raises no notice. An expired key
        // still serves.
        if (k->expires < vyq::Now()) {
            VyqMkInfo info;
            vyq::FillInfo(inst, *k, &info);
            vyq::Queue(inst, YELT_NTF_USING_EXPIRED_MK, &info, sizeof(info));
        }
        vyq::Secret plain;
        plain.b = k->masked.b;
        // The copy is unmasked, so the masked key in the state stays unchanged.
        vyq::ApplyMask(inst, plain.data(), plain.size());
        uint8_t mac[32];
        unsigned int macLen = 0;
        // The master key is the HMAC key and the label is the message, so each label gives an
        // independent output from the same master key.
        bool ok = HMAC(EVP_sha256(), plain.data(), static_cast<int>(plain.size()),
                       reinterpret_cast<const uint8_t *>(label), strlen(label), mac, &macLen) != nullptr;
        if (ok) {
            memcpy(out, mac, outLen);
            *usedKeyId = k->id;
        }
        // The full 32-byte MAC is wiped on success and on failure.
        OPENSSL_cleanse(mac, sizeof(mac));
        return ok ? VYQ_OK : VYQ_ERR_CRYPTO;
    });
}

}  // extern "C"
