// Runs the environment check in a process of its own.
//   env_probe check              prints the record twice (second call silent)
//   env_probe shared LIBA LIBB   asks two libraries for the process record
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/util/env_helper.h"

using ryx::common::EnvHelper;

namespace {

void Print(const ryx::common::Ref<EnvHelper> &env)
{
    if (env == nullptr) {
        std::cout << "RECORD none" << std::endl;
    } else {
        std::cout << "RECORD " << env->mRyxHome << "|" << env->mRyxVersion << "|" << env->mRyxBinaryType << std::endl;
    }
}

const void *AskLibrary(const char *path)
{
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::cout << "dlopen failed: " << dlerror() << std::endl;
        return nullptr;
    }
    auto fn = reinterpret_cast<const void *(*)()>(dlsym(lib, "ProbeEnvInstance"));
    return fn != nullptr ? fn() : nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "check") == 0) {
        Print(EnvHelper::GetInstance());
        Print(EnvHelper::GetInstance());
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "shared") == 0) {
        const void *a = AskLibrary(argv[2]);
        const void *b = AskLibrary(argv[3]);
        const void *own = EnvHelper::GetInstance().Get();
        std::cout << (a != nullptr && a == b && b == own ? "SHARED" : "SEPARATE") << std::endl;
        return 0;
    }
    return 2;
}
