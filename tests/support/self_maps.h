// What this process maps, as /proc/self/maps says.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace ryx::test {

// The permissions ("rw-s", "r--s") of the mapping that holds address; ""
// when nothing maps it.
inline std::string PermsAt(uintptr_t address)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0;
        unsigned long to = 0;
        char perms[5] = {0};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && address >= from && address < to) {
            return perms;
        }
    }
    return "";
}

inline std::string PermsAt(const void *address)
{
    return PermsAt(reinterpret_cast<uintptr_t>(address));
}

}  // namespace ryx::test
