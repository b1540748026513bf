/* Compiled against Debian's ZooKeeper header only and linked against libzkglue
   alone: prints the client constants as libzkglue defines them. */
#define THREADED 1
#include <stdio.h>

#include <zookeeper/zookeeper.h>

/* Declared by hand so the program links only if libzkglue itself defines this constant; the test
   expects 7 from it. */
extern const int ZOO_SSL_CONNECTING_STATE; /* not in Debian's header */

/* Prints one "NAME value" line per constant, which the ZkShape test matches byte for byte, so the
   order, spacing and newline of each printf are all part of what is checked. */
int main(void)
{
    printf("ZOO_CREATED_EVENT %d\n", ZOO_CREATED_EVENT);
    printf("ZOO_DELETED_EVENT %d\n", ZOO_DELETED_EVENT);
    printf("ZOO_CHANGED_EVENT %d\n", ZOO_CHANGED_EVENT);
    printf("ZOO_CHILD_EVENT %d\n", ZOO_CHILD_EVENT);
    printf("ZOO_SESSION_EVENT %d\n", ZOO_SESSION_EVENT);
    printf("ZOO_EXPIRED_SESSION_STATE %d\n", ZOO_EXPIRED_SESSION_STATE);
    printf("ZOO_AUTH_FAILED_STATE %d\n", ZOO_AUTH_FAILED_STATE);
    printf("ZOO_CONNECTING_STATE %d\n", ZOO_CONNECTING_STATE);
    printf("ZOO_ASSOCIATING_STATE %d\n", ZOO_ASSOCIATING_STATE);
    printf("ZOO_CONNECTED_STATE %d\n", ZOO_CONNECTED_STATE);
    printf("ZOO_READONLY_STATE %d\n", ZOO_READONLY_STATE);
    printf("ZOO_SSL_CONNECTING_STATE %d\n", ZOO_SSL_CONNECTING_STATE);
    printf("ZOO_NOTCONNECTED_STATE %d\n", ZOO_NOTCONNECTED_STATE);
    printf("ZOO_EPHEMERAL %d\n", ZOO_EPHEMERAL);
    printf("ZOO_SEQUENCE %d\n", ZOO_SEQUENCE);
    /* No newline yet: the ACL count and then, for each entry, its permission bits in hex, scheme
       and id all go on one line, which the final printf closes. */
    printf("ZOO_OPEN_ACL_UNSAFE %d", ZOO_OPEN_ACL_UNSAFE.count);
    for (int i = 0; i < ZOO_OPEN_ACL_UNSAFE.count; ++i) {
        printf(" 0x%x %s %s", ZOO_OPEN_ACL_UNSAFE.data[i].perms, ZOO_OPEN_ACL_UNSAFE.data[i].id.scheme,
               ZOO_OPEN_ACL_UNSAFE.data[i].id.id);
    }
    printf("\n");
    return 0;
}
