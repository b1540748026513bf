/* The session functions of the scripted fake client: zookeeper_init_sasl
   records what it was given and hands out a handle laid out as the client's
   (its first member is the socket record); a thread of its own reports the
   connection after a delay, the way the client's threads do. */
#define HAVE_CYRUS_SASL_H 1
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sasl/sasl.h>
#include <zookeeper/zookeeper.h>

#include "fake_zk_client.h"

#define FAKE_API __attribute__((visibility("default")))
/* The watcher gets these values, the same ones the constants test expects from libzkglue for
   ZOO_SESSION_EVENT and ZOO_CONNECTED_STATE. */
#define FAKE_SESSION_EVENT (-1)
#define FAKE_CONNECTED_STATE 3

/* Defined in fake_zk_client.c, so the scripted functions count into the table that FakeZkCalls
   reads. */
__attribute__((visibility("hidden"))) int FakeZkHit(int index);

/* Handed out cast to zhandle_t*. Code that reads a client handle's first member as its zsock_t*
   finds sock here. */
typedef struct {
    zsock_t *sock; /* first, as in the client's handle */
    watcher_fn watcher;
    void *context;
    int recvTimeout;
    int delayMs;
    char *service;
    char *saslHost;
    char *mechlist;
    pthread_t connector;
    /* Nonzero only when pthread_create succeeded, so zookeeper_close joins only a thread that
       exists. */
    int hasConnector;
    /* zookeeper_close sets this. The connector checks it every 10 ms and, once it is set, returns
       without reporting. */
    atomic_int closing;
} FakeHandle;

static pthread_mutex_t gSeenLock = PTHREAD_MUTEX_INITIALIZER;
/* Holds what the latest zookeeper_init_sasl call saw. Init fills it and the connector completes
   it; every access holds gSeenLock. */
static FakeZkSaslRecord gSeen;

FAKE_API void FakeZkSaslSeen(FakeZkSaslRecord *out)
{
    /* Copies the whole record under the lock, so a reader never sees it half written. */
    pthread_mutex_lock(&gSeenLock);
    *out = gSeen;
    pthread_mutex_unlock(&gSeenLock);
}

static void CopyText(char *dest, const char *text)
{
    /* NULL is stored as an empty string. Longer texts are cut to FAKE_ZK_TEXT_MAX-1 characters
       plus a terminator. */
    snprintf(dest, FAKE_ZK_TEXT_MAX, "%s", text != NULL ? text : "");
}

static char *Dup(const char *text)
{
    return text != NULL ? strdup(text) : NULL;
}

static void *Connect(void *arg)
{
    FakeHandle *h = arg;
    /* Waits in 10 ms steps, so the default 200 ms is 20 sleeps, and checks closing before each
       step. */
    for (int waited = 0; waited < h->delayMs && !atomic_load(&h->closing); waited += 10) {
        struct timespec step = {0, 10 * 1000 * 1000};
        nanosleep(&step, NULL);
    }
    if (atomic_load(&h->closing)) {
        return NULL;
    }
    pthread_mutex_lock(&gSeenLock);
    gSeen.connected = 1;
    /* The cert is read when the connection is reported rather than at init, so the record holds
       whatever was put into the socket record during the delay. */
    zcert_t *cert = h->sock->cert;
    gSeen.certRecordNull = cert == NULL;
    if (cert != NULL) {
        CopyText(gSeen.certstr, cert->certstr);
        CopyText(gSeen.ca, cert->ca);
        CopyText(gSeen.cert, cert->cert);
        CopyText(gSeen.key, cert->key);
        CopyText(gSeen.passwd, cert->passwd);
    }
    pthread_mutex_unlock(&gSeenLock);
    /* Called after the unlock, so a watcher that calls FakeZkSaslSeen does not block on gSeenLock. */
    h->watcher((zhandle_t *)h, FAKE_SESSION_EVENT, FAKE_CONNECTED_STATE, "", h->context);
    return NULL;
}

