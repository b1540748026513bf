/* A swap engine that lacks TierSwapAsyncRemove: every other name is there
 * and refuses, so only the binding can tell it from the real one. */
#include <stdint.h>

/* Default visibility exports every stub by name even when the library is built with hidden
   symbols, so binding by name finds all of them. */
#define STUB __attribute__((visibility("default")))

/* Every int-returning stub ignores its arguments and returns -1, so any path that calls into this
   engine fails at its first call. */
STUB int TierSwapInitLog(void *f)
{
    (void)f;
    return -1;
}
STUB int TierSwapCreate(int t, const char *n, uint64_t *s)
{
    (void)t;
    (void)n;
    (void)s;
    return -1;
}
STUB void TierSwapDestroy(uint64_t *s)
{
    (void)s;
}
/* Returns 0 as its handle, unlike the int calls; the two void functions, destroy and uninitialize,
   do nothing. */
STUB uint64_t TierSwapRegisterSwapCompletionHandler(uint64_t s, void *f, uint64_t c)
{
    (void)s;
    (void)f;
    (void)c;
    return 0;
}
STUB int TierSwapInitialize(uint64_t s)
{
    (void)s;
    return -1;
}
STUB void TierSwapUnInitialize(uint64_t s, uint64_t h)
{
    (void)s;
    (void)h;
}
STUB int TierSwapCreateNamespace(uint64_t s, const char *n, uint16_t *id)
{
    (void)s;
    (void)n;
    (void)id;
    return -1;
}
STUB int TierSwapRemoveNamespace(uint64_t s, const char *n)
{
    (void)s;
    (void)n;
    return -1;
}
/* The asynchronous calls refuse too, so no completion is ever produced and the registered handler
   is never called. */
STUB int TierSwapAsyncAlloc(uint64_t s, uint16_t n, uint64_t c, uint32_t k)
{
    (void)s;
    (void)n;
    (void)c;
    (void)k;
    return -1;
}
STUB int TierSwapAsyncWrite(uint64_t s, uint16_t n, uint64_t c, uint64_t d, uint32_t z)
{
    (void)s;
    (void)n;
    (void)c;
    (void)d;
    (void)z;
    return -1;
}
STUB int TierSwapAsyncWrite2(uint64_t s, uint64_t b, uint64_t c, uint32_t o, uint64_t d, uint32_t z)
{
    (void)s;
    (void)b;
    (void)c;
    (void)o;
    (void)d;
    (void)z;
    return -1;
}
STUB int TierSwapAsyncRead(uint64_t s, uint64_t b, uint64_t c, uint64_t d, uint32_t z)
{
    (void)s;
    (void)b;
    (void)c;
    (void)d;
    (void)z;
    return -1;
}
