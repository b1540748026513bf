/*
 * OpenSSL loader: the system names the OpenSSL libraries it was installed
 * with before any secured connection is made. The OpenSSL functions
 * themselves are those of the OpenSSL 3 libraries this library links.
 */
#ifndef FABDL_H
#define FABDL_H

#ifdef __cplusplus
extern "C" {
#endif

#define FABDL_API __attribute__((visibility("default")))

/* Returns 1 when both paths name existing libraries that load, and keeps
 * them (a later successful call replaces them); 0 otherwise, keeping what an
 * earlier call set. Thread-safe. */
FABDL_API int SetOpensslDLopenLibPath(const char *sslPath, const char *cryptoPath);

/* The paths kept by the last successful call, or NULL before one. */
FABDL_API const char *FabdlGetSslPath(void);
FABDL_API const char *FabdlGetCryptoPath(void);

#ifdef __cplusplus
}
#endif

#endif /* FABDL_H */
