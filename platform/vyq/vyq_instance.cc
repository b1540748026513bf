// Instance registry, locks, log lines, notifications and the crypto helpers.
#include "vyq_instance.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace vyq {
namespace {

// Guards every access to gRegistry; Lookup, Register and Unregister each hold it for the whole set
// operation.
std::mutex gRegistryMutex;
// Set of live Instance pointers, created by the first Register; Lookup and Unregister treat a null
// set as empty.
std::set<Instance *> *gRegistry = nullptr;

}  // namespace

// A handle is the instance's address as an integer. It resolves only while that address is in the
// registry, so a handle that was never registered, or has been unregistered, yields nullptr
// instead of being dereferenced.
Instance *Lookup(uint64_t handle)
{
    auto *inst = reinterpret_cast<Instance *>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> guard(gRegistryMutex);
    if (inst == nullptr || gRegistry == nullptr || gRegistry->count(inst) == 0) {
        return nullptr;
    }
    return inst;
}

uint64_t Register(Instance *inst)
{
    std::lock_guard<std::mutex> guard(gRegistryMutex);
    if (gRegistry == nullptr) {
        gRegistry = new std::set<Instance *>();
    }
    gRegistry->insert(inst);
    // The returned handle is the same address widened to 64 bits, which Lookup converts back.
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(inst));
}

void Unregister(Instance *inst)
{
    std::lock_guard<std::mutex> guard(gRegistryMutex);
    if (gRegistry != nullptr) {
        gRegistry->erase(inst);
    }
}

Instance *SingleInstance()
{
    // Lives for the whole process: callers may hold its handle at exit.
    static Instance *single = [] {
        // Built once, on the first call, through the local static; it is marked single and
        // registered so that Lookup accepts its handle.
        auto *inst = new Instance();
        inst->single = true;
        Register(inst);
        return inst;
    }();
    return single;
}

// Does nothing unless the instance has a callback table with a log function. The message is
// formatted into a 1024-byte buffer, so longer text is cut to 1023 characters, and a formatting
// error drops the line.
void Log(Instance *inst, int level, const char *function, int line, const char *fmt, ...)
{
    if (inst == nullptr || !inst->hasTable || inst->cb.log == nullptr) {
        return;
    }
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    inst->cb.log(inst->rec, level, "VYQ", function, line, text);
}

// Copies the payload bytes into the pending list, so the caller's buffer need not outlive the
// call; a null pointer or zero length queues the code with no data. CallGuard's destructor hands
// the list to Deliver.
void Queue(Instance *inst, uint32_t code, const void *data, size_t len, bool namePointer)
{
    Notice n{code, {}, namePointer};
    if (data != nullptr && len > 0) {
        const auto *p = static_cast<const uint8_t *>(data);
        n.data.assign(p, p + len);
    }
    inst->pending.push_back(std::move(n));
}

// Hands each notice to the notify callback in queue order; the notices are dropped when there is
// no table or notify function.
void Deliver(Instance *inst, std::vector<Notice> &notes)
{
    if (!inst->hasTable || inst->cb.notify == nullptr) {
        return;
    }
    for (auto &n : notes) {
        if (n.namePointer) {
            // The data starts with the address of the name.
            n.data.push_back(0);
            // The zero appended above terminates the name bytes, and the callback receives the
            // address of a pointer to them rather than the bytes themselves.
            const char *name = reinterpret_cast<const char *>(n.data.data());
            inst->cb.notify(inst->rec, n.code, &name);
        } else {
            // Other notices pass their bytes directly, or nullptr when they carry none.
            inst->cb.notify(inst->rec, n.code, n.data.empty() ? nullptr : n.data.data());
        }
    }
}

int64_t Now()
{
    return static_cast<int64_t>(time(nullptr));
}

// Converts seconds through the timeConvert callback, which must return 1; any other result, or no
// callback, gives an all-zero date. tm_year counts from 1900 and tm_mon from 0, hence the offsets.
VyqDateTime ToDate(Instance *inst, int64_t t)
{
    VyqDateTime d{};
    struct tm tmv {};
    time_t tt = static_cast<time_t>(t);
    if (inst->cb.timeConvert == nullptr || inst->cb.timeConvert(&tt, &tmv) != 1) {
        return d;
    }
    d.year = static_cast<uint16_t>(tmv.tm_year + 1900);
    d.month = static_cast<uint8_t>(tmv.tm_mon + 1);
    d.day = static_cast<uint8_t>(tmv.tm_mday);
    d.hour = static_cast<uint8_t>(tmv.tm_hour);
    d.minute = static_cast<uint8_t>(tmv.tm_min);
    d.second = static_cast<uint8_t>(tmv.tm_sec);
    d.weekday = static_cast<uint8_t>(tmv.tm_wday);
    return d;
}

