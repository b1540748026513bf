// Inner state of one key-store instance and the helpers the entry points share.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vyq.h"

namespace vyq {

// Bytes that held key material: wiped when they go.
struct Secret {
    std::vector<uint8_t> b;
    Secret() = default;
    explicit Secret(size_t n) : b(n, 0) {}
    Secret(const Secret &other) = default;
    Secret &operator=(const Secret &other)
    {
        if (this != &other) {
            Wipe();
            b = other.b;
        }
        return *this;
    }
    ~Secret() { Wipe(); }
    void Wipe()
    {
        if (!b.empty()) {
            OPENSSL_cleanse(b.data(), b.size());
        }
        b.clear();
    }
    uint8_t *data() { return b.data(); }
    const uint8_t *data() const { return b.data(); }
    size_t size() const { return b.size(); }
};

struct MasterKey {
    uint32_t domain = 0;
    uint32_t id = 0;
    uint16_t type = 3;
    uint8_t status = VYQ_MK_INACTIVE;
    uint8_t origin = 0;
    int64_t created = 0;
    int64_t expires = 0;
    Secret masked;  // material XOR the instance mask
};

struct Domain {
    VyqDomainInfo info{};
    bool hasKeyType = false;
    VyqDomainKeyType keyType{};
};

struct RootKey {
    uint16_t version = 1;
    uint16_t origin = 0;
    int64_t created = 0;
    int64_t expires = 0;
    uint32_t iterations = 10000;
    uint32_t lifeDays = 3650;
    uint8_t salt[16] = {};
    Secret material;                    // 32 bytes, unwrapped
    std::vector<uint8_t> hwPersistent;  // hardware root-key data
    std::vector<uint8_t> hwWrapped;     // material wrapped by the hardware
};

// Everything a store copy holds.
struct StoreState {
    uint64_t generation = 0;
    RootKey root;
    std::vector<Domain> domains;
    std::vector<MasterKey> keys;  // sorted by domain, then id
};

struct Notice {
    uint32_t code;
    std::vector<uint8_t> data;
    bool namePointer;  // data holds a name whose address goes first
};

struct Instance {
    YeltCallbacks cb{};
    bool hasTable = false;
    void *rec = nullptr;
    bool single = false;
    void *threadLock = nullptr;
    void *procLock = nullptr;
    bool inited = false;
    bool erased = false;
    uint32_t role = 0;
    std::string names[2];
    bool hw = false;
    VyqHwParams hwParams{};
    VyqAlgParams algParams{};
    void *hwHandle = nullptr;
    VyqRootKeyCfg rkCfg{3650, 10000, 0};
    StoreState state;
    Secret kek;            // derived from the root material
    uint64_t diskGen = 0;  // generation last seen on disk, in copy diskCopy
    int diskCopy = 0;      // the primary, or the standby while the primary cannot be read
    uint8_t mask[VYQ_MK_PLAIN_LEN_MAX + 16] = {};
    std::vector<Notice> pending;  // delivered after the locks are released
};

// Registry of live handles.
Instance *Lookup(uint64_t handle);
uint64_t Register(Instance *inst);
void Unregister(Instance *inst);
Instance *SingleInstance();

void Log(Instance *inst, int level, const char *function, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define VYQ_LOG(inst, level, ...) ::vyq::Log((inst), (level), __func__, __LINE__, __VA_ARGS__)

void Queue(Instance *inst, uint32_t code, const void *data, size_t len, bool namePointer = false);
void Deliver(Instance *inst, std::vector<Notice> &notes);  // call without locks

int64_t Now();
VyqDateTime ToDate(Instance *inst, int64_t t);
void FillInfo(Instance *inst, const MasterKey &k, VyqMkInfo *out);
void QueueMkChange(Instance *inst, const MasterKey &k, uint32_t change);

// Crypto helpers: 0 on success.
uint32_t RandomBytes(uint8_t *out, size_t len);
uint32_t DeriveKek(const RootKey &root, Secret &kek);
uint32_t Pbkdf2Digest(const EVP_MD *md, const uint8_t *pwd, size_t pwdLen, const uint8_t *salt, size_t saltLen,
                      uint32_t iter, uint8_t *out, size_t outLen);
uint32_t Pbkdf2(const uint8_t *pwd, size_t pwdLen, const uint8_t *salt, size_t saltLen, uint32_t iter, uint8_t *out,
                size_t outLen);
uint32_t GcmSeal(const uint8_t *key, const uint8_t *aad, size_t aadLen, const uint8_t *plain, size_t len,
                 std::vector<uint8_t> &out);  // iv | cipher | tag
uint32_t GcmOpen(const uint8_t *key, const uint8_t *aad, size_t aadLen, const uint8_t *in, size_t len,
                 Secret &plain);  // VYQ_ERR_MISMATCH when the tag fails
void ApplyMask(Instance *inst, uint8_t *data, size_t len);

// Master-key lookup in the state.
MasterKey *FindKey(StoreState &st, uint32_t domain, uint32_t id);
MasterKey *ActiveKey(StoreState &st, uint32_t domain);
Domain *FindDomain(StoreState &st, uint32_t id);
uint32_t MaxKeyId(const StoreState &st, uint32_t domain);
void InsertKey(StoreState &st, MasterKey &&k);

// Store access (vyq_store.cc); all under the process lock.
uint32_t LoadStore(Instance *inst, bool *created);  // reads both copies, restores a damaged one
uint32_t SyncStore(Instance *inst);                 // reloads when another process wrote
uint32_t PersistStore(Instance *inst);              // writes primary, then standby
uint32_t EraseStore(Instance *inst);
uint32_t ExportDomain(Instance *inst, const char *name, uint32_t domain);
uint32_t ImportDomain(Instance *inst, const char *name, uint32_t domain, uint32_t mode);
uint32_t ExportMkFile(Instance *inst, const char *name, const uint8_t *pwd, uint32_t pwdLen, uint32_t iter);
uint32_t ImportMkFile(Instance *inst, const char *name, const uint8_t *pwd, uint32_t pwdLen);
uint32_t NewRoot(Instance *inst, RootKey &root);  // fresh material, wrapped by the hardware when on

// Locks held for one call; released in reverse order.
class CallGuard {
public:
    CallGuard(Instance *inst, bool needInit, bool storeAccess);
    ~CallGuard();
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;
    uint32_t Result() const { return mResult; }
    uint32_t LockStore();  // takes the process lock later in the call
    void UnlockStore();    // gives it back before the lock itself goes

private:
    Instance *mInst;
    bool mThread = false;
    bool mProc = false;
    uint32_t mResult = VYQ_OK;
};

}  // namespace vyq
