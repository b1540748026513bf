// The fixed node list the peer program serves (about 40 KiB, many reads).
#pragma once

#include <string>

namespace ryx::test {

inline std::string NodesJson()
{
    std::string json = "{\"nodes\":[";
    for (int i = 0; i < 600; ++i) {
        json += (i == 0 ? "" : ",");
        json += "{\"host\":\"node-" + std::to_string(i) + ".example\",\"status\":\"RUNNING\",\"role\":\"worker\"}";
    }
    return json + "]}";
}

}  // namespace ryx::test
