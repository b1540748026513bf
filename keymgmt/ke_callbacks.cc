// Platform callbacks handed to the key libraries: key stores as files or
// memory buffers, thread and process locks, log lines, notifications,
// entropy, time and the hardware key manager.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chkmem.h"
#include "keymgmt/ke_internal.h"

namespace ryx::keymgmt {
namespace {

constexpr int kErr = kLevelError;

// ---- key stores as files (version 0) ----

int Fd(void *h)
{
    return *static_cast<int *>(h);
}

void *FileOpen(const char *name, int mode)
{
    if (name == nullptr || strnlen(name, KE_PATH_LEN + 1) > KE_PATH_LEN) {
        KeStderr(kErr, "filePathName is wrong");
        return nullptr;
    }
    int flags;
    switch (mode) {
        case 0:
            flags = O_RDONLY;
            break;
        case 1:
            flags = O_WRONLY | O_CREAT;
            break;
        case 2:
            flags = O_RDWR | O_CREAT;
            break;
        default:
            return nullptr;
    }
    int *h = static_cast<int *>(malloc(sizeof(int)));
    if (h == nullptr) {
        return nullptr;
    }
    *h = open(name, flags | O_CLOEXEC, 0600);
    if (*h < 0) {
        free(h);
        return nullptr;
    }
    return h;
}

int FileClose(void *h)
{
    if (h == nullptr) {
        return -1;
    }
    int rc = close(Fd(h));
    free(h);
    return rc;
}

// Moves exactly size bytes, repeating interrupted and partial transfers.
template <typename Io, typename Buf>
bool TransferAll(Io io, Buf buf, size_t size, void *h)
{
    size_t done = 0;
    while (h != nullptr && done < size) {
        ssize_t n = io(Fd(h), buf + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done == size;
}

int FileRead(void *buf, size_t size, void *h)
{
    if (!TransferAll(read, static_cast<uint8_t *>(buf), size, h)) {
        KeStderr(kErr, "read error in callback");
        return 0;
    }
    return 1;
}

int FileWrite(const void *buf, size_t size, void *h)
{
    if (!TransferAll(write, static_cast<const uint8_t *>(buf), size, h)) {
        KeStderr(kErr, "write error in callback");
        return 0;
    }
    return 1;
}

int FileFlush(void *h)
{
    return h == nullptr ? -1 : fsync(Fd(h));
}

int FileRemove(const char *name)
{
    return remove(name);
}

int64_t FileTell(void *h)
{
    return h == nullptr ? -1 : lseek(Fd(h), 0, SEEK_CUR);
}

int64_t FileSeek(void *h, int64_t offset, int whence)
{
    if (h == nullptr || whence < 0 || whence > 2) {
        return -1;
    }
    static const int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return lseek(Fd(h), offset, kWhence[whence]);
}

int FileEof(void *h, int *flag)
{
    if (h == nullptr || flag == nullptr) {
        return -1;
    }
    off_t cur = lseek(Fd(h), 0, SEEK_CUR);
    off_t end = cur < 0 ? -1 : lseek(Fd(h), 0, SEEK_END);
    if (end < 0 || lseek(Fd(h), cur, SEEK_SET) != cur) {
        return -1;
    }
    *flag = cur == end ? 1 : 0;
    return 0;
}

int LastError()
{
    return errno;
}

int FileExists(const char *name)
{
    struct stat st;
    if (stat(name, &st) == 0) {
        return 1;
    }
    return errno == ENOENT || errno == ENOTDIR ? 0 : 1;
}

// ---- key stores as memory buffers (version 1), named "0x<addr>_<len>" ----

struct MemHandle {
    uint8_t *start;
    size_t len;
    size_t pos;
};

bool ParseMemName(const char *name, uint8_t **start, size_t *len, bool quiet)
{
    if (name == nullptr || name[0] != '0' || (name[1] != 'x' && name[1] != 'X')) {
        if (!quiet) {
            KeStderr(kErr, "filePathName is not begin with 0x or 0X");
        }
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long addr = strtoull(name + 2, &end, 16);
    unsigned long long n = 0;
    if (errno == 0 && end != name + 2 && *end == '_' && end[1] >= '0' && end[1] <= '9') {
        char *tail = nullptr;
        n = strtoull(end + 1, &tail, 10);
        if (errno != 0 || *tail != '\0' || n > UINT32_MAX) {
            n = 0;
        }
    }
    if (addr == 0 || n == 0) {
        if (!quiet) {
            KeStderr(kErr, "ksf byte is null in filePathName");
        }
        return false;
    }
    *start = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(addr));
    *len = static_cast<size_t>(n);
    return true;
}

void *MemOpen(const char *name, int mode)
{
    uint8_t *start = nullptr;
    size_t len = 0;
    if (!ParseMemName(name, &start, &len, false)) {
        KeStderr(kErr, "filePathName is invalid");
        return nullptr;
    }
    auto *h = static_cast<MemHandle *>(calloc(1, sizeof(MemHandle)));
    if (h != nullptr) {
        *h = {start, len, 0};
    }
    return h;
}

int MemClose(void *h)
{
    free(h);
    return 0;
}

int MemRead(void *buf, size_t size, void *h)
{
    auto *m = static_cast<MemHandle *>(h);
    if (m == nullptr || buf == nullptr || m->len - m->pos < size) {
        KeStderr(kErr, "read error in rest len");
        return 0;
    }
    if (size > 0 && memcpy_s(buf, size, m->start + m->pos, size) != 0) {
        KeStderr(kErr, "read error in memcpy_s");
        return 0;
    }
    m->pos += size;
    return 1;
}

int MemWrite(const void *, size_t, void *)
{
    return 1;  // memory key stores never change
}

int MemFlush(void *)
{
    return 0;
}

int MemRemove(const char *)
{
    return 0;
}

int MemLastError()
{
    return 0;
}

int64_t MemTell(void *h)
{
    auto *m = static_cast<MemHandle *>(h);
    return m == nullptr ? -1 : static_cast<int64_t>(m->pos);
}

// A cursor outside the buffer would let the next read copy foreign memory:
// such a seek fails and leaves the cursor where it was.
int64_t MemSeek(void *h, int64_t offset, int whence)
{
    auto *m = static_cast<MemHandle *>(h);
    if (m == nullptr || whence < 0 || whence > 2) {
        return -1;
    }
    int64_t base = whence == 0 ? 0 : (whence == 1 ? static_cast<int64_t>(m->pos) : static_cast<int64_t>(m->len));
    if ((offset < 0 && base < -offset) || (offset > 0 && offset > static_cast<int64_t>(m->len) - base)) {
        return -1;
    }
    m->pos = static_cast<size_t>(base + offset);
    return 0;
}

int MemEof(void *h, int *flag)
{
    auto *m = static_cast<MemHandle *>(h);
    if (m == nullptr || flag == nullptr) {
        return -1;
    }
    *flag = m->pos == m->len ? 1 : 0;
    return 0;
}

int MemExists(const char *name)
{
    uint8_t *start = nullptr;
    size_t len = 0;
    if (!ParseMemName(name, &start, &len, true)) {
        KeStderr(kErr, "memory path not exist");
        return 0;
    }
    return 1;
}

// ---- thread lock ----

int ThreadLockCreate(void **slot)
{
    if (slot == nullptr) {
        KeStderr(kErr, "phMutex is NULL");
        return 0;
    }
    if (*slot != nullptr) {
        KeStderr(kErr, "phMutex already exist");
        return 0;
    }
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr) {
        KeStderr(kErr, "alloc vyq thread lock failure");
        return 0;
    }
    if (pthread_mutex_init(m, nullptr) != 0) {
        KeStderr(kErr, "init vyq thread lock failure");
        free(m);
        return 0;
    }
    *slot = m;
    return 1;
}

void ThreadLockDestroy(void *m)
{
    if (m == nullptr) {
        KeStderr(kErr, "phMutex is NULL");
        return;
    }
    if (pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m)) != 0) {
        KeStderr(kErr, "Failed to pthread_mutex_destroy");
    }
    free(m);
}

int ThreadLock(void *m)
{
    if (m == nullptr) {
        KeStderr(kErr, "phMutex is NULL");
        return 0;
    }
    if (pthread_mutex_lock(static_cast<pthread_mutex_t *>(m)) != 0) {
        KeStderr(kErr, "Failed to lock mutex");
        return 0;
    }
    return 1;
}

int ThreadUnlock(void *m)
{
    if (m == nullptr) {
        KeStderr(kErr, "phMutex is NULL");
        return 0;
    }
    if (pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m)) != 0) {
        KeStderr(kErr, "Failed to unlock mutex");
        return 0;
    }
    return 1;
}

