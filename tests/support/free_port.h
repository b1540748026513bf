// Loopback ports for servers the tests and benchmarks start.
#pragma once

#include <cstdint>

namespace ryx::test {

// A loopback port nobody listens on right now (bound to 0, then released),
// never one of the ports the daemon and the test services use.
uint16_t FreePort();

}  // namespace ryx::test
