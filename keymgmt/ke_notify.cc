// Log lines and notifications from the key library, written through the
// context's log target; master-key changes and key-store updates also reach
// the caller's callbacks.
#include <cstring>

#include "keymgmt/ke_callbacks.h"

namespace ryx::keymgmt::callbacks {
namespace {

// Rejects a null or empty module, a null function or null text, then maps the library level to a
// log level. For example, level 1 is logged as a warning with module, function and line in front,
// and a level outside 0 to 2 is logged as an error with the same text.
void LogLine(const LogTarget &t, int level, const char *module, const char *function, int line, const char *text)
{
    if (module == nullptr || module[0] == '\0' || function == nullptr || text == nullptr) {
        KeLog(t, kErr, "module name or function name or logCtx invalid");
        return;
    }
    // The library's levels 0, 1 and 2 are information, warning and error.
    static const int kLevels[] = {kLevelInfo, kLevelWarn, kErr};
    if (level >= 0 && level <= 2) {
        KeLog(t, kLevels[level], "M:%s-F:%s-L:%d:%s\n", module, function, line, text);
    } else {
        KeLog(t, kErr, "level not match M:%s-F:%s-L:%d:%s\n", module, function, line, text);
    }
}

// Names the change type: 2 gives "Remove", and any value from 4 up gives "Unknow".
const char *ChangeName(uint32_t change)
{
    static const char *const kNames[] = {"Active", "InActive", "Remove", "ToBeActive"};
    return change < 4 ? kNames[change] : "Unknow";
}

// Notifications that carry nothing but their code.
struct NotifyText {
    uint32_t code;
    int level;
    const char *text;
};
// Notify looks codes up here only when they have no handler of their own.
constexpr NotifyText kNotifyTexts[] = {
    {4, kLevelWarn, "Notify code is YELT_VYQ_NTF_USING_EXPIRED_MK"},
    {5, kErr, "Notify code is YELT_VYQ_NTF_KEY_STORE_CORRUPT, the key file is corrupt"},
    {12, kErr, "Notify is YELT_VYQ_NTF_ONE_KSF_CORRUPT, ksf corrupt, failed to fixed"},
    {13, kErr, "Notify code YELT_VYQ_NTF_KSF_INITOPENFAIL, Failed to open two key file"},
};

// Reads the remaining days as an int32 at byte offset 24 of data, using memcpy because the buffer
// need not be aligned. When data is null, -1 is logged.
void RootKeyExpires(const LogTarget &t, const void *data)
{
    int32_t days = -1;
    if (data != nullptr) {
        memcpy(&days, static_cast<const uint8_t *>(data) + 24, sizeof(days));
    }
    KeLog(t, kLevelWarn, "Notify YELT_VYQ_NTF_RK_EXPIRE,Rk will be expired after remainDays=%d", days);
}

// The data holds a KeMkInfo followed directly by a uint32 change type, and both are copied out.
// Without a record, the plain global callback gets the info; with a record, the extended callback
// gets the record's notifyParam as well. In both cases the key's row is logged under a table
// header.
void MasterKeyChanged(const LogTarget &t, const KeExtRecord *ext, const void *data)
{
    if (data == nullptr) {
        return;
    }
    KeMkInfo info;
    uint32_t change = 0;
    memcpy(&info, data, sizeof(info));
    memcpy(&change, static_cast<const uint8_t *>(data) + sizeof(info), sizeof(change));
    KeLog(t, kLevelInfo, "[pid:%d] master key (domainID=%u;keyID=%u) had been %s", ProcessId(), info.domainId,
          info.keyId, ChangeName(change));
    KeLog(t, kLevelInfo, "Notify code is YELT_VYQ_NTF_MK_CHANGED,master key had been changed,changeType=%d",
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
}

void StoreWriteFailed(const LogTarget &t, const void *data)
{
    // The value 1 is logged when data is null.
    uint64_t err = 1;
    if (data != nullptr) {
        memcpy(&err, data, sizeof(err));
    }
    KeLog(t, kErr, "Notify code is YELT_VYQ_NTF_WRI_KEY_STORE_FAIL,ErrorCode = %lu", static_cast<unsigned long>(err));
}

void StoreUpdated(const LogTarget &t, const KeExtRecord *ext, const void *data)
{
    if (data == nullptr) {
        return;
    }
    // The data holds a pointer to the key store's name, not the name itself, so the pointer value
    // is what gets copied out.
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
}

// Codes 1, 3, 7 and 10 go to their handlers. Any other code is looked up in kNotifyTexts and
// logged at its row's level, and a code not found there gets a warning.
void Notify(const LogTarget &t, const KeExtRecord *ext, uint32_t code, const void *data)
{
    switch (code) {
        case 1:
            RootKeyExpires(t, data);
            return;
        case 3:
            MasterKeyChanged(t, ext, data);
            return;
        case 7:
            StoreWriteFailed(t, data);
            return;
        case 10:
            StoreUpdated(t, ext, data);
            return;
        default:
            break;
    }
    for (const NotifyText &row : kNotifyTexts) {
        if (row.code == code) {
            KeLog(t, row.level, "%s", row.text);
            return;
        }
    }
    KeLog(t, kLevelWarn, "Notify code %u is not supported", code);
}

}  // namespace

void LogGlobal(void *, int level, const char *module, const char *function, int line, const char *text)
{
    LogLine(GlobalTarget(), level, module, function, line, text);
}

// The line is dropped without any log when the record or its cb is null.
void LogHeld(void *rec, int level, const char *module, const char *function, int line, const char *text)
{
    auto *ext = static_cast<KeExtRecord *>(rec);
    if (ext != nullptr && ext->cb != nullptr) {
        LogLine(HeldTarget(ext), level, module, function, line, text);
    }
}

// No record is passed, so master-key and store-update notices reach the plain global callbacks.
void NotifyGlobal(void *, uint32_t code, const void *data)
{
    Notify(GlobalTarget(), nullptr, code, data);
}

// The record is passed so the extended callbacks receive its notifyParam; nothing happens when the
// record or its cb is null.
void NotifyHeld(void *rec, uint32_t code, const void *data)
{
    auto *ext = static_cast<KeExtRecord *>(rec);
    if (ext != nullptr && ext->cb != nullptr) {
        Notify(HeldTarget(ext), ext, code, data);
    }
}

// The body is empty, so a call returns at once.
void EventPump() {}

}  // namespace ryx::keymgmt::callbacks
