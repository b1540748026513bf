// Read-write lock calls that log a failure and let the operation go on.
#include "memfabric/gtm/spa/lva/lva_lock.h"

#include "memfabric/common/mf_log.h"

// Each wrapper calls the pthread function directly and logs a nonzero code with the call's name.
// It returns nothing, so the caller goes on the same way whether or not the call succeeded.
extern "C" void LvaRwLockInit(pthread_rwlock_t *lock)
{
    int rc = pthread_rwlock_init(lock, nullptr);
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s failed; rc=%d", "pthread_rwlock_init", rc);
    }
}

extern "C" void LvaRwLockDestroy(pthread_rwlock_t *lock)
{
    int rc = pthread_rwlock_destroy(lock);
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s failed; rc=%d", "pthread_rwlock_destroy", rc);
    }
}

extern "C" void LvaRwLockRd(pthread_rwlock_t *lock)
{
    int rc = pthread_rwlock_rdlock(lock);
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s failed; rc=%d", "pthread_rwlock_rdlock", rc);
    }
}

extern "C" void LvaRwLockWr(pthread_rwlock_t *lock)
{
    int rc = pthread_rwlock_wrlock(lock);
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s failed; rc=%d", "pthread_rwlock_wrlock", rc);
    }
}

// Releases either a read or a write lock; the same call serves both kinds.
extern "C" void LvaRwUnlock(pthread_rwlock_t *lock)
{
    int rc = pthread_rwlock_unlock(lock);
    if (rc != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s failed; rc=%d", "pthread_rwlock_unlock", rc);
    }
}
