// The process-wide registry of client heart beats, shared by the metadata
// and tuning services (their entries differ by type). An entry records when
// its client process last beat; the services' check threads ask for the
// entries that fell silent. The registry keeps no thread and removes
// nothing by itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::cluster {

using common::Ref;

class HeartBeatManager : public common::Referable {
public:
    HeartBeatManager(uint8_t type, std::string instanceName, std::string processName);
    ~HeartBeatManager() override = default;

    // instance name + separator + type in decimal + separator + process name.
    static std::string GenerateKey(uint8_t type, const std::string &instanceName, const std::string &processName,
                                   const std::string &separator);
    // Empty only when a new entry cannot be allocated.
    static Ref<HeartBeatManager> GetOrCreateManager(uint8_t type, const std::string &instanceName,
                                                    const std::string &processName);
    static void RemoveManager(uint8_t type, const std::string &instanceName, const std::string &processName);
    // Removes every entry of that instance name, of any type.
    static void RemoveManagersByPrefix(const std::string &prefix);
    // Entries of that type silent for 300 seconds or more, in key order.
    static std::vector<Ref<HeartBeatManager>> GetTimeoutManagers(uint8_t type);

    uint8_t mType;
    std::string mInstanceName;
    std::string mProcessName;
    std::atomic<int64_t> mLastHeartBeatTime;  // seconds since the epoch
};

}  // namespace ryx::cluster
