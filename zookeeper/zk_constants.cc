// The client's public constants, defined here so that callers compiled
// against the client header need only this library. Values are the client's.
// The client header declares these without a visibility; declare them
// exported before it does.
#pragma GCC visibility push(default)
#include "zookeeper/zkglue.h"
#pragma GCC visibility pop

namespace {
struct ACL gOpenAcl[] = {{0x1f, {const_cast<char *>("world"), const_cast<char *>("anyone")}}};
}  // namespace

extern "C" {
const int ZOO_CREATED_EVENT = 1;
const int ZOO_DELETED_EVENT = 2;
const int ZOO_CHANGED_EVENT = 3;
const int ZOO_CHILD_EVENT = 4;
const int ZOO_SESSION_EVENT = -1;
const int ZOO_EXPIRED_SESSION_STATE = -112;
const int ZOO_AUTH_FAILED_STATE = -113;
const int ZOO_CONNECTING_STATE = 1;
const int ZOO_ASSOCIATING_STATE = 2;
const int ZOO_CONNECTED_STATE = 3;
const int ZOO_READONLY_STATE = 5;
const int ZOO_SSL_CONNECTING_STATE = 7;
const int ZOO_NOTCONNECTED_STATE = 999;
const int ZOO_EPHEMERAL = 1;
const int ZOO_SEQUENCE = 2;
struct ACL_vector ZOO_OPEN_ACL_UNSAFE = {1, gOpenAcl};
}
