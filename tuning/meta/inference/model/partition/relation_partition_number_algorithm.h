// "RELATION_PARTITION": the partition count of one stage from its related
// stages. The last record of the stage's series names its "dependents"; the
// last record of each dependent names its "workgroup" members, whose last
// data sizes (and rows) add up to the dependent's size. The largest
// dependent S drives the count, scaled as the adaptive one: R·S_D/E·S/A, and
// R·S_W/T·S/A when the row threshold T is 1 or more; the larger wins.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "tuning/meta/inference/model/partition/inference_algorithm.h"

namespace ryx::tuning {

class RelationPartitionNumberAlgorithm : public InferenceAlgorithm {
public:
    using Members = std::vector<std::pair<std::string, Ref<TuningMetrics>>>;

    using InferenceAlgorithm::InferenceAlgorithm;
    ~RelationPartitionNumberAlgorithm() override = default;

    RyxResult InitRuntimeParams(const StringMap &params) override;
    RyxResult CollectHistory(const Ref<MetricsHistoryCache> &history) override;
    RyxResult Infer(StringMap &result) override;

    // Fills mRelations from mDependents. A dependent without "workgroup"
    // keeps an empty member list and fails nothing, wherever it stands.
    RyxResult BuildRelations(const Ref<MetricsHistoryCache> &history, const std::string &queryIdent);

    double averageHisUpStreamSize = 0;
    double mExecutionSize = 0;
    double mPartitionRatio = 0;
    double mUpstreamDataSize = 0;
    int64_t mElementSpillThreshold = 0;
    std::vector<std::string> mDependents;
    std::vector<std::string> mWorkgroup;
    std::map<std::string, Members> mRelations;

private:
    // The largest sum of one metric over a dependent's members.
    double LargestSum(const std::string &metric) const;
};

}  // namespace ryx::tuning
