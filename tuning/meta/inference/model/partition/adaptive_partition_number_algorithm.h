// "ADAPTIVE_PARTITION_NUM": the partition count of one stage from the
// averages of its own series (the request's inferIdent), scaled by this
// run's upstream input over the history's. By data R·D/E·S/U, by rows
// R·W/T·S/U when the row threshold T is 1 or more; the larger wins.
#pragma once

#include "tuning/meta/inference/model/partition/inference_algorithm.h"

namespace ryx::tuning {

class AdaptivePartitionNumberAlgorithm : public InferenceAlgorithm {
public:
    using InferenceAlgorithm::InferenceAlgorithm;
    ~AdaptivePartitionNumberAlgorithm() override = default;

    RyxResult InitRuntimeParams(const StringMap &params) override;
    RyxResult CollectHistory(const Ref<MetricsHistoryCache> &history) override;
    RyxResult Infer(StringMap &result) override;

    double averageHisDataSize = 0;
    double averageHisUpStreamSize = 0;
    double averageHisRecordsWritten = 0;
    double mExecutionSize = 0;
    double mPartitionRatio = 0;
    double mUpstreamDataSize = 0;
    int64_t mElementSpillThreshold = 0;
};

}  // namespace ryx::tuning
