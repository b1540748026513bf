// Loopback ports for servers the tests and benchmarks start.
//
// A pick is held, until this process exits or has made 64 further picks, by
// a lock on a file of the port lock directory that every test process and
// scripts/lib/free_port.sh honour: neither a later pick here nor one in
// another test process takes it before the server it is meant for binds it.
#pragma once

#include <cstdint>
#include <string>

namespace ryx::test {

// A loopback port nobody listens on right now and no other pick holds, below
// the kernel's ephemeral range, never one of the daemon's ports.
uint16_t FreePort();

// The first of count consecutive such ports, for a server that derives
// further ports from the one it is given.
uint16_t FreePorts(int count);

// A fabric port p whose neighbour p + 1, where the fabric's IPC server
// listens, is free and held as well.
inline uint16_t FreePortPair()
{
    return FreePorts(2);
}

// The port lock directory: RYX_TEST_PORT_LOCKS, else one per user under /tmp.
std::string PortLockDir();

}  // namespace ryx::test
