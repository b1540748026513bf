// Contexts, initialisation, finalisation, logging and result codes.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "chkmem.h"
#include "keymgmt/ke_internal.h"

namespace ryx::keymgmt {

// Emit reads the plain logger for global targets and the Ex logger for held ones. Every callback
// is an atomic, so readers on other threads need no lock.
std::atomic<KeLoggerCallback> gLogCb{nullptr};
std::atomic<KeLoggerCallbackEx> gLogCbEx{nullptr};
std::atomic<KeUpdateKsfCallback> gUpdateCb{nullptr};
std::atomic<KeUpdateKsfCallbackEx> gUpdateCbEx{nullptr};
std::atomic<KeMkHasChangedCallback> gMkCb{nullptr};
std::atomic<KeMkHasChangedCallbackEx> gMkCbEx{nullptr};
// Process lock key and permissions for global contexts. SetExtContext overwrites them on every
// global initialisation, while held contexts keep their own in KeExtRecord.
std::atomic<uint32_t> gSemPerm{0600};
std::atomic<uint32_t> gSemKey{0x20161227};
// gRandomCalls paces reseeding in KeGenSecByteKeyInternal, and gRandomDeviceReads counts
// ReadRandomDevice calls.
std::atomic<uint32_t> gRandomCalls{0};
std::atomic<uint32_t> gRandomDeviceReads{0};
// The single global context. It is set only after a successful KeInitialize and cleared by
// KeFinalize, both under the write side of GlobalLock.
KeContext *gContext = nullptr;

namespace {

std::mutex gLevelMutex;
// Starts at 0, and KeVLog drops any message whose level is above it. Nothing goes out through
// KeLog until KeSetLoggerLevel raises it; for example, at 2 errors and warnings pass and info is
// dropped.
int gLevel = 0;
std::mutex gSetterMutex;

constexpr uint32_t kRootKeyLifeDays = 3650;
constexpr uint32_t kDefaultRootIter = 10000;
constexpr size_t kLogMax = 2048;

// Levels 1 to 5 run from error to trace; any other value prints as unknown.
const char *LevelName(int level)
{
    switch (level) {
        case 1:
            return "error";
        case 2:
            return "warn";
        case 3:
            return "info";
        case 4:
            return "debug";
        case 5:
            return "trace";
        default:
            return "unknown";
    }
}

int CurrentLevel()
{
    std::lock_guard<std::mutex> guard(gLevelMutex);
    return gLevel;
}

void Emit(const LogTarget &target, int level, const char *text)
{
    // A held target passes its logParam to the Ex logger. When no logger is registered for the
    // target's kind, the line goes to stderr as level, process id and text.
    if (target.kind == kKindHeld) {
        KeLoggerCallbackEx cb = gLogCbEx.load(std::memory_order_relaxed);
        if (cb != nullptr) {
            cb(target.logParam, level, text);
            return;
        }
    } else {
        KeLoggerCallback cb = gLogCb.load(std::memory_order_relaxed);
        if (cb != nullptr) {
            cb(level, text);
            return;
        }
    }
    fprintf(stderr, "[%s] [%d] %s\n", LevelName(level), ProcessId(), text);
}

bool SemRangeOk(uint32_t key, uint32_t perm)
{
    // Both bounds are inclusive and permissions are octal, so 0600, 0640 and 0660 pass while 0666
    // fails.
    return key >= KE_SEM_KEY_MIN && key <= KE_SEM_KEY_MAX && perm >= 0600 && perm <= 0660;
}

#pragma pack(push, 1)
// Packed mirrors of the library's records. The static_asserts below keep their sizes equal, so
// AddDomain can pass them by reinterpret_cast as the library types.
struct DomainRecord {
    uint32_t id;
    uint8_t origin;
    char desc[128];
    uint8_t type;
};
struct DomainKeyTypeRecord {
    uint16_t keyType;
    uint32_t keyLen;
    uint32_t lifeDays;
};
#pragma pack(pop)
static_assert(sizeof(DomainRecord) == sizeof(VyqDomainInfo), "domain record layout");
static_assert(sizeof(DomainKeyTypeRecord) == sizeof(VyqDomainKeyType), "key type layout");
static_assert(sizeof(KeMkInfo) == sizeof(VyqMkInfo), "master-key record layout");
static_assert(sizeof(KeRootKeyInfo) == 24 && sizeof(VyqRootKeyInfo) == 24, "root-key record layout");
static_assert(sizeof(KeHwBuffs) == sizeof(VyqHwBuffs), "hardware buffers layout");

// Creates every missing directory of the parent path of name with mode 0700.
bool CreateDirs(const LogTarget &t, const char *name)
{
    // Works on a heap copy because the path is cut in place. Names longer than KE_PATH_LEN are
    // truncated to that length first.
    size_t len = strnlen(name, KE_PATH_LEN);
    char *path = static_cast<char *>(calloc(1, len + 1));
    if (path == nullptr) {
        KeLog(t, kLevelError, "Failed to make dir path");
        return false;
    }
    int ret = memcpy_s(path, len + 1, name, len);
    if (ret != 0) {
        KeLog(t, kLevelError, "Failed to copy path , ret=%i", ret);
        free(path);
        return false;
    }
    // For "/a/b/k.ks" the file part is cut to give "/a/b", and the loop then makes "/a" and "/a/b"
    // in turn. A name with no slash, or whose only slash is the leading one, needs no directory
    // and returns true.
    char *slash = strrchr(path, '/');
    bool ok = true;
    if (slash != nullptr && slash != path) {
        *slash = '\0';
        for (char *p = path + 1; ok; ++p) {
            if (*p == '/' || *p == '\0') {
                char keep = *p;
                *p = '\0';
                // An existing directory counts as success, so repeated initialisation with the
                // same stores is not an error. Any other mkdir error stops the walk.
                if (mkdir(path, 0700) != 0 && errno != EEXIST) {
                    KeLog(t, kLevelError, "Failed to create dir");
                    ok = false;
                }
                *p = keep;
                if (keep == '\0') {
                    break;
                }
            }
        }
    }
    free(path);
    return ok;
}

// Key material must not stay open to group or others: when the mode cannot
// be changed (a file of another owner), the file's present mode decides.
bool ChangeSecFileMod(const LogTarget &t, const char *name, const char *which)
{
    if (chmod(name, 0600) == 0) {
        return true;
    }
    KeLog(t, kLevelError, "change file mode error %i", errno);
    KeLog(t, kLevelError, "ChangeSecFileMod for %s failed", which);
    struct stat st {};
    constexpr mode_t kOpenToOthers = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    // A failed stat is treated like a closed mode and also returns true.
    if (stat(name, &st) != 0 || (st.st_mode & kOpenToOthers) == 0) {
        return true;
    }
    KeLog(t, kLevelError, "key store file %s is readable or writable by group or others and cannot be made 0600", name);
    return false;
}

uint32_t SetupFailed(const LogTarget &t, uint32_t rc)
{
    // Setup steps log this same line next to their own message and pass the code through
    // unchanged.
    KeLog(t, kLevelError, "SetCfgCreateCtxCBDefault failed");
    return rc;
}

bool AlgIdsOk(const KeInitConfig &c)
{
    // ke_crypto.cc checks both ids again at use, with the same ranges.
    bool qnd = c.qndAlgId == 5 || (c.qndAlgId >= 7 && c.qndAlgId <= 11);
    bool hmac = c.hmacAlgId >= 2052 && c.hmacAlgId <= 2055;
    return qnd && hmac;
}

#pragma pack(push, 1)
// Packed to the 64 bytes the library reads through VyqInitParam. The pointers it holds refer to
// locals of InitializeInstance and are valid only during that call.
struct InitRecord {
    uint32_t role;
    const char *const *names;
    uint32_t hwSwitch;
    const void *hwParams;
    uint8_t reserved1[8];
    const void *algParams;
    uint8_t reserved2[24];
};
struct HwParamsRecord {
    // InitializeInstance always sets the first field to 1. param64 and param32 come straight from
    // the Ex configuration.
    uint32_t one;
    uint64_t param64;
    uint32_t param32;
};
#pragma pack(pop)
static_assert(sizeof(InitRecord) == 64, "initialisation record is 64 bytes");

// Configuration values and the key stores' directories.
uint32_t CheckInitConfig(const KeContext *ctx, const KeInitConfigEx *cfgEx, LogTarget t)
{
    const KeInitConfig &cfg = cfgEx->config;
    // Version 0 uses file stores and version 1 memory images. Only for files are parent
    // directories made here.
    if (cfg.version > 1) {
        KeLog(t, kLevelError, "config version value error %hu", cfg.version);
        return KE_RET_INVALID_CONFIG;
    }
    if (cfg.version == 0) {
        // The access check comes first, so an existing store skips directory creation entirely.
        if (access(cfg.primaryKeyStoreFile, F_OK) != 0 && !CreateDirs(t, cfg.primaryKeyStoreFile)) {
            KeLog(t, kLevelError, "failed to CreateDirs folder for master ks");
            return KE_RET_CREATE_DIR;
        }
        if (access(cfg.standbyKeyStoreFile, F_OK) != 0 && !CreateDirs(t, cfg.standbyKeyStoreFile)) {
            KeLog(t, kLevelError, "failed to CreateDirs folder for backup ks");
            return KE_RET_CREATE_DIR;
        }
    }
    // Role 1 is logged as master and 0 as agent. Only role 1 adds the extended domains after
    // initialisation.
    if (cfg.role > 1) {
        KeLog(t, kLevelError, "role value error %d", static_cast<int>(cfg.role));
        return KE_RET_INVALID_ROLE;
    }
    KeLog(t, kLevelInfo, "init vyq with role %s", cfg.role == 1 ? "master" : "agent");
    // The kind comes from the caller of InitVYQ, not from the configuration.
    if (ctx->kind != kKindGlobal && ctx->kind != kKindHeld) {
        KeLog(t, kLevelError, "ke interface is not v1 or v2");
        return SetupFailed(t, KE_RET_INVALID_KIND);
    }
    // Only 0 and 1 pass. RegisterCallbacks and InitializeInstance then test enableHw == 1.
    if (cfgEx->enableHw > 1) {
        KeLog(t, kLevelError, "enableHw is not 0 or 1");
        return SetupFailed(t, KE_RET_INVALID_ENABLE_HW);
    }
    return KE_RET_SUCCESS;
}

// The algorithms, and the extension record the callbacks receive with the
// process lock's key and permissions (process-wide for kind 1).
uint32_t SetExtContext(KeContext *ctx, const KeInitConfigEx *cfgEx, LogTarget t)
{
    const KeInitConfig &cfg = cfgEx->config;
    if (!AlgIdsOk(cfg)) {
        KeLog(t, kLevelError, "SetExtContext hmac qnd id error");
        return SetupFailed(t, KE_RET_INVALID_CONFIG);
    }
    ctx->qndAlgId = cfg.qndAlgId;
    ctx->hmacAlgId = cfg.hmacAlgId;
    // The extension record is allocated before the lock settings are checked. Any failure from
    // here leaves memory that the caller's ReleaseContext frees, including a null cb.
    ctx->ext = static_cast<KeExtRecord *>(calloc(1, sizeof(KeExtRecord)));
    if (ctx->ext != nullptr) {
        ctx->ext->kind = ctx->kind;
        ctx->ext->cb = static_cast<KeCbParam *>(calloc(1, sizeof(KeCbParam)));
    }
    if (ctx->ext == nullptr || ctx->ext->cb == nullptr) {
        KeLog(t, kLevelError, "malloc failed");
        return SetupFailed(t, KE_RET_NO_MEMORY);
    }
    if (!SemRangeOk(cfg.semKey, cfg.procLockPerm)) {
        KeLog(t, kLevelError,
              ctx->kind == kKindGlobal ? "SetExtContext v1 semkey perm error" : "SetExtContext v2 semkey perm error");
        return SetupFailed(t, KE_RET_INVALID_CONFIG);
    }
    // Global contexts share one set of process lock settings, so the latest global initialisation
    // wins. A held context keeps its settings, and a copy of its callback parameters, in its own
    // record.
    if (ctx->kind == kKindGlobal) {
        gSemPerm.store(cfg.procLockPerm, std::memory_order_relaxed);
        gSemKey.store(cfg.semKey, std::memory_order_relaxed);
    } else {
        ctx->ext->semPerm = cfg.procLockPerm;
        ctx->ext->semKey = cfg.semKey;
        // Without cbParam the record's callback parameters stay zeroed, so hwParam and logParam
        // are null.
        if (cfgEx->cbParam != nullptr) {
            *ctx->ext->cb = *cfgEx->cbParam;
        }
    }
    return KE_RET_SUCCESS;
}

// The instance with the platform callbacks registered and its root-key settings.
uint32_t RegisterCallbacks(KeContext *ctx, const KeInitConfigEx *cfgEx, LogTarget t)
{
    const KeInitConfig &cfg = cfgEx->config;
    YeltCallbacks table;
    FillCallbackTable(ctx->kind, cfg.version, cfgEx->enableHw == 1, &table);
    uint32_t ret;
    // Global contexts all use the library's single shared instance. A 0 handle is reported as
    // library code 1, which ConvertToKeErrorCode turns into KE_RET_FAILURE.
    if (ctx->kind == kKindGlobal) {
        ctx->instance = VyqGetSingleVyqCtx();
        ret = ctx->instance == 0 ? 1 : YeltRegFuncEx(ctx->instance, &table);
    } else {
        // Held contexts get a new instance, created with their extension record as its parameter.
        ret = YeltCreateInstanceMul(&ctx->instance, ctx->ext, &table);
    }
    if (ret != 0) {
        KeLog(t, kLevelError, "YELT_RegFuncEx failed, ret=%lu", static_cast<unsigned long>(ret));
        // The shared handle is cleared so that ReleaseContext skips finalizing it after a failed
        // registration.
        if (ctx->kind == kKindGlobal) {
            ctx->instance = 0;
        }
        return SetupFailed(t, ConvertToKeErrorCode(t, ret));
    }
    // Root keys get 3650 life days. A rootKeyIter of 0 or less falls back to 10000 iterations: -5
    // becomes 10000, while 20000 is kept.
    VyqRootKeyCfg rk{kRootKeyLifeDays, cfg.rootKeyIter < 1 ? kDefaultRootIter : static_cast<uint32_t>(cfg.rootKeyIter),
                     0};
    ret = VyqSetDefaultRootKeyCfgMul(ctx->instance, &rk);
    if (ret != 0) {
        return SetupFailed(t, ConvertToKeErrorCode(t, ret));
    }
    return KE_RET_SUCCESS;
}

// Opens (or creates) the key stores through the instance.
uint32_t InitializeInstance(KeContext *ctx, const KeInitConfigEx *cfgEx, LogTarget t)
{
    const KeInitConfig &cfg = cfgEx->config;
    const char *names[2] = {cfg.primaryKeyStoreFile, cfg.standbyKeyStoreFile};
    // Only the first five of the ten slots are set; the rest stay zero.
    uint32_t algs[10] = {cfg.innerSymmAlgId, cfg.innerKdfAlgId, cfg.innerHmacAlgId, cfg.innerHashAlgId,
                         cfg.workKeyIter};
    HwParamsRecord hw{1, cfgEx->hwParam64, cfgEx->hwParam32};
    InitRecord rec{};
    rec.role = cfg.role;
    rec.names = names;
    // Without hardware, hwSwitch stays 0 and hwParams stays null from the zeroed record.
    if (cfgEx->enableHw == 1) {
        rec.hwSwitch = 1;
        rec.hwParams = &hw;
    }
    rec.algParams = algs;
    uint32_t ret = YeltInitializeVyqMul(ctx->instance, reinterpret_cast<const VyqInitParam *>(&rec));
    if (ret != 0) {
        KeLog(t, kLevelError, "YELT_InitializeEx failed, ret=%lu", static_cast<unsigned long>(ret));
        return ConvertToKeErrorCode(t, ret);
    }
    return KE_RET_SUCCESS;
}

uint32_t InitVYQ(KeContext *ctx, const KeInitConfigEx *cfgEx, LogTarget t)
{
    uint32_t rc = CheckInitConfig(ctx, cfgEx, t);
    if (rc == KE_RET_SUCCESS) {
        rc = SetExtContext(ctx, cfgEx, t);
    }
    if (rc == KE_RET_SUCCESS) {
        rc = RegisterCallbacks(ctx, cfgEx, t);
    }
    if (rc == KE_RET_SUCCESS) {
        rc = InitializeInstance(ctx, cfgEx, t);
    }
    // Memory-image stores (version 1) have no files whose mode could be tightened, and a failed
    // setup returns its own code.
    if (rc != KE_RET_SUCCESS || cfgEx->config.version != 0) {
        return rc;
    }
    // Both files are tried, so each one open to others gets its line.
    bool primary = ChangeSecFileMod(t, cfgEx->config.primaryKeyStoreFile, "primaryKeyStoreFile");
    bool standby = ChangeSecFileMod(t, cfgEx->config.standbyKeyStoreFile, "standbyKeyStoreFile");
    return primary && standby ? KE_RET_SUCCESS : KE_RET_FAILURE;
}

uint32_t AddDomain(KeContext *ctx, const KeInitConfig &cfg, LogTarget t)
{
    // Ids start at 2, so a domainCount of 2 or less adds nothing, while 5 adds domains 2, 3 and 4.
    // A failure stops the loop and leaves the domains already added in place.
    for (int32_t id = 2; id < cfg.domainCount; ++id) {
        DomainRecord d{};
        d.id = static_cast<uint32_t>(id);
        d.origin = 1;
        const char *desc = "extended domain, Active/Register MK by APP";
        if (strcpy_s(d.desc, sizeof(d.desc), desc) != 0) {
            KeLog(t, kLevelError, "Failed to copy str, domainDesc=%s", desc);
            KeLog(t, kLevelError, "AddDomain %i failed", id);
            return KE_RET_ADD_DOMAIN;
        }
        uint32_t ret = VyqAddDomainMul(ctx->instance, reinterpret_cast<const VyqDomainInfo *>(&d));
        if (ret != 0) {
            KeLog(t, kLevelError, "Failed to add domain ex, domainID=%u, ret = %lu", d.id,
                  static_cast<unsigned long>(ret));
            KeLog(t, kLevelError, "AddDomain %i failed", id);
            return KE_RET_ADD_DOMAIN;
        }
        // Each new domain gets one key type: keyType 3, keyLen 32, lifeDays 180.
        DomainKeyTypeRecord kt{3, 32, 180};
        ret = VyqAddDomainKeyTypeMul(ctx->instance, d.id, reinterpret_cast<const VyqDomainKeyType *>(&kt));
        if (ret != 0) {
            KeLog(t, kLevelError, "Failed to add domain key type, domainID=%u, ret=%lu", d.id,
                  static_cast<unsigned long>(ret));
            KeLog(t, kLevelError, "AddDomainKeyType %i failed ", id);
            return KE_RET_ADD_DOMAIN;
        }
    }
    return KE_RET_SUCCESS;
}

}  // namespace

int ProcessId()
{
    // Cached on the first call, so every later log line reuses that value.
    static const int pid = static_cast<int>(getpid());
    return pid;
}

LogTarget TargetOf(const KeContext *ctx)
{
    // A null or global context logs through the process-wide target. A held context with no
    // extension record logs with a null logParam.
    if (ctx == nullptr || ctx->kind != kKindHeld) {
        return GlobalTarget();
    }
    void *param = ctx->ext != nullptr && ctx->ext->cb != nullptr ? ctx->ext->cb->logParam : nullptr;
    return {kKindHeld, param};
}

void KeVLog(const LogTarget &target, int level, const char *fmt, va_list ap)
{
    // Filtering happens before formatting, so dropped messages are never formatted.
    if (level > CurrentLevel()) {
        return;
    }
    char text[kLogMax];
    // When formatting fails, a fixed error line is emitted in place of the message.
    if (vsnprintf_s(text, sizeof(text), sizeof(text) - 1, fmt, ap) < 0) {
        Emit(target, kLevelError, "error when format log buffer");
        return;
    }
    Emit(target, level, text);
}

void KeLog(const LogTarget &target, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    KeVLog(target, level, fmt, ap);
    va_end(ap);
}

// Bypasses both the level filter and the registered loggers. ReadRandomDevice uses it because it
// has no LogTarget to log through.
void KeStderr(int level, const char *fmt, ...)
{
    char text[kLogMax];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n >= 0) {
        fprintf(stderr, "[%s] [%d] %s\n", LevelName(level), ProcessId(), text);
    }
}

