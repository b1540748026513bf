#include "tools/cluster/job_demo/job_demo.h"

namespace ryx::tools {

int RunTuningStep(int, char **)
{
    return DemoFailure("tuning", 1, "this step is not built yet");
}

}  // namespace ryx::tools
