/* File openers that resolve the path first (so the file must exist), and
 * length helpers. Failures are logged; openers give null or -1. */
#ifndef MF_FILE_H
#define MF_FILE_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

FILE *CheckAndOpenFileUseFileApi(const char *path, const char *mode);
long GetLengthUseFileApi(FILE *file);
FILE *OpenFileAndGetLengthUseFileApi(const char *path, const char *mode, long *length);

int CheckAndOpenFileUseSysApi(const char *path, int flags, mode_t perm);
off_t GetLengthUseSysApi(int fd);
int OpenFileAndGetLengthUseSysApi(const char *path, int flags, mode_t perm, off_t *length);

#ifdef __cplusplus
}
#endif

#endif