// ---- process lock: one System V semaphore per key ----

struct SemHandle {
    int id;
};

bool PermOk(uint32_t perm)
{
    return perm >= 0600 && perm <= 0660;
}

int CreateSem(const LogTarget &t, uint32_t perm, uint32_t key, void **slot)
{
    if (!PermOk(perm)) {
        KeLog(t, kErr, "sem perm not match %o", perm);
        return 0;
    }
    if (slot == nullptr) {
        KeLog(t, kErr, "pSem is NULL");
        return 0;
    }
    if (*slot != nullptr) {
        KeLog(t, kErr, "pSem already exist");
    }
    auto *h = static_cast<SemHandle *>(malloc(sizeof(SemHandle)));
    if (h == nullptr) {
        KeLog(t, kErr, "Failed to get memory");
        return 0;
    }
    bool ok = false;
    if (!PermOk(perm)) {
        KeLog(t, kErr, "sem perm not match when create sem %o", perm);
    } else if (key < KE_SEM_KEY_MIN || key > KE_SEM_KEY_MAX) {
        KeLog(t, kErr, "sem key not match when create sem %x", key);
    } else {
        h->id = semget(static_cast<key_t>(key), 1, IPC_CREAT | IPC_EXCL | static_cast<int>(perm));
        if (h->id >= 0) {
            KeLog(t, kLevelInfo, "create process lock for %d", static_cast<int>(key));
            KeLog(t, kLevelInfo, "create sem  %d", h->id);
            if (semctl(h->id, 0, SETVAL, 1) == 0) {
                ok = true;
            } else {
                KeLog(t, kErr, "set sem value errno=%i", errno);
            }
        } else if (errno == EEXIST) {
            KeLog(t, kLevelInfo, "create process lock for %d", static_cast<int>(key));
            h->id = semget(static_cast<key_t>(key), 1, static_cast<int>(perm));
            if (h->id >= 0) {
                KeLog(t, kLevelInfo, "get sem  %d", h->id);
                ok = true;
            } else {
                KeLog(t, kErr, "get sem errno = %i", errno);
            }
        } else {
            KeLog(t, kErr, "create sem error errno = %i", errno);
        }
    }
    if (!ok) {
        KeLog(t, kErr, "Failed to CreateSem");
        free(h);
        return 0;
    }
    *slot = h;
    return 1;
}

