// Locks handed to the key library: thread mutexes and one System V semaphore
// per key store for the processes that share it.
#include <errno.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdlib>
#include <string>

#include "keymgmt/ke_callbacks.h"
#include "keymgmt/ke_proc_lock.h"

namespace ryx::keymgmt::callbacks {

// Allocates and initialises a default mutex, stores it in *slot and returns 1. It returns 0 and
// leaves *slot as it was when slot is null, already holds a handle, or allocation or init fails.
// ThreadLockDestroy frees the handle with free, which matches this malloc.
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

// The memory is freed even when pthread_mutex_destroy reports an error, for example on a mutex
// that is still locked.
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

namespace {

// The handle passed back through the slot holds the id of a set with one semaphore, which is
// always used at index 0.
struct SemHandle {
    int id;
};

// Compares the mode as a number, not bit by bit. So 0600, 0640 and 0644 pass, while 0400, 0666 and
// 0700 fail.
bool PermOk(uint32_t perm)
{
    return perm >= 0600 && perm <= 0660;
}

// Points *slot at a handle for the set on key and returns 1, or logs and returns 0. The process
// that creates the set sets its value to 1, so the set acts as a binary lock. A process that gets
// EEXIST attaches without touching the value, so a lock another process holds is not reset.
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
        // With IPC_EXCL, semget fails with EEXIST when the set already exists, and that tells this
        // process whether it must set the initial value.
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
                int err = errno;
                KeLog(t, kErr, "get sem errno = %i", err);
                // On EACCES the log also names the set that refuses this process and says how to
                // remove a stale one.
                std::string refusal = err == EACCES ? ProcLockRefusal(key, perm) : "";
                if (!refusal.empty()) {
                    KeLog(t, kErr, "%s", refusal.c_str());
                }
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

// Applies op to semaphore 0 and returns 1 on success. SEM_UNDO makes the kernel revert the change
// when the process exits, so a holder that dies does not leave the value at 0. A semop interrupted
// by a signal is retried.
int SemStep(void *h, short op)
{
    if (h == nullptr || static_cast<SemHandle *>(h)->id < 0) {
        return 0;
    }
    struct sembuf b {
        0, op, SEM_UNDO
    };
    int rc;
    do {
        rc = semop(static_cast<SemHandle *>(h)->id, &b, 1);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 1 : 0;
}

}  // namespace

int ProcLockCreateGlobal(void *, void **slot)
{
    return CreateSem(GlobalTarget(), gSemPerm.load(std::memory_order_relaxed), gSemKey.load(std::memory_order_relaxed),
                     slot);
}

// Uses the record's own perm and key, and returns 0 without logging when the record or its cb is
// null.
int ProcLockCreateHeld(void *rec, void **slot)
{
    auto *ext = static_cast<KeExtRecord *>(rec);
    if (ext == nullptr || ext->cb == nullptr) {
        return 0;
    }
    return CreateSem(HeldTarget(ext), ext->semPerm, ext->semKey, slot);
}

// Frees only the handle; the semaphore set stays in the kernel for the other processes that share
// the key store.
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

// Takes the value down by one and blocks while it is 0, so with the initial value 1 only one
// holder gets through at a time.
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

}  // namespace ryx::keymgmt::callbacks
