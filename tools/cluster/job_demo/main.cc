// ryx_job_demo STEP [ARGS]: one step of the local cluster's demo job.
#include <cstdio>
#include <cstring>

#include "tools/cluster/job_demo/job_demo.h"

namespace {

// Printing to standard output answers an explicit help request and returns 0. Printing to standard
// error reports a usage error and returns 2.
int Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: ryx_job_demo shuffle|broadcast|tuning [ARGS]\n"
                 "  one step of scripts/cluster.sh demo, run in a node's namespace with its environment;\n"
                 "  ryx_job_demo STEP --help describes the step's arguments\n");
    return out == stdout ? 0 : 2;
}

}  // namespace

// argv[1] selects the step, and the step receives the arguments from argv[2] on. For "ryx_job_demo
// broadcast write ...", RunBroadcastStep sees "write" as its argv[0]. An unknown step name ends in
// a usage error.
int main(int argc, char **argv)
{
    if (argc < 2) {
        return Usage(stderr);
    }
    const char *step = argv[1];
    if (std::strcmp(step, "--help") == 0 || std::strcmp(step, "-h") == 0) {
        return Usage(stdout);
    }
    if (std::strcmp(step, "shuffle") == 0) {
        return ryx::tools::RunShuffleStep(argc - 2, argv + 2);
    }
    if (std::strcmp(step, "broadcast") == 0) {
        return ryx::tools::RunBroadcastStep(argc - 2, argv + 2);
    }
    if (std::strcmp(step, "tuning") == 0) {
        return ryx::tools::RunTuningStep(argc - 2, argv + 2);
    }
    return Usage(stderr);
}
