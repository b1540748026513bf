/* Binds a list of functions of a shared library into a table. */
#ifndef MF_DYNAMIC_LOAD_H
#define MF_DYNAMIC_LOAD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Binds nameCount functions, in order, into table (tableSize bytes, one
 * pointer per name). Slots bound before a missing name keep their values; the
 * library stays loaded either way. 0 or -1. */
int MfDynamicLoadOps(const char *soPath, const char *const *names, long long nameCount, void **table,
                     long long tableSize);

#ifdef __cplusplus
}
#endif

#endif
