#include "tools/cluster/job_demo/job_demo.h"

namespace ryx::tools {

int RunBroadcastStep(int, char **)
{
    return DemoFailure("broadcast", 1, "this step is not built yet");
}

}  // namespace ryx::tools
