// The job the local cluster's demo runs (scripts/cluster.sh demo): each step
// is a role that runs in one node's network namespace with that node's
// environment (RYX_HOME, RYX_VERSION, RYX_BINARY_TYPE, USER, UCX_*), and
// reaches the node's daemon through the client libraries of the node's
// install tree, as an engine's task does.
#pragma once

#include <cstdint>
#include <string>

namespace ryx::tools {

// Each step takes the arguments after its name; 0 when what it checks held.
int RunShuffleStep(int argc, char **argv);
int RunBroadcastStep(int argc, char **argv);
int RunTuningStep(int argc, char **argv);

// Prints "FAILED  <step> result word <word>: <why>" and the last lines of the
// node's logs as they are now; returns 1, the step's exit status.
int DemoFailure(const std::string &step, uint32_t word, const std::string &why);

// The last lines of each log of the node (RYX_HOME/logs) as they are now,
// on standard error.
void ShowNodeLogs();

// Opens lib/<name> of the node's install tree with RTLD_NOW | RTLD_LOCAL
// (the client libraries export some of the same names); null with why.
void *OpenTreeLibrary(const std::string &name, std::string *why);

}  // namespace ryx::tools