pthread_rwlock_t *GlobalLock()
{
    // Readers first: process-wide operations take the read side again on
    // the same thread, which a waiting writer must not block.
    static pthread_rwlock_t *lock = [] {
        static pthread_rwlock_t l;
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
        pthread_rwlock_init(&l, &attr);
        pthread_rwlockattr_destroy(&attr);
        return &l;
    }();
    return lock;
}

uint32_t ConvertToKeErrorCode(const LogTarget &t, uint64_t code)
{
    // Library codes 55, 155, 201 and 202 are logged and collapsed to KE_RET_FAILURE, while 1 maps
    // to failure without a log line.
    switch (code) {
        case 0:
            return KE_RET_SUCCESS;
        case 55:
        case 155:
        case 201:
        case 202:
            KeLog(t, kLevelError, "ConvertToKeErrorCode to common Error = %lu", static_cast<unsigned long>(code));
            return KE_RET_FAILURE;
        case 1:
            return KE_RET_FAILURE;
        case 106:
            return KE_RET_MAC_MISMATCH;
        case 151:
            return KE_RET_INVALID_PARAM;
        case 263:
            return KE_RET_LIB_263;
        case 268:
            return KE_RET_KEY_NOT_EXIST;
        case 279:
            return KE_RET_LIB_279;
        case 351:
            return KE_RET_LIB_351;
        default:
            KeLog(t, kLevelError, "failed to convert error code %lu", static_cast<unsigned long>(code));
            // Unknown codes below 0x80000000 pass through unchanged, so they stay positive as
            // int32. For example, 300 returns 300, while 0x90000000 returns KE_RET_FAILURE.
            return code < 0x80000000ull ? static_cast<uint32_t>(code) : KE_RET_FAILURE;
    }
}

