#include "fabdl.h"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static char *gSslPath;
static char *gCryptoPath;

/* Texts replaced by a later call stay allocated (a caller may still hold
 * them) and reachable from here. */
struct Retired {
    char *ssl;
    char *crypto;
    struct Retired *next;
};
static struct Retired *gRetired;

static void *LoadExisting(const char *path)
{
    if (path == NULL || path[0] == '\0' || strlen(path) >= PATH_MAX || access(path, F_OK) != 0) {
        return NULL;
    }
    return dlopen(path, RTLD_NOW | RTLD_GLOBAL);
}

int SetOpensslDLopenLibPath(const char *sslPath, const char *cryptoPath)
{
    /* libssl needs libcrypto: load crypto first. The handles stay open for
     * the life of the process. */
    void *crypto = LoadExisting(cryptoPath);
    if (crypto == NULL) {
        return 0;
    }
    void *ssl = LoadExisting(sslPath);
    if (ssl == NULL) {
        dlclose(crypto);
        return 0;
    }
    pthread_mutex_lock(&gLock);
    int unchanged = gSslPath != NULL && gCryptoPath != NULL && strcmp(gSslPath, sslPath) == 0 &&
                    strcmp(gCryptoPath, cryptoPath) == 0;
    pthread_mutex_unlock(&gLock);
    if (unchanged) {
        return 1; /* a library that starts again keeps the texts it set */
    }
    char *s = strdup(sslPath);
    char *c = strdup(cryptoPath);
    struct Retired *retired = malloc(sizeof(*retired));
    if (s == NULL || c == NULL || retired == NULL) {
        free(s);
        free(c);
        free(retired);
        return 0;
    }
    pthread_mutex_lock(&gLock);
    if (gSslPath != NULL) {
        retired->ssl = gSslPath;
        retired->crypto = gCryptoPath;
        retired->next = gRetired;
        gRetired = retired;
        retired = NULL;
    }
    gSslPath = s;
    gCryptoPath = c;
    pthread_mutex_unlock(&gLock);
    free(retired);
    return 1;
}

const char *FabdlGetSslPath(void)
{
    pthread_mutex_lock(&gLock);
    const char *p = gSslPath;
    pthread_mutex_unlock(&gLock);
    return p;
}

const char *FabdlGetCryptoPath(void)
{
    pthread_mutex_lock(&gLock);
    const char *p = gCryptoPath;
    pthread_mutex_unlock(&gLock);
    return p;
}
