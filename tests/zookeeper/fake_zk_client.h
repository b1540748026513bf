// What a test sees of the fake ZooKeeper client: each of its functions counts
// its calls and returns a marker value of its own.
#pragma once

#include <stdint.h>

#define FAKE_ZK_INT_MARKER(index) (7000 + (index))
#define FAKE_ZK_HANDLE_MARKER(index) ((zhandle_t *)(uintptr_t)(0xFA4E0000u + (index)))

// Indexes of the 22 functions, in binding order.
enum FakeZkIndex {
    FAKE_ZOO_DELETE,
    FAKE_ZOO_EXISTS,
    FAKE_ZOO_SET,
    FAKE_ZOO_AGET_CHILDREN,
    FAKE_ZOO_ACREATE,
    FAKE_ZOO_AGET,
    FAKE_ZOO_ADELETE,
    FAKE_ZOO_AEXISTS,
    FAKE_ZOO_ASET,
    FAKE_DEALLOCATE_STRING_VECTOR,
    FAKE_ZOO_WGET_CHILDREN,
    FAKE_ZOO_WEXISTS,
    FAKE_ZOO_GET_CHILDREN,
    FAKE_ZOO_RECV_TIMEOUT,
    FAKE_ZOO_WGET,
    FAKE_ZOOKEEPER_CLOSE,
    FAKE_ZOO_CREATE,
    FAKE_ZOO_GET,
    FAKE_ZOOKEEPER_INIT_SASL,
    FAKE_ZOOKEEPER_INIT_SSL,
    FAKE_ZOOKEEPER_INIT2,
    FAKE_ZOO_SET_DEBUG_LEVEL,
    FAKE_ZK_COUNT
};

// Exported by the fake as "FakeZkCalls": calls so far of the function at index.
typedef int (*FakeZkCallsFn)(int index);

// The scripted client (FAKE_ZK_SCRIPTED) answers zookeeper_init_sasl as the
// environment says, read at each call:
//   RYX_FAKE_ZK_MODE      "connect" (default), "never", "nohandle" or "nosock"
//   RYX_FAKE_ZK_DELAY_MS  delay before "connect" reports the connection (200)
// What it saw, exported as "FakeZkSaslSeen".
#define FAKE_ZK_TEXT_MAX 1024
typedef struct {
    char hosts[FAKE_ZK_TEXT_MAX];
    char service[FAKE_ZK_TEXT_MAX];
    char saslHost[FAKE_ZK_TEXT_MAX];
    char mechlist[FAKE_ZK_TEXT_MAX];
    int recvTimeout;
    int flags;
    int hadClientId;
    int hadContext;
    int hadCallbacks;
    int hadLogCallback;
    // At the moment the connection was reported:
    int connected;
    int certRecordNull;
    char certstr[FAKE_ZK_TEXT_MAX];
    char ca[FAKE_ZK_TEXT_MAX];
    char cert[FAKE_ZK_TEXT_MAX];
    char key[FAKE_ZK_TEXT_MAX];
    char passwd[FAKE_ZK_TEXT_MAX];
} FakeZkSaslRecord;
typedef void (*FakeZkSaslSeenFn)(FakeZkSaslRecord *out);
