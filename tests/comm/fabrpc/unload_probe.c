/* Loads the call helper (and with it libfabrpc), runs calls, unloads it. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* Takes the library path and port. Returns 2 on missing arguments and 1 on a load, lookup or
   unload failure or any failed call. */
int main(int argc, char **argv)
{
    if (argc < 3) {
        return 2;
    }
    void *handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        printf("dlopen: %s\n", dlerror());
        return 1;
    }
    int (*run)(uint16_t) = (int (*)(uint16_t))dlsym(handle, "FabrpcHelperRunCalls");
    if (run == NULL) {
        return 1;
    }
    int failures = run((uint16_t)atoi(argv[2]));
    printf("CALLS %d\n", failures);
    if (dlclose(handle) != 0) {
        return 1;
    }
    /* Printed only after dlclose succeeds, so its presence shows the library unloaded. */
    printf("UNLOADED\n");
    return failures == 0 ? 0 : 1;
}
