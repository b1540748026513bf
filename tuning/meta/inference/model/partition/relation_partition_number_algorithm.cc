/*
 * Runs one relation partition inference in three steps. InitRuntimeParams stores the request's
 * four parameters. CollectHistory averages the series' upstream sizes and then maps each dependent
 * to its workgroup members' newest records. Infer sums the members' metrics and scales the largest
 * sum. Infer divides by averageHisUpStreamSize and reads mRelations, both filled by
 * CollectHistory, so the steps must run in that order.
 */
#include "tuning/meta/inference/model/partition/relation_partition_number_algorithm.h"

#include <algorithm>

#include "common/util/log_line.h"
#include "tuning/meta/inference/model/inference_algorithm_util.h"

namespace ryx::tuning {

using common::RYX_FAIL;
using common::RYX_OK;
using namespace partition;

RyxResult RelationPartitionNumberAlgorithm::InitRuntimeParams(const StringMap &params)
{
    // Passing &mUpstreamDataSize makes upstreamDataSize a required read here; the first failing
    // read's code is returned unchanged as this step's result.
    int hr = ReadRuntimeParams(params, mExecutionSize, mPartitionRatio, &mUpstreamDataSize, mElementSpillThreshold);
    if (hr != 0) {
        RYX_LOG_ERROR("Failed to execute hr");
        return static_cast<RyxResult>(hr);
    }
    return RYX_OK;
}

RyxResult RelationPartitionNumberAlgorithm::CollectHistory(const Ref<MetricsHistoryCache> &history)
{
    const auto &info = mIdentification->mInferInfo;
    auto records = history->NumbersOf(info.inferIdent);
    if (records == nullptr || records->empty()) {
        RYX_LOG_WARN("Found no history of queryIdent: " << info.queryIdent << " inferIdent: " << info.inferIdent);
        return RYX_FAIL;
    }
    // Each record adds value/n, so three records of 30, 60 and 90 add 10 + 20 + 30 = 60. A record
    // whose read fails adds nothing but still counts in n, which pulls the average down.
    auto n = static_cast<double>(static_cast<uint32_t>(records->size()));
    for (const auto &record : *records) {
        double value = 0;
        if (record.Read(RecordNumbers::UPSTREAM_DATA_SIZE, value)) {
            averageHisUpStreamSize += value / n;
        }
    }
    // IsZero looks only at the integer part, so an average of 0.5 fails here too; failing now
    // stops before any relation is built.
    if (IsZero(averageHisUpStreamSize)) {
        RYX_LOG_WARN("variable upstreamDataSize is zero");
        return RYX_FAIL;
    }
    // Only the newest record names the dependents and the workgroup; if either key can't be read,
    // that result is returned and mRelations stays empty.
    const auto &last = records->back().record->mMetricsInfo.metrics;
    int hr = InferenceAlgorithmUtil::GetStringVectorParam(last, "dependents", mDependents);
    if (hr == 0) {
        hr = InferenceAlgorithmUtil::GetStringVectorParam(last, "workgroup", mWorkgroup);
    }
    if (hr != 0) {
        return static_cast<RyxResult>(hr);
    }
    return BuildRelations(history, info.queryIdent);
}

RyxResult RelationPartitionNumberAlgorithm::BuildRelations(const Ref<MetricsHistoryCache> &history,
                                                           const std::string &queryIdent)
{
    // A dependent with no history gets no map entry, while one without a workgroup gets an empty
    // entry; both add 0 to every sum. Since emplace keeps the first entry, a repeated dependent
    // name is ignored.
    for (const auto &dependent : mDependents) {
        Ref<TuningMetrics> last = history->LastOf(dependent);
        if (last == nullptr) {
            RYX_LOG_WARN("Found no history of queryIdent: " << queryIdent << " metricsIdent: " << dependent);
            continue;
        }
        std::vector<std::string> memberNames;
        Members members;
        if (InferenceAlgorithmUtil::GetStringVectorParam(last->mMetricsInfo.metrics, "workgroup", memberNames) != 0) {
            RYX_LOG_WARN("Found no metrics workgroup of queryIdent: " << queryIdent << " metricsIdent: " << dependent);
            mRelations.emplace(dependent, Members());
            continue;
        }
        for (const auto &member : memberNames) {
            Ref<TuningMetrics> memberLast = history->LastOf(member);
            // The member is kept with a null record; LargestSum skips null records, so it adds 0.
            if (memberLast == nullptr) {
                RYX_LOG_WARN("Found no history of queryIdent: " << queryIdent << " metricsIdent: " << member);
            }
            members.emplace_back(member, memberLast);
        }
        mRelations.emplace(dependent, std::move(members));
    }
    return RYX_OK;
}

double RelationPartitionNumberAlgorithm::LargestSum(const std::string &metric) const
{
    // Starting at 0 makes an empty mRelations give 0; a value outside PARAM_MIN..PARAM_MAX fails
    // its read and adds nothing to the sum.
    double largest = 0;
    for (const auto &[dependent, members] : mRelations) {
        double sum = 0;
        for (const auto &[name, record] : members) {
            double value = 0;
            if (record != nullptr && InferenceAlgorithmUtil::GetDoubleParam(record->mMetricsInfo.metrics, metric, value,
                                                                            PARAM_MIN, PARAM_MAX) == 0) {
                sum += value;
            }
        }
        largest = std::max(largest, sum);
    }
    return largest;
}

RyxResult RelationPartitionNumberAlgorithm::Infer(StringMap &result)
{
    double sumData = LargestSum("dataSize");
    double sumRows = LargestSum("shuffleRecordsWritten");
    if (IsZero(mExecutionSize)) {
        RYX_LOG_WARN("variable executionSize is zero");
        return RYX_FAIL;
    }
    if (IsZero(averageHisUpStreamSize)) {
        RYX_LOG_WARN("variable averageHisUpStreamSize is zero");
        return RYX_FAIL;
    }
    // Example: R = 1, S_D = 2000, E = 500, upstream 300 and average 150 give 1·2000/500·300/150 =
    // 8.
    uint32_t byData =
        ToPartitionCount(mPartitionRatio * sumData / mExecutionSize * mUpstreamDataSize / averageHisUpStreamSize);
    uint32_t count = byData;
    // A threshold of 0 or -1 leaves the row term out. With T = 100, 1000 rows and the same scale,
    // the row term is 1·1000/100·2 = 20, and max(8, 20) = 20.
    if (mElementSpillThreshold >= 1) {
        uint32_t byRows = ToPartitionCount(mPartitionRatio * sumRows / static_cast<double>(mElementSpillThreshold) *
                                           mUpstreamDataSize / averageHisUpStreamSize);
        count = std::max(byData, byRows);
        RYX_LOG_INFO("Finish relation partition infer, partition by row num is " << byRows << " final partition is "
                                                                                 << count);
    } else {
        RYX_LOG_INFO("Finish relation partition infer, final partition is " << count);
    }
    result["partitionNum"] = CountText(count);
    return RYX_OK;
}

}  // namespace ryx::tuning
