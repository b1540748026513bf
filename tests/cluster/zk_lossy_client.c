/* A ZooKeeper client that is Debian's in every function but one: the create
 * of the leader record answers a connection loss when
 * RYX_TEST_LEADER_CREATE_LOSS says so:
 *   self         after creating the record as asked
 *   other:ADDR   after creating it with ADDR in place of the caller's data
 *   none         without creating anything */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <zookeeper/zookeeper.h>

typedef int (*CreateFn)(zhandle_t *, const char *, const char *, int, const struct ACL_vector *, int, char *, int);

__attribute__((visibility("default"))) int zoo_create(zhandle_t *zh, const char *path, const char *value, int valueLen,
                                                      const struct ACL_vector *acl, int mode, char *pathBuffer,
                                                      int pathBufferLen)
{
    CreateFn real = (CreateFn)dlsym(RTLD_NEXT, "zoo_create");
    const char *loss = getenv("RYX_TEST_LEADER_CREATE_LOSS");
    if (real == NULL) {
        return ZSYSTEMERROR;
    }
    if (loss == NULL || path == NULL || strcmp(path, "/meta/election/leader_info") != 0) {
        return real(zh, path, value, valueLen, acl, mode, pathBuffer, pathBufferLen);
    }
    if (strcmp(loss, "self") == 0) {
        real(zh, path, value, valueLen, acl, mode, pathBuffer, pathBufferLen);
    } else if (strncmp(loss, "other:", 6) == 0) {
        real(zh, path, loss + 6, (int)strlen(loss + 6), acl, mode, pathBuffer, pathBufferLen);
    }
    return ZCONNECTIONLOSS;
}
