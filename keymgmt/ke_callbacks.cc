// Platform callbacks handed to the key libraries: entropy, time and the
// hardware key manager here; key stores, locks and notifications in files of
// their own. FillCallbackTable wires all of them.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "keymgmt/ke_callbacks.h"

namespace ryx::keymgmt {

using namespace callbacks;

namespace {

// ---- entropy and time ----

int EntropyGet(uint8_t **slot, size_t size)
{
    // Sizes from 1 to 1024 bytes are accepted. A null slot, a zero size or a larger size returns 0
    // and leaves *slot untouched.
    if (slot == nullptr || size < 1 || size > 1024) {
        return 0;
    }
    // Returns 1 and hands the library a buffer that EntropyRelease must later wipe and free with
    // the same size.
    auto *buf = static_cast<uint8_t *>(malloc(size));
    if (buf == nullptr) {
        return 0;
    }
    // ReadRandomDevice returns 0 only when every requested byte was read. On any shortfall the
    // partly filled buffer is wiped before the slot is cleared.
    if (ReadRandomDevice(buf, static_cast<uint32_t>(size)) != 0) {
        WipeFree(buf, size);
        *slot = nullptr;
        return 0;
    }
    *slot = buf;
    return 1;
}

void EntropyRelease(uint8_t *buf, size_t size)
{
    // Accepts null, so the library may release a slot that EntropyGet left empty.
    if (buf != nullptr) {
        WipeFree(buf, size);
    }
}

int TimeConvert(const time_t *t, struct tm *out)
{
    // Converts to UTC, not local time. Returns 1 on success and 0 when either pointer is null or
    // gmtime_r fails.
    return t != nullptr && out != nullptr && gmtime_r(t, out) != nullptr ? 1 : 0;
}

// ---- hardware key manager: forwards to the installed KeHwCallBack ----

KeHwCallBack gHw{};

// Resolves the hardware parameter; 1007 or 3008 when the call cannot go on.
template <typename Fn>
int64_t HwEntry(void *rec, Fn KeHwCallBack::*entry, Fn *fn, void **param)
{
    // rec is the KeExtRecord that SetExtContext allocated for the context. Its cb holds hwParam,
    // which is passed unchanged as the first argument of each hardware callback.
    auto *ext = static_cast<KeExtRecord *>(rec);
    if (ext == nullptr || ext->cb == nullptr) {
        return KE_RET_NO_EXT_CONTEXT;
    }
    *fn = gHw.*entry;
    if (*fn == nullptr) {
        return KE_RET_HW_CALLBACK;
    }
    *param = ext->cb->hwParam;
    return 0;
}

// Each forwarder body is this one macro. It declares fn, param and rc, so it can appear only once
// per scope. The ## before __VA_ARGS__ drops the trailing comma when no arguments follow, as in
// HwUinitKeyMgr. The hardware result is returned as it is; a missing context or callback yields
// HwEntry's code instead.
#define KE_HW_FORWARD(entry, ...)                                 \
    decltype(KeHwCallBack::entry) fn = nullptr;                   \
    void *param = nullptr;                                        \
    int64_t rc = HwEntry(rec, &KeHwCallBack::entry, &fn, &param); \
    return rc != 0 ? rc : fn(param, ##__VA_ARGS__)

int64_t HwGetEncExtraData(void *rec, uint8_t **data, uint32_t *len)
{
    KE_HW_FORWARD(hwGetEncExtraData, data, len);
}
int64_t HwGetDecExtraData(void *rec, uint8_t **data, uint32_t *len)
{
    KE_HW_FORWARD(hwGetDecExtraData, data, len);
}
int64_t HwGetPersistentDataLen(void *rec, uint32_t *len)
{
    KE_HW_FORWARD(hwGetPersistentDataLen, len);
}
int64_t HwInitKeyMgr(void *rec, uint64_t p64, uint32_t p32)
{
    KE_HW_FORWARD(hwInitKeyMgr, p64, p32);
}
int64_t HwNewRootKey(void *rec, uint8_t *data, uint32_t *len, void **handle)
{
    KE_HW_FORWARD(hwNewRootKey, data, len, handle);
}
int64_t HwLoadRootKey(void *rec, const uint8_t *data, uint32_t len, void **handle)
{
    KE_HW_FORWARD(hwLoadRootKey, data, len, handle);
}
int64_t HwGetCipherLen(void *rec, uint32_t plainLen, uint32_t *cipherLen)
{
    KE_HW_FORWARD(hwGetCipherLen, plainLen, cipherLen);
}
int64_t HwEncData(void *rec, void *handle, uint8_t *extra, uint32_t extraLen, VyqHwBuffs *buffs)
{
    // A static_assert in ke_context.cc keeps VyqHwBuffs and KeHwBuffs the same size, so the
    // buffers pass through by reinterpretation.
    KE_HW_FORWARD(hwEncData, handle, extra, extraLen, reinterpret_cast<KeHwBuffs *>(buffs));
}
int64_t HwDecData(void *rec, void *handle, uint8_t *extra, uint32_t extraLen, VyqHwBuffs *buffs)
{
    KE_HW_FORWARD(hwDecData, handle, extra, extraLen, reinterpret_cast<KeHwBuffs *>(buffs));
}
int64_t HwUnLoadRootKey(void *rec, void *handle)
{
    KE_HW_FORWARD(hwUnLoadRootKey, handle);
}
int64_t HwRemoveKey(void *rec, void *handle)
{
    KE_HW_FORWARD(hwRemoveKey, handle);
}
int64_t HwUinitKeyMgr(void *rec)
{
    KE_HW_FORWARD(hwUinitKeyMgr);
}

bool HwTableComplete(const KeHwCallBack *t)
{
    // All twelve entries must be non-null. A partial table is refused whole rather than installed.
    return t->hwDecData && t->hwEncData && t->hwGetCipherLen && t->hwGetEncExtraData && t->hwGetPersistentDataLen &&
           t->hwLoadRootKey && t->hwNewRootKey && t->hwInitKeyMgr && t->hwUnLoadRootKey && t->hwRemoveKey &&
           t->hwGetDecExtraData && t->hwUinitKeyMgr;
}

}  // namespace

void WipeFree(void *p, size_t len)
{
    if (p != nullptr) {
        // Zeroes len bytes before freeing, so key material does not linger in freed heap. len must
        // not exceed the allocation.
        OPENSSL_cleanse(p, len);
        free(p);
    }
}

uint32_t ReadRandomDevice(uint8_t *buf, uint32_t len)
{
    // Counts every call, including those with a null buffer.
    gRandomDeviceReads.fetch_add(1, std::memory_order_relaxed);
    long values[2] = {0, 0};
    bool read[2] = {false, false};
    // Only a warning comes of these two files. If either cannot be opened or parsed, the
    // comparison is skipped. For example, a threshold of 64 with 20 available logs the warning,
    // but the read still goes ahead.
    const char *files[2] = {"/proc/sys/kernel/random/read_wakeup_threshold", "/proc/sys/kernel/random/entropy_avail"};
    for (int i = 0; i < 2; ++i) {
        FILE *f = fopen(files[i], "r");
        if (f == nullptr) {
            continue;
        }
        char text[32] = {};
        if (fgets(text, sizeof(text), f) != nullptr) {
            char *end = nullptr;
            values[i] = strtol(text, &end, 10);
            read[i] = end != text;
        }
        fclose(f);
    }
    if (read[0] && read[1] && values[1] < values[0]) {
        KeStderr(kLevelWarn, "entropy may not enough");
    }
    if (buf == nullptr) {
        // 15 is the only failure code. 0 means exactly len bytes were read from /dev/random; a
        // short read also gives 15.
        return 15;
    }
    FILE *dev = fopen("/dev/random", "rb");
    if (dev == nullptr) {
        return 15;
    }
    size_t got = fread(buf, 1, len, dev);
    fclose(dev);
    return got == len ? 0 : 15;
}

void FillCallbackTable(uint32_t kind, uint16_t version, bool enableHw, YeltCallbacks *table)
{
    // The table is built in a zeroed local and copied at the end, so every entry not assigned here
    // reaches the caller as null. That includes the hardware entries when hardware is disabled.
    YeltCallbacks t{};
    // Version 1 keeps key stores as memory images and any other version as files. CheckInitConfig
    // has already refused versions above 1.
    if (version == 1) {
        t.open = MemOpen;
        t.close = MemClose;
        t.read = MemRead;
        t.write = MemWrite;
        t.flush = MemFlush;
        t.remove = MemRemove;
        t.tell = MemTell;
        t.seek = MemSeek;
        t.eof = MemEof;
        t.lastError = MemLastError;
        t.exists = MemExists;
    } else {
        t.open = FileOpen;
        t.close = FileClose;
        t.read = FileRead;
        t.write = FileWrite;
        t.flush = FileFlush;
        t.remove = FileRemove;
        t.tell = FileTell;
        t.seek = FileSeek;
        t.eof = FileEof;
        t.lastError = LastError;
        t.exists = FileExists;
    }
    t.threadLockCreate = ThreadLockCreate;
    t.threadLockDestroy = ThreadLockDestroy;
    t.threadLock = ThreadLock;
    t.threadUnlock = ThreadUnlock;
    // Held contexts get the per-context process lock, log and notify variants; global contexts get
    // the process-wide ones.
    bool held = kind == kKindHeld;
    t.procLockCreate = held ? ProcLockCreateHeld : ProcLockCreateGlobal;
    t.procLockDestroy = ProcLockDestroy;
    t.procLock = ProcLock;
    t.procUnlock = ProcUnlock;
    t.log = held ? LogHeld : LogGlobal;
    t.notify = held ? NotifyHeld : NotifyGlobal;
    t.eventPump = EventPump;
    t.entropyGet = EntropyGet;
    t.entropyRelease = EntropyRelease;
    t.timeConvert = TimeConvert;
    // Hardware forwarders go only to held contexts with enableHw set. Even then they fail with
    // KE_RET_HW_CALLBACK until KeSetHwCallBackEx installs a table.
    if (held && enableHw) {
        t.hwGetEncExtraData = HwGetEncExtraData;
        t.hwGetDecExtraData = HwGetDecExtraData;
        t.hwGetPersistentDataLen = HwGetPersistentDataLen;
        t.hwInitKeyMgr = HwInitKeyMgr;
        t.hwNewRootKey = HwNewRootKey;
        t.hwLoadRootKey = HwLoadRootKey;
        t.hwGetCipherLen = HwGetCipherLen;
        t.hwEncData = HwEncData;
        t.hwDecData = HwDecData;
        t.hwUnLoadRootKey = HwUnLoadRootKey;
        t.hwRemoveKey = HwRemoveKey;
        t.hwUinitKeyMgr = HwUinitKeyMgr;
    }
    *table = t;
}

const KeHwCallBack *InstalledHw()
{
    // Gives read access to the shared table, which stays zeroed until KeSetHwCallBackEx succeeds.
    return &gHw;
}

}  // namespace ryx::keymgmt

using namespace ryx::keymgmt;

extern "C" uint32_t KeSetHwCallBackEx(const KeHwCallBack *table)
{
    std::lock_guard<std::mutex> guard(SetterMutex());
    // This mutex is shared with the Ex logger and notification setters in ke_context.cc.
    if (table == nullptr || !HwTableComplete(table)) {
        return KE_RET_HW_CALLBACK;
    }
    // Only the first complete table is kept. Later calls still return KE_RET_SUCCESS but leave gHw
    // unchanged.
    if (gHw.hwDecData == nullptr) {
        gHw = *table;
    }
    return KE_RET_SUCCESS;
}
