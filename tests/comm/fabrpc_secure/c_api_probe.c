/* A C program against the public header of libfabrpc.
 *   c_api_probe PORT                     plain server and client
 *   c_api_probe PORT DIR PASSWORD        the same over TLS; then a CA
 *                                         callback without CRL fails to connect
 * Exit 0 when every step behaved; otherwise the failed step is printed. */
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"

#define SERVICE_ID 777
#define CHECK(cond)                                          \
    do {                                                     \
        if (!(cond)) {                                       \
            printf("FAILED line %d: %s\n", __LINE__, #cond); \
            return 1;                                        \
        }                                                    \
    } while (0)

/* Filled by main only in TLS mode, as DIR/ca.pem, DIR/ca.crl, DIR/server.pem, DIR/server.key and
   the password. The callbacks hand out pointers into these buffers, so the buffers must stay valid
   while servers and clients run. snprintf cuts longer paths at 511 characters. */
static char gCa[512], gCrl[512], gCert[512], gKey[512], gPassword[128];
/* AsyncDone writes these from a library thread while Exercise polls them, hence atomics. */
static atomic_int gAsyncRuns;
static atomic_int gAsyncStatus;

/* Sends the request bytes straight back under SERVICE_ID, then releases the context. Cleanup has
   to come after the reply because the reply goes out through ctx. */
static void Echo(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    RyxRpcMessage rsp = {data, len};
    RyxRpcServerReply(ctx, SERVICE_ID, &rsp, NULL);
    RyxRpcServerCleanupCtx(ctx);
}

/* The status is stored before the run count is raised. A reader that loads the count first and
   sees 1 therefore also sees this call's status. */
static void AsyncDone(int32_t status, void *arg)
{
    (void)arg;
    atomic_store(&gAsyncStatus, status);
    atomic_fetch_add(&gAsyncRuns, 1);
}

/* Maps X509_verify_cert's success value of 1 to 0 and every other result to -1. The CRL argument
   is not looked at. */
static int Verify(void *store, const char *crl)
{
    (void)crl;
    return X509_verify_cert((X509_STORE_CTX *)store) == 1 ? 0 : -1;
}

static void CaCb(const char **ca, const char **crl, int (**verify)(void *, const char *))
{
    *ca = gCa;
    *crl = gCrl;
    *verify = Verify;
}

/* Same as CaCb except the CRL path is NULL. Only the TLS branch of Exercise uses it, for the
   connection that is expected to be refused. */
static void CaWithoutCrl(const char **ca, const char **crl, int (**verify)(void *, const char *))
{
    *ca = gCa;
    *crl = NULL;
    *verify = Verify;
}

static void CertCb(const char **cert)
{
    *cert = gCert;
}

/* Zeroes the strdup'ed copy from KeyCb before freeing it, so the password does not linger in freed
   memory. */
static void ErasePassword(char *password)
{
    OPENSSL_cleanse(password, strlen(password));
    free(password);
}

/* Each call hands out a fresh heap copy of the password together with the function that wipes and
   frees it. */
static void KeyCb(const char **key, char **pass, void (**erase)(char *))
{
    *key = gKey;
    *pass = strdup(gPassword);
    *erase = ErasePassword;
}

/* Runs every step in order and returns 0. A failed CHECK returns 1 from here at that step. */
static int Exercise(uint16_t port, int tls)
{
    RyxRpcCreateConfig cfg;
    /* Zeroing leaves every field this code does not set (options, count, callbacks) empty. */
    memset(&cfg, 0, sizeof(cfg));
    cfg.flags = RYX_RPC_CFG_CTX_CALLBACKS | (tls ? RYX_RPC_CFG_TLS : 0);
    cfg.ctxBuilder = RyxRpcServerCtxBuilderThreadLocal;
    cfg.ctxCleanup = RyxRpcServerCtxCleanupThreadLocal;
    /* The cert and key callbacks are set in plain mode too; only the TLS flag decides whether they
       matter. */
    cfg.certCallback = CertCb;
    cfg.keyCallback = KeyCb;
    RyxRpcServer server = NULL;
    CHECK(RyxRpcServerCreateWithCfg("127.0.0.1", port, &server, &cfg) == 0);
    RyxRpcService service = {SERVICE_ID, Echo};
    CHECK(RyxRpcServerAddService(server, &service) == 0);
    /* Registering the same id a second time must return -15, and an id of 1024 must return -2. */
    CHECK(RyxRpcServerAddService(server, &service) == -15);
    RyxRpcService tooBig = {1024, Echo};
    CHECK(RyxRpcServerAddService(server, &tooBig) == -2);
    /* Services are all added before Start. */
    CHECK(RyxRpcServerStart(server) == 0);

    RyxRpcCreateConfig clientCfg;
    memset(&clientCfg, 0, sizeof(clientCfg));
    /* The client config carries only the CA callback; in plain mode its flags are 0. */
    clientCfg.flags = tls ? RYX_RPC_CFG_TLS : 0;
    clientCfg.caCallback = CaCb;
    RyxRpcClient client = NULL;
    CHECK(RyxRpcClientConnectWithCfg("127.0.0.1", port, &client, &clientCfg) == 0);

    char text[] = "hello from C";
    /* sizeof counts the terminating NUL, so 13 bytes travel and the echo comparison includes it. */
    RyxRpcMessage req = {text, sizeof(text)};
    RyxRpcMessage rsp = {NULL, 0};
    /* With no done callback the call waits for the reply and fills rsp with a buffer that the
       caller releases with free(). */
    CHECK(RyxRpcClientCall(client, SERVICE_ID, &req, &rsp, NULL) == 0);
    CHECK(rsp.data != NULL && rsp.len == sizeof(text) && memcmp(rsp.data, text, sizeof(text)) == 0);
    free(rsp.data);

    RyxRpcMessage asyncRsp = {NULL, 0};
    RyxRpcCallDone done = {AsyncDone, NULL};
    /* With done set, rsp is filled later. The loop polls every 5 ms for up to 1000 rounds, about 5
       seconds, and stops at the first completion. */
    CHECK(RyxRpcClientCall(client, SERVICE_ID, &req, &asyncRsp, &done) == 0);
    for (int i = 0; i < 1000 && atomic_load(&gAsyncRuns) == 0; ++i) {
        usleep(5000);
    }
    /* Exactly one completion, with status 0. A second run or an error status fails here. */
    CHECK(atomic_load(&gAsyncRuns) == 1 && atomic_load(&gAsyncStatus) == 0);
    /* The buffer is only read once the completion has been seen. */
    CHECK(asyncRsp.data != NULL && memcmp(asyncRsp.data, text, sizeof(text)) == 0);
    free(asyncRsp.data);

    /* One-way: no response, no completion. */
    CHECK(RyxRpcClientCall(client, SERVICE_ID, &req, NULL, NULL) == 0);

    /* A copy of clientCfg keeps the TLS flag. Only the CA callback and the exclusive option
       differ. */
    if (tls) {
        RyxRpcCreateConfig noCrl = clientCfg;
        noCrl.caCallback = CaWithoutCrl;
        RyxRpcCreateConfig exclusive = noCrl;
        RyxRpcOption option = {"netstack.exclusive.enable", "yes"};
        /* The options array is only used when RYX_RPC_CFG_OPTIONS is set, with count giving its
           length. */
        exclusive.flags |= RYX_RPC_CFG_OPTIONS;
        exclusive.count = 1;
        exclusive.options = &option;
        RyxRpcClient refused = NULL;
        /* The connect must return -4 and leave the out handle NULL, so there is nothing to
           disconnect. */
        CHECK(RyxRpcClientConnectWithCfg("127.0.0.1", port, &refused, &exclusive) == -4);
        CHECK(refused == NULL);
    }
    /* The client goes before the server it is connected to. */
    RyxRpcClientDisconnect(client);
    RyxRpcServerDestroy(server);
    return 0;
}

int main(int argc, char **argv)
{
    /* Takes one or three arguments; any other count exits with 2, which is kept apart from step
       failure (1). */
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: %s PORT [DIR PASSWORD]\n", argv[0]);
        return 2;
    }
    /* atoi yields 0 for non-numeric text, and the cast keeps the low 16 bits: 70000 becomes 4464. */
    uint16_t port = (uint16_t)atoi(argv[1]);
    int tls = argc == 4;
    if (tls) {
        snprintf(gCa, sizeof(gCa), "%s/ca.pem", argv[2]);
        snprintf(gCrl, sizeof(gCrl), "%s/ca.crl", argv[2]);
        snprintf(gCert, sizeof(gCert), "%s/server.pem", argv[2]);
        snprintf(gKey, sizeof(gKey), "%s/server.key", argv[2]);
        snprintf(gPassword, sizeof(gPassword), "%s", argv[3]);
    }
    int rc = Exercise(port, tls);
    if (rc == 0) {
        printf("PASSED\n");
    }
    return rc;
}
