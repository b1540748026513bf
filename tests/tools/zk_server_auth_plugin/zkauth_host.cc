// Loads the plug-in bridge (argv[1]) as ryx_version does and calls its
// version function; prints "RET n" after the record. Built twice: with ylog
// loaded, as in the ZooKeeper server's process, and without.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        return 2;
    }
    void *handle = dlopen(argv[1], RTLD_LAZY);
    if (handle == nullptr) {
        std::printf("LOAD %s\n", dlerror());
        return 1;
    }
    auto *version = reinterpret_cast<int (*)()>(dlsym(handle, "RyxZkauthJniVersion"));
    if (version == nullptr) {
        std::printf("NO VERSION FUNCTION\n");
        return 1;
    }
    int n = version();
    std::printf("RET %d\n", n);
    return 0;
}
