#include "tools/cluster/job_demo/job_demo.h"

namespace ryx::tools {

int RunShuffleStep(int, char **)
{
    return DemoFailure("shuffle", 1, "this step is not built yet");
}

}  // namespace ryx::tools
