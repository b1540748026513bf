/* The public header must compile as C; the records keep their sizes. */
#include "keymgmt/ke_api.h"

typedef char KeCheckDateTime[sizeof(KeDateTime) == 8 ? 1 : -1];
typedef char KeCheckRootKeyInfo[sizeof(KeRootKeyInfo) == 24 ? 1 : -1];
typedef char KeCheckHwTable[sizeof(KeHwCallBack) == 12 * sizeof(void *) ? 1 : -1];

int KeApiCompilesAsC(void)
{
    KeInitConfigEx cfg = {0};
    KeMkInfo info = {0};
    return (int)(sizeof(cfg.config.primaryKeyStoreFile) + info.keyId);
}
