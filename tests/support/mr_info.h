// A registered region described to the peer that will reach it: its address
// (8 bytes), its length (8 bytes) and then its packed remote key, as the
// peer programs reply it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"

namespace ryx::test {

inline std::vector<char> MrInfoBytes(RyxRpcMr mr)
{
    RyxRpcMrInfo info{};
    RyxRpcRdmaGetMrInfo(mr, &info);
    std::vector<char> out(16 + info.rkeyLen);
    uint64_t addr = reinterpret_cast<uint64_t>(info.addr);
    std::memcpy(out.data(), &addr, 8);
    std::memcpy(out.data() + 8, &info.len, 8);
    std::memcpy(out.data() + 16, info.rkey, info.rkeyLen);
    return out;
}

}  // namespace ryx::test
