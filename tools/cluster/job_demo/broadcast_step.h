// The roles of the demo's broadcast step that run as processes of their own.
#pragma once

#include <cstdint>
#include <string>

#include "tools/cluster/job_demo/broadcast_lib.h"

namespace ryx::tools {

struct BroadcastRun {
    std::string node;  // the node's name, for the lines printed
    std::string app;
    uint32_t id = 0;
    uint64_t mib = 0;
    uint64_t readers = 0;
};

// DemoFailure of the step, on the console again.
int BroadcastFailure(uint32_t word, const std::string &why);

// Starts run.readers reader processes here, each fetching, mapping and
// verifying the variable, and prints their summed PSS growth beside
// run.readers x run.mib; 0 when every reader verified every byte and the
// node holds the variable once.
int ReadOnNode(const BroadcastRun &run);

// One reader (a child of ReadOnNode), talking to its parent over standard
// input and output.
int ReadAsReader(BroadcastLib &lib, const BroadcastRun &run);

}  // namespace ryx::tools