void FillInfo(Instance *inst, const MasterKey &k, VyqMkInfo *out)
{
    VyqMkInfo info{};
    info.domainId = k.domain;
    info.keyId = k.id;
    info.keyType = k.type;
    info.status = k.status;
    info.origin = k.origin;
    info.created = ToDate(inst, k.created);
    info.expires = ToDate(inst, k.expires);
    // The info is built in a zero-initialised local and copied whole, so fields and padding not
    // set above reach out as zeros.
    memcpy(out, &info, sizeof(info));
}

void QueueMkChange(Instance *inst, const MasterKey &k, uint32_t change)
{
    VyqMkChangeNotice n{};
    FillInfo(inst, k, &n.info);
    n.changeType = change;
    // Queue copies the notice bytes, and the notify callback sees them only after the call's locks
    // are released.
    Queue(inst, YELT_NTF_MK_CHANGED, &n, sizeof(n));
}

uint32_t RandomBytes(uint8_t *out, size_t len)
{
    // Draws from OpenSSL's private random stream; len is narrowed to int.
    return RAND_priv_bytes(out, static_cast<int>(len)) == 1 ? VYQ_OK : VYQ_ERR_CRYPTO;
}

uint32_t Pbkdf2(const uint8_t *pwd, size_t pwdLen, const uint8_t *salt, size_t saltLen, uint32_t iter, uint8_t *out,
                size_t outLen)
{
    return Pbkdf2Digest(EVP_sha256(), pwd, pwdLen, salt, saltLen, iter, out, outLen);
}

uint32_t Pbkdf2Digest(const EVP_MD *md, const uint8_t *pwd, size_t pwdLen, const uint8_t *salt, size_t saltLen,
                      uint32_t iter, uint8_t *out, size_t outLen)
{
    // A null pwd is allowed when pwdLen is 0: the address of this byte is passed instead, so
    // OpenSSL never gets a null password pointer.
    static const uint8_t empty = 0;
    // An iteration count of 0 is raised to 1; every length is narrowed to int.
    int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pwdLen > 0 ? pwd : &empty), static_cast<int>(pwdLen),
                               salt, static_cast<int>(saltLen), static_cast<int>(std::max<uint32_t>(iter, 1)), md,
                               static_cast<int>(outLen), out);
    return ok == 1 ? VYQ_OK : VYQ_ERR_CRYPTO;
}

uint32_t DeriveKek(const RootKey &root, Secret &kek)
{
    // Derivation needs the unwrapped 32-byte material. An empty blob, which Serialize writes for a
    // hardware root, fails here unless HwUnwrap has filled it.
    if (root.material.size() != 32) {
        return VYQ_ERR_KSF_CORRUPT;
    }
    kek.Wipe();
    kek.b.resize(32);
    // PBKDF2-HMAC-SHA-256 over the material, with the root's salt and iteration count, yields the
    // 32-byte AES-256 key.
    return Pbkdf2(root.material.data(), root.material.size(), root.salt, sizeof(root.salt), root.iterations, kek.data(),
                  kek.size());
}

uint32_t GcmSeal(const uint8_t *key, const uint8_t *aad, size_t aadLen, const uint8_t *plain, size_t len,
                 std::vector<uint8_t> &out)
{
    // Layout is a 12-byte random IV, then the ciphertext (as long as the plaintext, since GCM is a
    // stream mode), then a 16-byte tag. A 32-byte key therefore seals to 60 bytes.
    out.assign(12 + len + 16, 0);
    if (RandomBytes(out.data(), 12) != VYQ_OK) {
        return VYQ_ERR_CRYPTO;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return VYQ_ERR_NO_MEMORY;
    }
    int n = 0;
    // The chain stops at the first failing step. The AAD and plaintext updates are skipped when
    // empty, and the tag is read only after Final.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data()) == 1 &&
              (aadLen == 0 || EVP_EncryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadLen)) == 1) &&
              (len == 0 || EVP_EncryptUpdate(ctx, out.data() + 12, &n, plain, static_cast<int>(len)) == 1) &&
              EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? VYQ_OK : VYQ_ERR_CRYPTO;
}

