// Version record of libzkglue. Its AppendInfo text is fixed to "_aarch64",
// whatever processor the build runs on.
#include <cstdio>

#include "common/version/version_record.h"
#include "zookeeper/zkglue.h"

extern "C" ZKGLUE_API int ZkglueVersion(void)
{
    std::printf("Component Name: %s\n", ryx::common::COMPONENT_NAME);
    std::printf("Component version: %s\n", ryx::common::COMPONENT_VERSION);
    std::printf("Component AppendInfo: %s\n", "_aarch64");
    std::printf("SoftWare Name: %s\n", "zkglue");
    int n = std::printf("SoftWare Build Id: %.7s\n", RYX_BUILD_ID);
    std::fflush(stdout);
    return n;
}
