// Damages a closed LevelDB store the way a bad disk would: the first 512
// bytes of its newest table are overwritten. Write enough to the store,
// close it, open and close it once more (the log then becomes a table), and
// call DamageStoreTable before the next open.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace ryx::test {

// The newest table file of the store, "" when it has none.
inline std::string NewestStoreTable(const std::string &dir)
{
    std::string table;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".ldb" && entry.path().string() > table) {
            table = entry.path();
        }
    }
    return table;
}

// False when the store has no table yet.
inline bool DamageStoreTable(const std::string &dir)
{
    std::string table = NewestStoreTable(dir);
    if (table.empty()) {
        return false;
    }
    std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
    std::string junk(512, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    return static_cast<bool>(f);
}

}  // namespace ryx::test
