// Binds a library's functions by name, for modules that load optional parts.
#include "memfabric/utils/algs/mf_dynamic_load.h"

#include <dlfcn.h>
#include <string.h>

#include "memfabric/common/mf_log.h"

extern "C" int MfDynamicLoadOps(const char *soPath, const char *const *names, long long nameCount, void **table,
                                long long tableSize)
{
    // The table must hold exactly one pointer per name; for example, 3 names need a tableSize of
    // 24 where pointers are 8 bytes.
    if (nameCount != tableSize / static_cast<long long>(sizeof(void *))) {
        MF_LOG_ERR("Mf dynamic load so(%s) check para err, opsName num(%lld), opsPtr size(%lld).", soPath, nameCount,
                   tableSize);
        return -1;
    }
    // Cleared before loading, so a failed dlopen leaves every slot null.
    memset(table, 0, static_cast<size_t>(tableSize));
    void *handle = dlopen(soPath, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        MF_LOG_ERR("Mf dynamic load so(%s) failed.", soPath);
        return -1;
    }
    (void)dlerror();
    for (long long i = 0; i < nameCount; ++i) {
        table[i] = dlsym(handle, names[i]);
        if (table[i] == nullptr) {
            MF_LOG_ERR("Mf dynamic load func(%s) from so(%s) failed.", names[i], soPath);
            return -1;
        }
    }
    return 0;
}
