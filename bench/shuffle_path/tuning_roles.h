// The processes of the tuning rows: an engine's driver recording query
// history and asking for partition numbers through libryx_tuning, and a
// plain TCP echo moving the same request and reply bytes between the same
// namespaces.
#pragma once

#include <string>
#include <vector>

#include "shuffle_path/roles.h"

namespace ryx::bench::shuffle {

// The history the tuning rows record: 10,000 stage records over the queries.
constexpr uint32_t TUNING_RECORDS = 10000;

// The tuning roles by name; nullptr for none.
RoleBody FindTuningRole(const std::string &name);

// Microseconds of each timed call a role left in the scratch directory.
std::vector<double> ReadLatencies(const std::string &scratch, const std::string &name, uint32_t index);

// The echo server's port once it listens; 0 while it does not.
uint16_t EchoPort(const std::string &scratch);

}  // namespace ryx::bench::shuffle
