// The descriptor-socket side of fake_mf_ipc: memfds of known content and a
// scripted "/fd.socket" of the network namespace it runs in, serving them.
// Started from the command line ("--fd-socket"), driven by standard-input
// lines that start with "fd " (listed in fake_fd_socket.cc).
#pragma once

#include <cstdint>
#include <string>

namespace ryx::test {

// The byte at offset of the memfd made for descriptor id: what a client
// mapping that memfd reads before anyone writes.
inline uint8_t FakeFdPattern(uint32_t id, uint64_t offset)
{
    return static_cast<uint8_t>((id * 31U + offset) % 251U);
}

}  // namespace ryx::test

// Takes the options that start with "--fd" from argv and, when asked to,
// starts serving; false when serving cannot start.
bool FakeFdSocketStart(int argc, char **argv);

// A command line of the fake's standard input that starts with "fd "; the
// answer line ("OK", "OK <value>", or "ERR" and why).
std::string FakeFdSocketCommand(const std::string &line);
