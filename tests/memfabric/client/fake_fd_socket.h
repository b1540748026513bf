// The descriptor-socket side of fake_mf_ipc: serves "/fd.socket" of the
// network namespace it runs in, as scripted on its command line and its
// standard input.
#pragma once

#include <string>

// Takes the options that start with "--fd" from argv and, when asked to,
// starts serving; false when serving cannot start.
bool FakeFdSocketStart(int argc, char **argv);

// A command line of the fake's standard input that starts with "fd "; the
// answer line ("OK", or "ERR" and why).
std::string FakeFdSocketCommand(const std::string &line);
