/* Read-write lock calls of the local memory. A failing call is logged as
 * "<call> failed; rc=<code>" under the caller's name, rate-limited per call
 * site, and the caller goes on. */
#ifndef LVA_LOCK_H
#define LVA_LOCK_H

#include <pthread.h>

#include "memfabric/common/mf_log.h"

#define LVA_RW_CALL(call, ...)                                             \
    do {                                                                   \
        int lvaRc_ = call(__VA_ARGS__);                                    \
        if (lvaRc_ != 0) {                                                 \
            MF_LOG_LIMIT(MF_LOG_ERROR, "%s failed; rc=%d", #call, lvaRc_); \
        }                                                                  \
    } while (0)

#define LVA_RWLOCK_INIT(lock) LVA_RW_CALL(pthread_rwlock_init, (lock), NULL)
#define LVA_RWLOCK_DESTROY(lock) LVA_RW_CALL(pthread_rwlock_destroy, (lock))
#define LVA_RWLOCK_RD(lock) LVA_RW_CALL(pthread_rwlock_rdlock, (lock))
#define LVA_RWLOCK_WR(lock) LVA_RW_CALL(pthread_rwlock_wrlock, (lock))
#define LVA_RWLOCK_UNLOCK(lock) LVA_RW_CALL(pthread_rwlock_unlock, (lock))

#endif