uint32_t CheckContext(const KeContext *ctx)
{
    // Checks run in this order, so a context with no extension record reports
    // KE_RET_NO_EXT_CONTEXT even when its kind is also bad.
    if (ctx == nullptr) {
        return KE_RET_NOT_INIT;
    }
    if (ctx->ext == nullptr || ctx->ext->cb == nullptr) {
        return KE_RET_NO_EXT_CONTEXT;
    }
    if (ctx->kind != kKindGlobal && ctx->kind != kKindHeld) {
        return KE_RET_INVALID_KIND;
    }
    return KE_RET_SUCCESS;
}

uint32_t ReleaseContext(KeContext *ctx)
{
    uint32_t result = 0;
    // A zero instance means no library instance was kept, for example after a failed registration,
    // so only the memory is freed.
    if (ctx->instance != 0) {
        LogTarget t = TargetOf(ctx);
        uint32_t ret = YeltFinalizeMul(ctx->instance);
        // Only held instances are released. The global one is the library's shared instance and is
        // only finalized.
        if (ctx->kind == kKindHeld) {
            YeltReleaseMul(&ctx->instance);
        }
        KeLog(t, kLevelInfo, "release vyq ret %lu", static_cast<unsigned long>(ret));
        // Any library failure becomes 1. ctx is freed whatever the result, so the caller must drop
        // its pointer.
        result = ret != 0 ? 1 : 0;
    }
    if (ctx->ext != nullptr) {
        free(ctx->ext->cb);
        free(ctx->ext);
    }
    free(ctx);
    return result;
}

}  // namespace ryx::keymgmt