uint32_t GcmOpen(const uint8_t *key, const uint8_t *aad, size_t aadLen, const uint8_t *in, size_t len, Secret &plain)
{
    // 28 is the IV plus the tag. Anything shorter cannot hold a sealed value, and exactly 28 opens
    // to an empty plaintext.
    if (len < 28) {
        return VYQ_ERR_KSF_CORRUPT;
    }
    size_t clen = len - 28;
    plain.Wipe();
    plain.b.resize(clen);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return VYQ_ERR_NO_MEMORY;
    }
    int n = 0;
    uint8_t tag[16];
    // The tag is the last 16 bytes: len 60 gives clen 32 and a tag at offset 44.
    memcpy(tag, in + 12 + clen, 16);
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, in) == 1 &&
              (aadLen == 0 || EVP_DecryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadLen)) == 1) &&
              (clen == 0 || EVP_DecryptUpdate(ctx, plain.data(), &n, in + 12, static_cast<int>(clen)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    uint8_t fin[16];
    // Final checks the tag; GCM emits no bytes here, so fin only satisfies the call.
    bool tagOk = ok && EVP_DecryptFinal_ex(ctx, fin, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!tagOk) {
        plain.Wipe();
        // A setup failure reports VYQ_ERR_CRYPTO, while a failed tag check (wrong key, wrong AAD
        // or altered bytes) reports VYQ_ERR_MISMATCH. Either way no partial plaintext is left in
        // plain.
        return ok ? VYQ_ERR_MISMATCH : VYQ_ERR_CRYPTO;
    }
    return VYQ_OK;
}

void ApplyMask(Instance *inst, uint8_t *data, size_t len)
{
    // XOR with the per-instance mask: applying it twice restores the bytes, and bytes past the
    // mask's length are left as they are.
    for (size_t i = 0; i < len && i < sizeof(inst->mask); ++i) {
        data[i] ^= inst->mask[i];
    }
}

MasterKey *FindKey(StoreState &st, uint32_t domain, uint32_t id)
{
    // Linear scan that returns the first match in sort order.
    for (auto &k : st.keys) {
        if (k.domain == domain && k.id == id) {
            return &k;
        }
    }
    return nullptr;
}

MasterKey *ActiveKey(StoreState &st, uint32_t domain)
{
    // Returns the first active key of the domain in the sorted list, so if several are active the
    // lowest id wins.
    for (auto &k : st.keys) {
        if (k.domain == domain && k.status == VYQ_MK_ACTIVE) {
            return &k;
        }
    }
    return nullptr;
}

Domain *FindDomain(StoreState &st, uint32_t id)
{
    for (auto &d : st.domains) {
        if (d.info.domainId == id) {
            return &d;
        }
    }
    return nullptr;
}

uint32_t MaxKeyId(const StoreState &st, uint32_t domain)
{
    // Stays 0 when the domain has no keys.
    uint32_t max = 0;
    for (const auto &k : st.keys) {
        if (k.domain == domain) {
            max = std::max(max, k.id);
        }
    }
    return max;
}

void InsertKey(StoreState &st, MasterKey &&k)
{
    // Finds the first key ordered after k, so inserting there keeps the list sorted by domain,
    // then id. Inserting (2,5) into (1,9),(2,3),(2,8) lands before (2,8).
    auto pos = std::find_if(st.keys.begin(), st.keys.end(), [&](const MasterKey &o) {
        return o.domain > k.domain || (o.domain == k.domain && o.id > k.id);
    });
    st.keys.insert(pos, std::move(k));
}

CallGuard::CallGuard(Instance *inst, bool needInit, bool storeAccess) : mInst(inst)
{
    // The order is: validate, thread lock, init check, then optionally the process lock. mResult
    // records the first failure, and the destructor undoes only the steps that succeeded.
    if (inst == nullptr) {
        mResult = VYQ_ERR_INVALID_ARG;
        return;
    }
    if (!inst->hasTable || inst->threadLock == nullptr) {
        mResult = VYQ_ERR_NOT_INIT;
        return;
    }
    if (inst->cb.threadLock(inst->threadLock) != 1) {
        mResult = VYQ_ERR_CALLBACK;
        return;
    }
    // Set before the init check so that the destructor releases the thread lock even when the
    // guard fails with VYQ_ERR_NOT_INIT.
    mThread = true;
    // An erased store counts as uninitialised, so after EraseStore every call that needs init is
    // refused.
    if (needInit && (!inst->inited || inst->erased)) {
        mResult = VYQ_ERR_NOT_INIT;
        return;
    }
    if (storeAccess) {
        mResult = LockStore();
    }
}

uint32_t CallGuard::LockStore()
{
    // A second call while the lock is held returns success without locking again.
    if (mProc) {
        return VYQ_OK;
    }
    // A missing process lock is reported as a callback failure.
    if (mInst->procLock == nullptr || mInst->cb.procLock(mInst->procLock) != 1) {
        return VYQ_ERR_CALLBACK;
    }
    mProc = true;
    return VYQ_OK;
}

void CallGuard::UnlockStore()
{
    if (mProc) {
        mInst->cb.procUnlock(mInst->procLock);
        mProc = false;
    }
}

CallGuard::~CallGuard()
{
    // Pending notices are taken while the thread lock is still held, so notices another thread
    // queues afterwards stay for that thread's own guard. They are delivered only after both locks
    // are released, as Deliver requires.
    std::vector<Notice> notes;
    if (mThread) {
        notes.swap(mInst->pending);
    }
    UnlockStore();
    if (mThread) {
        mInst->cb.threadUnlock(mInst->threadLock);
        Deliver(mInst, notes);
    }
}

}  // namespace vyq
