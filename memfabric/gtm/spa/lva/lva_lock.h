/* Read-write lock calls of the local memory. A failing call is logged as
 * "<call> failed; rc=<code>" and the caller goes on. */
#ifndef LVA_LOCK_H
#define LVA_LOCK_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

void LvaRwLockInit(pthread_rwlock_t *lock);
void LvaRwLockDestroy(pthread_rwlock_t *lock);
void LvaRwLockRd(pthread_rwlock_t *lock);
void LvaRwLockWr(pthread_rwlock_t *lock);
void LvaRwUnlock(pthread_rwlock_t *lock);

#ifdef __cplusplus
}
#endif

#endif
