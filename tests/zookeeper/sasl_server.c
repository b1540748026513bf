/* A SASL server for the secured session's tests: runs one exchange with a
   client on standard input and output and prints the name it authenticated
   on standard error.

     zk_sasl_server <service> <host>

   Frames in both directions: a 4-byte big-endian length, then the bytes. The
   client sends the mechanism, then its initial response, then one frame per
   step; the server answers each with a status byte ('C' continue, 'O' done,
   'F' failed) followed by its token (for 'O': the authenticated name). The
   acceptor's keytab comes from KRB5_KTNAME. */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sasl/sasl.h>

#define FRAME_MAX 65536

static int ReadFull(int fd, void *buf, size_t len)
{
    char *p = buf;
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n <= 0) {
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int WriteFull(int fd, const void *buf, size_t len)
{
    const char *p = buf;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n <= 0) {
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int ReadFrame(char *buf, unsigned *len)
{
    uint32_t be = 0;
    if (ReadFull(0, &be, sizeof(be)) != 0) {
        return -1;
    }
    *len = ntohl(be);
    return *len <= FRAME_MAX && ReadFull(0, buf, *len) == 0 ? 0 : -1;
}

static int Answer(char status, const char *data, unsigned len)
{
    uint32_t be = htonl(len + 1);
    return WriteFull(1, &be, sizeof(be)) == 0 && WriteFull(1, &status, 1) == 0 && WriteFull(1, data, len) == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: zk_sasl_server <service> <host>\n");
        return 2;
    }
    static char buf[FRAME_MAX + 1];
    char mech[64] = {0};
    unsigned len = 0;
    sasl_conn_t *conn = NULL;
    if (sasl_server_init(NULL, "ryxzktest") != SASL_OK ||
        sasl_server_new(argv[1], argv[2], NULL, NULL, NULL, NULL, 0, &conn) != SASL_OK) {
        fprintf(stderr, "sasl server set-up failed\n");
        return 1;
    }
    if (ReadFrame(buf, &len) != 0 || len >= sizeof(mech)) {
        return 1;
    }
    memcpy(mech, buf, len);
    if (ReadFrame(buf, &len) != 0) {
        return 1;
    }
    const char *out = NULL;
    unsigned outLen = 0;
    int rc = sasl_server_start(conn, mech, buf, len, &out, &outLen);
    while (rc == SASL_CONTINUE) {
        if (Answer('C', out, outLen) != 0 || ReadFrame(buf, &len) != 0) {
            return 1;
        }
        rc = sasl_server_step(conn, buf, len, &out, &outLen);
    }
    if (rc != SASL_OK) {
        fprintf(stderr, "sasl exchange failed: %s\n", sasl_errdetail(conn));
        (void)Answer('F', "", 0);
        return 1;
    }
    const void *name = NULL;
    if (sasl_getprop(conn, SASL_USERNAME, &name) != SASL_OK || name == NULL) {
        (void)Answer('F', "", 0);
        return 1;
    }
    fprintf(stderr, "authenticated %s\n", (const char *)name);
    (void)Answer('O', name, (unsigned)strlen(name));
    sasl_dispose(&conn);
    sasl_server_done();
    return 0;
}
