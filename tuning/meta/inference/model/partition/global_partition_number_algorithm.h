// "GLOBAL_PARTITION_NUM": one partition count for the whole query from the
// largest data size M and rows written W among its "shuffle" records of any
// series. By data R·M/E, by rows R·W/T when the row threshold T is 1 or
// more; the larger wins. Both counts saturate at 4294967295.
#pragma once

#include "tuning/meta/inference/model/partition/inference_algorithm.h"

namespace ryx::tuning {

class GlobalPartitionNumberAlgorithm : public InferenceAlgorithm {
public:
    using InferenceAlgorithm::InferenceAlgorithm;
    ~GlobalPartitionNumberAlgorithm() override = default;

    RyxResult InitRuntimeParams(const StringMap &params) override;
    RyxResult CollectHistory(const Ref<MetricsHistoryCache> &history) override;
    RyxResult Infer(StringMap &result) override;

    double mMaxDataSize = 0;
    double mMaxRecordsWritten = 0;
    double mExecutionSize = 0;
    double mPartitionRatio = 0;
    int64_t mElementSpillThreshold = 0;
};

}  // namespace ryx::tuning
