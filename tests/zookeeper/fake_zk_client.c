/* A stand-in ZooKeeper client library with the 22 functions libzkglue binds.
   Built once with all of them and once per FAKE_ZK_OMIT_<name> switch without
   the named one. Nothing here talks to a server. With FAKE_ZK_SCRIPTED the
   session functions come from fake_zk_scripted.c instead. */
#include <stdatomic.h>
#include <stddef.h>

#include "fake_zk_client.h"

/* Only an opaque pointer type is needed: handle markers are cast to it and nothing in this file
   dereferences them. */
typedef struct _zhandle zhandle_t;

#define FAKE_API __attribute__((visibility("default")))

/* One counter per FakeZkIndex entry, zero at load. They are atomic, so calls from several threads
   are counted without a lock. */
static atomic_int gCalls[FAKE_ZK_COUNT];

/* Tests reach this through dlsym. An index outside 0..FAKE_ZK_COUNT-1 gives -1: FakeZkCalls(22) is
   -1. */
FAKE_API int FakeZkCalls(int index)
{
    return index >= 0 && index < FAKE_ZK_COUNT ? atomic_load(&gCalls[index]) : -1;
}

/* Kept out of the exported names while fake_zk_scripted.c, which declares it the same way, counts
   its calls in the same table. */
__attribute__((visibility("hidden"))) int FakeZkHit(int index);
int FakeZkHit(int index)
{
    /* The result is 7000 plus the index, so zoo_exists (index 1) answers 7001. That lets a test
       tell which bound function ran. */
    atomic_fetch_add(&gCalls[index], 1);
    return FAKE_ZK_INT_MARKER(index);
}

/* Arguments are never looked at: a variadic prototype accepts every call. */
#define FAKE_INT(name, index)    \
    FAKE_API int name()          \
    {                            \
        return FakeZkHit(index); \
    }
/* Same as FAKE_INT, but for the init functions: each returns a fake pointer of its own that a test
   compares with FAKE_ZK_HANDLE_MARKER. */
#define FAKE_HANDLE(name, index)             \
    FAKE_API zhandle_t *name()               \
    {                                        \
        (void)FakeZkHit(index);              \
        return FAKE_ZK_HANDLE_MARKER(index); \
    }

#ifndef FAKE_ZK_OMIT_zoo_delete
/* Each function has its own FAKE_ZK_OMIT_ switch. Defining FAKE_ZK_OMIT_zoo_wget, for example,
   yields a library lacking only that symbol, so binding stops at zoo_wget. */
FAKE_INT(zoo_delete, FAKE_ZOO_DELETE)
#endif
#ifndef FAKE_ZK_OMIT_zoo_exists
FAKE_INT(zoo_exists, FAKE_ZOO_EXISTS)
#endif
#ifndef FAKE_ZK_OMIT_zoo_set
FAKE_INT(zoo_set, FAKE_ZOO_SET)
#endif
#ifndef FAKE_ZK_OMIT_zoo_aget_children
FAKE_INT(zoo_aget_children, FAKE_ZOO_AGET_CHILDREN)
#endif
#ifndef FAKE_ZK_OMIT_zoo_acreate
FAKE_INT(zoo_acreate, FAKE_ZOO_ACREATE)
#endif
#ifndef FAKE_ZK_OMIT_zoo_aget
FAKE_INT(zoo_aget, FAKE_ZOO_AGET)
#endif
#ifndef FAKE_ZK_OMIT_zoo_adelete
FAKE_INT(zoo_adelete, FAKE_ZOO_ADELETE)
#endif
#ifndef FAKE_ZK_OMIT_zoo_aexists
FAKE_INT(zoo_aexists, FAKE_ZOO_AEXISTS)
#endif
#ifndef FAKE_ZK_OMIT_zoo_aset
FAKE_INT(zoo_aset, FAKE_ZOO_ASET)
#endif
#ifndef FAKE_ZK_OMIT_deallocate_String_vector
FAKE_INT(deallocate_String_vector, FAKE_DEALLOCATE_STRING_VECTOR)
#endif
#ifndef FAKE_ZK_OMIT_zoo_wget_children
FAKE_INT(zoo_wget_children, FAKE_ZOO_WGET_CHILDREN)
#endif
#ifndef FAKE_ZK_OMIT_zoo_wexists
FAKE_INT(zoo_wexists, FAKE_ZOO_WEXISTS)
#endif
#ifndef FAKE_ZK_OMIT_zoo_get_children
FAKE_INT(zoo_get_children, FAKE_ZOO_GET_CHILDREN)
#endif
#ifdef FAKE_ZK_SCRIPTED
#define FAKE_ZK_OMIT_zoo_recv_timeout
#define FAKE_ZK_OMIT_zookeeper_close
#define FAKE_ZK_OMIT_zookeeper_init_sasl
#endif
#ifndef FAKE_ZK_OMIT_zoo_recv_timeout
FAKE_INT(zoo_recv_timeout, FAKE_ZOO_RECV_TIMEOUT)
#endif
#ifndef FAKE_ZK_OMIT_zoo_wget
FAKE_INT(zoo_wget, FAKE_ZOO_WGET)
#endif
#ifndef FAKE_ZK_OMIT_zookeeper_close
FAKE_INT(zookeeper_close, FAKE_ZOOKEEPER_CLOSE)
#endif
#ifndef FAKE_ZK_OMIT_zoo_create
FAKE_INT(zoo_create, FAKE_ZOO_CREATE)
#endif
#ifndef FAKE_ZK_OMIT_zoo_get
FAKE_INT(zoo_get, FAKE_ZOO_GET)
#endif
#ifndef FAKE_ZK_OMIT_zookeeper_init_sasl
FAKE_HANDLE(zookeeper_init_sasl, FAKE_ZOOKEEPER_INIT_SASL)
#endif
#ifndef FAKE_ZK_OMIT_zookeeper_init_ssl
FAKE_HANDLE(zookeeper_init_ssl, FAKE_ZOOKEEPER_INIT_SSL)
#endif
#ifndef FAKE_ZK_OMIT_zookeeper_init2
FAKE_HANDLE(zookeeper_init2, FAKE_ZOOKEEPER_INIT2)
#endif
#ifndef FAKE_ZK_OMIT_zoo_set_debug_level
FAKE_API void zoo_set_debug_level()
{
    (void)FakeZkHit(FAKE_ZOO_SET_DEBUG_LEVEL);
}
#endif
