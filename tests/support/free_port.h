// Loopback ports for servers the tests and benchmarks start.
#pragma once

#include <cstdint>

namespace ryx::test {

// A loopback port nobody listens on right now (bound, then released), below
// the ephemeral range where it can, never one of the daemon's ports.
uint16_t FreePort();

}  // namespace ryx::test
