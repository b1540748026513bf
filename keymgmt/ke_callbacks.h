// The platform callbacks handed to the key library, by job. FillCallbackTable
// (ke_internal.h) is the one place that puts them into a table. Not exported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keymgmt/ke_internal.h"

namespace ryx::keymgmt::callbacks {

constexpr int kErr = kLevelError;

inline LogTarget HeldTarget(const KeExtRecord *ext)
{
    return {kKindHeld, ext->cb->logParam};
}

// Key stores as files (version 0); ke_store_io.cc.
void *FileOpen(const char *name, int mode);
int FileClose(void *h);
int FileRead(void *buf, size_t size, void *h);
int FileWrite(const void *buf, size_t size, void *h);
int FileFlush(void *h);
int FileRemove(const char *name);
int64_t FileTell(void *h);
int64_t FileSeek(void *h, int64_t offset, int whence);
int FileEof(void *h, int *flag);
int LastError();
int FileExists(const char *name);

// Key stores as memory images (version 1); ke_store_io.cc.
void *MemOpen(const char *name, int mode);
int MemClose(void *h);
int MemRead(void *buf, size_t size, void *h);
int MemWrite(const void *buf, size_t size, void *h);
int MemFlush(void *h);
int MemRemove(const char *name);
int MemLastError();
int64_t MemTell(void *h);
int64_t MemSeek(void *h, int64_t offset, int whence);
int MemEof(void *h, int *flag);
int MemExists(const char *name);

// Thread and process locks; ke_locks.cc.
int ThreadLockCreate(void **slot);
void ThreadLockDestroy(void *m);
int ThreadLock(void *m);
int ThreadUnlock(void *m);
int ProcLockCreateGlobal(void *rec, void **slot);
int ProcLockCreateHeld(void *rec, void **slot);
void ProcLockDestroy(void *h);
int ProcLock(void *h);
int ProcUnlock(void *h);

// Log lines and notifications; ke_notify.cc.
void LogGlobal(void *rec, int level, const char *module, const char *function, int line, const char *text);
void LogHeld(void *rec, int level, const char *module, const char *function, int line, const char *text);
void NotifyGlobal(void *rec, uint32_t code, const void *data);
void NotifyHeld(void *rec, uint32_t code, const void *data);
void EventPump();

}  // namespace ryx::keymgmt::callbacks
