// Small fixtures of the configuration tests: files and environment values
// that are put back when the test ends.
#pragma once

#include <fstream>
#include <string>

#include "support/scoped_env.h"

namespace ryx::test {

inline void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace ryx::test
