/* Loads the library named by argv[1] on its own and calls its version
   function; exit 0 only when both worked. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int (*version)(void) = (int (*)(void))dlsym(lib, "ZkglueVersion");
    if (version == NULL) {
        fprintf(stderr, "dlsym: %s\n", dlerror());
        return 1;
    }
    return version() > 0 ? 0 : 1;
}
