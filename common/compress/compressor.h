// The block compressor interface of the shuffle client. So far only the
// codec names, fixed at load.
#pragma once

#include <set>
#include <string>

namespace ryx::common {

class Compressor {
public:
    static inline const std::string DEFAULT_CODEC = "zstd";
    static inline const std::set<std::string> SUPPORT_CODEC = {"zstd"};
};

}  // namespace ryx::common
