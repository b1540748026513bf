// Loads two library images that carry the cluster code, opens the session
// through both and prints what each sees. "close" closes through both and
// prints both results; "exit" leaves both holding the session while the
// process ends.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "zookeeper/zkglue.h"

namespace {

struct Image {
    int (*open)(const char *) = nullptr;
    void *(*handle)() = nullptr;
    int (*close)() = nullptr;
};

bool Load(const char *path, Image &image)
{
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::printf("DLOPEN %s\n", dlerror());
        return false;
    }
    image.open = reinterpret_cast<int (*)(const char *)>(dlsym(lib, "ImageOpen"));
    image.handle = reinterpret_cast<void *(*)()>(dlsym(lib, "ImageHandle"));
    image.close = reinterpret_cast<int (*)()>(dlsym(lib, "ImageClose"));
    return image.open != nullptr && image.handle != nullptr && image.close != nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::printf("usage: two_images IMAGE_A IMAGE_B CONF close|exit\n");
        return 2;
    }
    Image a;
    Image b;
    if (!Load(argv[1], a) || !Load(argv[2], b)) {
        return 1;
    }
    std::printf("OPEN %d %d\n", a.open(argv[3]), b.open(argv[3]));
    std::printf("SAME %d\n", a.handle() != nullptr && a.handle() == b.handle() ? 1 : 0);
    if (std::strcmp(argv[4], "close") == 0) {
        int first = a.close();
        bool gone = RyxGetZkHandle() == nullptr;
        int second = b.close();
        std::printf("CLOSE %d %d %d\n", first, gone ? 1 : 0, second);
    }
    std::fflush(stdout);
    return 0;
}
