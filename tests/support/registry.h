// Loads the process configuration registry from a key=value file written in
// a temporary tree (an empty text gives every key its default). The registry
// is loaded once per process; later calls return what is loaded.
#pragma once

#include <fstream>
#include <string>

#include "common/util/configuration.h"
#include "support/temp_dir.h"

namespace ryx::test {

inline bool LoadDefaultRegistry(const TempDir &tmp, const std::string &text = "")
{
    std::string path = tmp / "ryx.conf";
    std::ofstream(path) << text;
    return ryx::common::Configuration::GetInstance(path) != nullptr;
}

}  // namespace ryx::test
