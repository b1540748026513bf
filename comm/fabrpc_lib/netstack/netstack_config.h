// Options that shape a network stack, read from the caller's text map. Load
// logs the whole map and removes the keys it understood, so only UCX
// configuration keys remain. Bad values fall back to their defaults.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

using OptionMap = std::map<std::string, std::string>;

FABRPC_API void SplitString(const std::string &text, const std::string &sep, std::vector<std::string> &out);
FABRPC_API bool HandleConverseRes(const char *end, const std::string &text, const long &value);
FABRPC_API bool StringToLong(const std::string &text, long &out);
FABRPC_API bool ConfigGetLong(const OptionMap &options, const std::string &key, long &out);
FABRPC_API bool ConfigGetLongVector(const OptionMap &options, const std::string &key, const std::string &sep,
                                    std::vector<long> &out);

class FABRPC_API NetStackConfig {
public:
    static const std::string WRK_THR_GRP;
    static const std::string WRK_CPU_SET;
    static const std::string EVT_MGR_THR_CNT;
    static const std::string EVT_MGR_CPU_SET;
    static const std::string PEER_WRK_GRP_IDX;
    static const std::string RECV_MODE_THRESHOLD;
    static const std::string SEP_WRK_THR_GRP;
    static const std::string SEP_CPU_SET;
    static constexpr uint16_t UNBOUND_CPU = 0xFFFF;

    NetStackConfig() = default;
    // Always true.
    bool Load(OptionMap &options);

    uint32_t mWorkerThreadNum = 0;
    int32_t mEventMgrThreadNum = 1;
    std::vector<uint16_t> mWorkerCpuSet;
    std::vector<uint16_t> mEventMgrCpuSet;
    std::vector<uint16_t> mWorkerGroups;
    uint16_t mPeerWorkerGroupIndex = 0;
    uint64_t mRecvModeThreshold = 1048576;

private:
    void HandleWorkerThreadCount(const OptionMap &options, std::vector<long> &scratch);
    void HandleWorkerCpuSet(const OptionMap &options, std::vector<long> &scratch);
    void HandleEventMgrCpuSet(const OptionMap &options, std::vector<long> &scratch);
    void DumpAndClean(OptionMap &options);
};

}  // namespace ryx::rpc
