// Opcodes of the tuning protocol (requests to the tuning service on the
// metadata leader), with their names.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ryx::tuning {

enum TuningServer : uint16_t {
    SQL_HISTORY_REGISTER = 0,
    SQL_HISTORY_UNREGISTER = 1,
    TUNING_HEART_BEAT = 2,
    REPORT_TUNING_METRICS = 3,
    INFER_BY_HISTORY = 4,
};

inline const std::map<TuningServer, std::string> TUNING_SERVER_NAMES = {
    {SQL_HISTORY_REGISTER, "SQL_HISTORY_REGISTER"}, {SQL_HISTORY_UNREGISTER, "SQL_HISTORY_UNREGISTER"},
    {TUNING_HEART_BEAT, "TUNING_HEART_BEAT"},       {REPORT_TUNING_METRICS, "REPORT_TUNING_METRICS"},
    {INFER_BY_HISTORY, "INFER_BY_HISTORY"},
};

}  // namespace ryx::tuning
