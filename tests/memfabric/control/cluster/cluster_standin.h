// A recording stand-in of what the "cluster" module calls in the transport
// (until its bodies are built) and of the pool's capacity (the tests allocate
// no pool): every call is recorded
// with its arguments and answered with a scripted result. Heart beats are
// refused as the transport refuses them (-193 while the local link state is
// down, -194 for a peer that is not online); the others complete on another
// thread with a scripted result, or wait until the test releases them.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace ryx::test::standin {

struct Call {
    std::string name;  // "add", "del", "reconnect", "register", "send"
    uint32_t nid = 0;
    std::string ip;
    uint32_t port = 0;
    std::string mr;
    // Heart beats: the header's source, target, opcode and data length.
    uint32_t src = 0;
    uint32_t opCode = 0;
    uint32_t dataLen = 0;
};

void Reset();
std::vector<Call> Calls(const std::string &name = "");
// Ids of the recorded calls of that name, in order.
std::vector<uint32_t> Ids(const std::string &name);

void SetLocalMr(const std::string &list);
void SetRegisterResult(int result);
void SetReconnectResult(int result);
void SetCapacity(uint64_t total, uint64_t used, int result);
// Results of completed heart beats: per peer, else the default.
void SetHeartResults(const std::map<uint32_t, int> &perPeer, int fallback);
// While held, heart beats wait for ReleaseHeld before they complete.
void HoldHeartBeats(bool hold);
void ReleaseHeld();
// Heart beats waiting to complete.
size_t HeldCount();

}  // namespace ryx::test::standin
