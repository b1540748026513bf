// The modes of bmobj_service beside its local rows (bmobj_service_ipc.cc).
#pragma once

#include <string>
#include <vector>

// The serving side of the IPC rows: "real" (the object service's handler)
// or "stub"; never returns once ready.
int BmServiceIpcHost(const std::string &kind, const std::string &home);
// The IPC rows, rounds interleaved.
int BmServiceIpc(int rounds);
// The two-node gather rows; runs inside the network namespace.
int BmServiceRemote(int rounds);
// Runs this program with args in a network namespace of its own.
int BmServiceInNetns(const std::vector<std::string> &args);