static int Mode(const char *name)
{
    /* Read at every call. An unset or unknown mode matches none of the names, which leaves the
       connect behaviour. */
    const char *mode = getenv("RYX_FAKE_ZK_MODE");
    return mode != NULL && strcmp(mode, name) == 0;
}

FAKE_API zhandle_t *zookeeper_init_sasl(const char *host, watcher_fn fn, int recvTimeout, const clientid_t *clientid,
                                        void *context, int flags, log_callback_fn logCallback,
                                        zoo_sasl_params_t *saslParams)
{
    (void)FakeZkHit(FAKE_ZOOKEEPER_INIT_SASL);
    pthread_mutex_lock(&gSeenLock);
    /* Cleared first so that fields from an earlier session, such as connected and the cert texts,
       never carry over. */
    memset(&gSeen, 0, sizeof(gSeen));
    CopyText(gSeen.hosts, host);
    if (saslParams != NULL) {
        CopyText(gSeen.service, saslParams->service);
        CopyText(gSeen.saslHost, saslParams->host);
        CopyText(gSeen.mechlist, saslParams->mechlist);
        gSeen.hadCallbacks = saslParams->callbacks != NULL;
    }
    gSeen.recvTimeout = recvTimeout;
    gSeen.flags = flags;
    gSeen.hadClientId = clientid != NULL;
    gSeen.hadContext = context != NULL;
    gSeen.hadLogCallback = logCallback != NULL;
    pthread_mutex_unlock(&gSeenLock);

    /* In nohandle mode the arguments are still recorded, but no handle is returned. */
    if (Mode("nohandle")) {
        return NULL;
    }
    FakeHandle *h = calloc(1, sizeof(*h));
    if (h == NULL) {
        return NULL;
    }
    h->watcher = fn;
    h->context = context;
    h->recvTimeout = recvTimeout;
    const char *delay = getenv("RYX_FAKE_ZK_DELAY_MS");
    /* atoi gives 0 for text that is not a number, so the connector then reports at once. */
    h->delayMs = delay != NULL ? atoi(delay) : 200;
    /* The client keeps its own copies of the SASL texts. */
    if (saslParams != NULL) {
        h->service = Dup(saslParams->service);
        h->saslHost = Dup(saslParams->host);
        h->mechlist = Dup(saslParams->mechlist);
    }
    if (!Mode("nosock")) {
        h->sock = calloc(1, sizeof(zsock_t));
        if (h->sock != NULL) {
            h->sock->sock = -1;
        }
    }
    /* A connector needs a socket record to read the cert from and a watcher to call. In never mode
       the handle is returned but never connects. */
    if (h->sock != NULL && fn != NULL && !Mode("never")) {
        h->hasConnector = pthread_create(&h->connector, NULL, Connect, h) == 0;
    }
    return (zhandle_t *)h;
}

FAKE_API int zoo_recv_timeout(zhandle_t *zh)
{
    (void)FakeZkHit(FAKE_ZOO_RECV_TIMEOUT);
    return zh != NULL ? ((FakeHandle *)zh)->recvTimeout : -1;
}

FAKE_API int zookeeper_close(zhandle_t *zh)
{
    (void)FakeZkHit(FAKE_ZOOKEEPER_CLOSE);
    FakeHandle *h = (FakeHandle *)zh;
    if (h == NULL) {
        return -1;
    }
    atomic_store(&h->closing, 1);
    /* Skipped when close runs on the connector thread itself, from inside the watcher, because a
       thread cannot join itself. */
    if (h->hasConnector && !pthread_equal(h->connector, pthread_self())) {
        pthread_join(h->connector, NULL);
    }
    /* Frees the socket record and the cert record inside it; certstr and ca are the two text
       allocations released. */
    if (h->sock != NULL) {
        zcert_t *cert = h->sock->cert;
        if (cert != NULL) {
            free(cert->certstr);
            free(cert->ca); /* cert, key and passwd point into this copy */
            free(cert);
        }
        free(h->sock);
    }
    free(h->service);
    free(h->saslHost);
    free(h->mechlist);
    free(h);
    return 0;
}