using namespace ryx::keymgmt;

namespace {

// RAII guard for the write side of GlobalLock. KeInitialize and KeFinalize hold it throughout, so
// gContext changes only under it.
class WriteLock {
public:
    WriteLock() { pthread_rwlock_wrlock(GlobalLock()); }
    ~WriteLock() { pthread_rwlock_unlock(GlobalLock()); }
};

}  // namespace

extern "C" {

uint32_t KeInitialize(const KeInitConfig *config)
{
    WriteLock lock;
    LogTarget t = GlobalTarget();
    uint32_t rc = KE_RET_SUCCESS;
    // A live global context gives KE_RET_ALREADY_INIT; one in any other state counts as a
    // configuration error.
    if (gContext != nullptr) {
        if (gContext->state == 1) {
            rc = KE_RET_ALREADY_INIT;
        } else {
            KeLog(t, kLevelError, "param error");
            rc = KE_RET_INVALID_CONFIG;
        }
    } else if (config == nullptr) {
        KeLog(t, kLevelError, "param error");
        rc = KE_RET_INVALID_CONFIG;
    }
    if (rc != KE_RET_SUCCESS) {
        KeLog(t, kLevelError, "init error code %d", static_cast<int>(rc));
        return rc;
    }
    auto *ctx = static_cast<KeContext *>(calloc(1, sizeof(KeContext)));
    // The configuration is copied into a zeroed Ex record so the shared setup path can run. For
    // global contexts, enableHw, cbParam and the hardware parameters therefore stay 0.
    auto *work = static_cast<KeInitConfigEx *>(calloc(1, sizeof(KeInitConfigEx)));
    if (ctx == nullptr || work == nullptr) {
        free(ctx);
        free(work);
        KeLog(t, kLevelError, "init error code %d", static_cast<int>(KE_RET_NO_MEMORY));
        return KE_RET_NO_MEMORY;
    }
    ctx->kind = kKindGlobal;
    work->config = *config;
    rc = InitVYQ(ctx, work, t);
    if (rc == KE_RET_SUCCESS && work->config.role == 1) {
        rc = AddDomain(ctx, work->config, t);
    }
    free(work);
    if (rc != KE_RET_SUCCESS) {
        KeLog(t, kLevelError, "init error code %d", static_cast<int>(rc));
        ReleaseContext(ctx);
        return rc;
    }
    // gContext is published only after every step has succeeded. On failure the partly built
    // context has already been released.
    ctx->state = 1;
    gContext = ctx;
    return KE_RET_SUCCESS;
}

uint32_t KeInitializeEx(const KeInitConfigEx *config, KeContext **slot)
{
    // Takes no global lock and never touches gContext. The new context goes only to the caller's
    // slot.
    if (config == nullptr || slot == nullptr) {
        return KE_RET_NULL_CONFIG_OR_SLOT;
    }
    LogTarget t{kKindHeld, config->cbParam != nullptr ? config->cbParam->logParam : nullptr};
    // A non-null *slot is dereferenced, so it must be null or point to a context from this API.
    if (*slot != nullptr && (*slot)->state == 1) {
        KeLog(t, kLevelError, "vyq is init");
        return KE_RET_ALREADY_INIT;
    }
    auto *ctx = static_cast<KeContext *>(calloc(1, sizeof(KeContext)));
    if (ctx == nullptr) {
        KeLog(t, kLevelError, "malloc fail");
        return KE_RET_NO_MEMORY;
    }
    ctx->kind = kKindHeld;
    uint32_t rc = InitVYQ(ctx, config, t);
    if (rc != KE_RET_SUCCESS) {
        KeLog(t, kLevelError, "InitVYQ fail %d", static_cast<int>(rc));
    } else if (config->config.role == 1) {
        rc = AddDomain(ctx, config->config, t);
    }
    if (rc != KE_RET_SUCCESS) {
        KeLog(t, kLevelError, "init error code %d", static_cast<int>(rc));
        ReleaseContext(ctx);
        return rc;
    }
    ctx->state = 1;
    *slot = ctx;
    return KE_RET_SUCCESS;
}

uint32_t KeFinalize(void)
{
    WriteLock lock;
    if (gContext == nullptr) {
        KeLog(GlobalTarget(), kLevelError, "not init the vyq");
        return KE_RET_NOT_INIT;
    }
    uint32_t rc = CheckContext(gContext);
    if (rc == KE_RET_SUCCESS) {
        rc = ReleaseContext(gContext);
    }
    // gContext is cleared even when CheckContext rejects it, so a later KeInitialize starts
    // afresh.
    gContext = nullptr;
    return rc;
}

uint32_t KeFinalizeEx(KeContext **slot)
{
    if (slot == nullptr) {
        return KE_RET_NULL_CONFIG_OR_SLOT;
    }
    uint32_t rc = CheckContext(*slot);
    if (rc != KE_RET_SUCCESS) {
        return rc;
    }
    // ReleaseContext always frees the context, so the slot is nulled afterwards.
    rc = ReleaseContext(*slot);
    *slot = nullptr;
    return rc;
}

void KeSetLoggerLevel(int level)
{
    std::lock_guard<std::mutex> guard(gLevelMutex);
    gLevel = level;
}

void KeSetLoggerCallback(KeLoggerCallback cb)
{
    // The plain setters overwrite unconditionally, so passing null removes the callback.
    gLogCb.store(cb, std::memory_order_relaxed);
}

void KeSetUpdateKsfCallback(KeUpdateKsfCallback cb)
{
    gUpdateCb.store(cb, std::memory_order_relaxed);
}

void KeSetMkHasChangedCallback(KeMkHasChangedCallback cb)
{
    gMkCb.store(cb, std::memory_order_relaxed);
}

void KeSetLoggerCallbackEx(KeLoggerCallbackEx cb)
{
    std::lock_guard<std::mutex> guard(gSetterMutex);
    // The Ex setters keep the first non-null callback; later calls and null arguments are ignored.
    if (cb != nullptr && gLogCbEx.load(std::memory_order_relaxed) == nullptr) {
        gLogCbEx.store(cb, std::memory_order_relaxed);
    }
}

void KeSetUpdateKsfCallbackEx(KeUpdateKsfCallbackEx cb)
{
    std::lock_guard<std::mutex> guard(gSetterMutex);
    if (cb != nullptr && gUpdateCbEx.load(std::memory_order_relaxed) == nullptr) {
        gUpdateCbEx.store(cb, std::memory_order_relaxed);
    }
}

void KeSetMkHasChangedCallbackEx(KeMkHasChangedCallbackEx cb)
{
    std::lock_guard<std::mutex> guard(gSetterMutex);
    if (cb != nullptr && gMkCbEx.load(std::memory_order_relaxed) == nullptr) {
        gMkCbEx.store(cb, std::memory_order_relaxed);
    }
}

uint32_t KeDeleteSemInternal(int semKey, int perm)
{
    if (!SemRangeOk(static_cast<uint32_t>(semKey), static_cast<uint32_t>(perm))) {
        return KE_RET_SEM_RANGE;
    }
    // With nsems 0, semget only looks up an existing set. A missing set gives
    // KE_RET_SEM_NOT_EXIST, and any other failure returns errno as the code.
    int id = semget(static_cast<key_t>(semKey), 0, perm);
    if (id < 0) {
        return errno == ENOENT ? KE_RET_SEM_NOT_EXIST : static_cast<uint32_t>(errno);
    }
    if (semctl(id, 0, IPC_RMID) != 0) {
        return static_cast<uint32_t>(errno);
    }
    return KE_RET_SUCCESS;
}

}  // extern "C"

namespace ryx::keymgmt {

// Exposes the setter mutex so that KeSetHwCallBackEx serialises with the Ex callback setters.
std::mutex &SetterMutex()
{
    return gSetterMutex;
}

}  // namespace ryx::keymgmt