int ProcLockCreateGlobal(void *, void **slot)
{
    return CreateSem(GlobalTarget(), gSemPerm.load(std::memory_order_relaxed),
                     gSemKey.load(std::memory_order_relaxed), slot);
}

LogTarget HeldTarget(const KeExtRecord *ext)
{
    return {kKindHeld, ext->cb->logParam};
}

int ProcLockCreateHeld(void *rec, void **slot)
{
    auto *ext = static_cast<KeExtRecord *>(rec);
    if (ext == nullptr || ext->cb == nullptr) {
        return 0;
    }
    return CreateSem(HeldTarget(ext), ext->semPerm, ext->semKey, slot);
}

void ProcLockDestroy(void *h)
{
    if (h == nullptr) {
        KeStderr(kErr, "pSem is NULL");
        return;
    }
    if (static_cast<SemHandle *>(h)->id < 0) {
        KeStderr(kErr, "Invalid sem");
        return;
    }
    free(h);
}

int SemStep(void *h, short op)
{
    if (h == nullptr || static_cast<SemHandle *>(h)->id < 0) {
        return 0;
    }
    struct sembuf b {0, op, SEM_UNDO};
    int rc;
    do {
        rc = semop(static_cast<SemHandle *>(h)->id, &b, 1);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 1 : 0;
}

int ProcLock(void *h)
{
    if (SemStep(h, -1) != 1) {
        KeStderr(kErr, "add sem proc lock failed");
        return 0;
    }
    return 1;
}

int ProcUnlock(void *h)
{
    if (SemStep(h, 1) != 1) {
        KeStderr(kErr, "failed to release sem proc lock failed");
        return 0;
    }
    return 1;
}

// ---- log lines and notifications ----

void LogLine(const LogTarget &t, int level, const char *module, const char *function, int line, const char *text)
{
    if (module == nullptr || module[0] == '\0' || function == nullptr || text == nullptr) {
        KeLog(t, kErr, "module name or function name or logCtx invalid");
        return;
    }
    switch (level) {
        case 0:
            KeLog(t, kLevelInfo, "M:%s-F:%s-L:%d:%s\n", module, function, line, text);
            break;
        case 1:
            KeLog(t, kLevelWarn, "M:%s-F:%s-L:%d:%s\n", module, function, line, text);
            break;
        case 2:
            KeLog(t, kErr, "M:%s-F:%s-L:%d:%s\n", module, function, line, text);
            break;
        default:
            KeLog(t, kErr, "level not match M:%s-F:%s-L:%d:%s\n", module, function, line, text);
            break;
    }
}

void LogGlobal(void *, int level, const char *module, const char *function, int line, const char *text)
{
    LogLine(GlobalTarget(), level, module, function, line, text);
}

void LogHeld(void *rec, int level, const char *module, const char *function, int line, const char *text)
{
    auto *ext = static_cast<KeExtRecord *>(rec);
    if (ext != nullptr && ext->cb != nullptr) {
        LogLine(HeldTarget(ext), level, module, function, line, text);
    }
}

const char *ChangeName(uint32_t change)
{
    static const char *const kNames[] = {"Active", "InActive", "Remove", "ToBeActive"};
    return change < 4 ? kNames[change] : "Unknow";
}

void Notify(const LogTarget &t, const KeExtRecord *ext, uint32_t code, const void *data)
{
    switch (code) {
        case 1: {
            int32_t days = -1;
            if (data != nullptr) {
                memcpy(&days, static_cast<const uint8_t *>(data) + 24, sizeof(days));
            }
            KeLog(t, kLevelWarn, "Notify YELT_VYQ_NTF_RK_EXPIRE,Rk will be expired after remainDays=%d", days);
            break;
        }
        case 3: {
            if (data == nullptr) {
                break;
            }
            KeMkInfo info;
            uint32_t change = 0;
            memcpy(&info, data, sizeof(info));
            memcpy(&change, static_cast<const uint8_t *>(data) + sizeof(info), sizeof(change));
            KeLog(t, kLevelInfo, "[pid:%d] master key (domainID=%u;keyID=%u) had been %s", ProcessId(),
                  info.domainId, info.keyId, ChangeName(change));
            KeLog(t, kLevelInfo,
                  "Notify code is YELT_VYQ_NTF_MK_CHANGED,master key had been changed,changeType=%d",
                  static_cast<int>(change));
            if (ext == nullptr) {
                KeMkHasChangedCallback cb = gMkCb.load(std::memory_order_relaxed);
                if (cb != nullptr) {
                    cb(&info);
                }
            } else {
                KeMkHasChangedCallbackEx cb = gMkCbEx.load(std::memory_order_relaxed);
                if (cb != nullptr) {
                    cb(ext->cb->notifyParam, &info);
                }
            }
            LogKeyTableHeader(t);
            LogKeyRow(t, &info);
            break;
        }
        case 4:
            KeLog(t, kLevelWarn, "Notify code is YELT_VYQ_NTF_USING_EXPIRED_MK");
            break;
        case 5:
            KeLog(t, kErr, "Notify code is YELT_VYQ_NTF_KEY_STORE_CORRUPT, the key file is corrupt");
            break;
        case 7: {
            uint64_t err = 1;
            if (data != nullptr) {
                memcpy(&err, data, sizeof(err));
            }
            KeLog(t, kErr, "Notify code is YELT_VYQ_NTF_WRI_KEY_STORE_FAIL,ErrorCode = %lu",
                  static_cast<unsigned long>(err));
            break;
        }
        case 10: {
            if (data == nullptr) {
                break;
            }
            const char *name = nullptr;
            memcpy(&name, data, sizeof(name));
            if (ext == nullptr) {
                KeUpdateKsfCallback cb = gUpdateCb.load(std::memory_order_relaxed);
                if (cb != nullptr) {
                    cb(name);
                }
            } else {
                KeUpdateKsfCallbackEx cb = gUpdateCbEx.load(std::memory_order_relaxed);
                if (cb != nullptr) {
                    cb(ext->cb->notifyParam, name);
                }
            }
            KeLog(t, kLevelInfo, "Notify code is YELT_VYQ_NTF_KEY_STORE_UPDATE, keystore had been updated\n");
            break;
        }
        case 12:
            KeLog(t, kErr, "Notify is YELT_VYQ_NTF_ONE_KSF_CORRUPT, ksf corrupt, failed to fixed");
            break;
        case 13:
            KeLog(t, kErr, "Notify code YELT_VYQ_NTF_KSF_INITOPENFAIL, Failed to open two key file");
            break;
        default:
            KeLog(t, kLevelWarn, "Notify code %u is not supported", code);
            break;
    }
}

void NotifyGlobal(void *, uint32_t code, const void *data)
{
    Notify(GlobalTarget(), nullptr, code, data);
}

void NotifyHeld(void *rec, uint32_t code, const void *data)
{
    auto *ext = static_cast<KeExtRecord *>(rec);
    if (ext != nullptr && ext->cb != nullptr) {
        Notify(HeldTarget(ext), ext, code, data);
    }
}

void EventPump() {}

// ---- entropy and time ----

int EntropyGet(uint8_t **slot, size_t size)
{
    if (slot == nullptr || size < 1 || size > 1024) {
        return 0;
    }
    auto *buf = static_cast<uint8_t *>(malloc(size));
    if (buf == nullptr) {
        return 0;
    }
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
    if (buf != nullptr) {
        WipeFree(buf, size);
    }
}

int TimeConvert(const time_t *t, struct tm *out)
{
    return t != nullptr && out != nullptr && gmtime_r(t, out) != nullptr ? 1 : 0;
}

// ---- hardware key manager: forwards to the installed KeHwCallBack ----

KeHwCallBack gHw{};

// Resolves the hardware parameter; 1007 or 3008 when the call cannot go on.
template <typename Fn>
int64_t HwEntry(void *rec, Fn KeHwCallBack::*entry, Fn *fn, void **param)
{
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

#define KE_HW_FORWARD(entry, ...)                                  \
    decltype(KeHwCallBack::entry) fn = nullptr;                    \
    void *param = nullptr;                                         \
    int64_t rc = HwEntry(rec, &KeHwCallBack::entry, &fn, &param);  \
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
    return t->hwDecData && t->hwEncData && t->hwGetCipherLen && t->hwGetEncExtraData && t->hwGetPersistentDataLen &&
           t->hwLoadRootKey && t->hwNewRootKey && t->hwInitKeyMgr && t->hwUnLoadRootKey && t->hwRemoveKey &&
           t->hwGetDecExtraData && t->hwUinitKeyMgr;
}

}  // namespace

void WipeFree(void *p, size_t len)
{
    if (p != nullptr) {
        OPENSSL_cleanse(p, len);
        free(p);
    }
}

uint32_t ReadRandomDevice(uint8_t *buf, uint32_t len)
{
    gRandomDeviceReads.fetch_add(1, std::memory_order_relaxed);
    long values[2] = {0, 0};
    bool read[2] = {false, false};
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
    YeltCallbacks t{};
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
    return &gHw;
}

}  // namespace ryx::keymgmt

using namespace ryx::keymgmt;

extern "C" uint32_t KeSetHwCallBackEx(const KeHwCallBack *table)
{
    std::lock_guard<std::mutex> guard(SetterMutex());
    if (table == nullptr || !HwTableComplete(table)) {
        return KE_RET_HW_CALLBACK;
    }
    if (gHw.hwDecData == nullptr) {
        gHw = *table;
    }
    return KE_RET_SUCCESS;
}
