// A metrics report of one query. The record's datetime is never sent: the
// service stamps its own.
#pragma once

#include "common/util/base_message.h"
#include "tuning/message/tuning_metrics_generated.h"
#include "tuning/rpc/tuning_info.h"

namespace ryx::tuning {

class TuningMetrics : public common::Message<TTuningMetrics> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    TuningMetricsInfo mMetricsInfo;
};

}  // namespace ryx::tuning
