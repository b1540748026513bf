/*
 * Infers a stage's partition count from averages over its own history series. InitRuntimeParams
 * reads the execution size, the partition ratio, this run's upstream data size and the row
 * threshold. CollectHistory averages the series' data size, upstream size and rows written, and
 * Infer scales them into "partitionNum". The averages accumulate in members, so a second
 * CollectHistory on one object adds to the first.
 */
#include "tuning/meta/inference/model/partition/adaptive_partition_number_algorithm.h"

#include <algorithm>

#include "common/util/log_line.h"
#include "tuning/meta/inference/model/inference_algorithm_util.h"

namespace ryx::tuning {

using common::RYX_FAIL;
using common::RYX_OK;
using namespace partition;

RyxResult AdaptivePartitionNumberAlgorithm::InitRuntimeParams(const StringMap &params)
{
    int hr = ReadRuntimeParams(params, mExecutionSize, mPartitionRatio, &mUpstreamDataSize, mElementSpillThreshold);
    if (hr != 0) {
        RYX_LOG_ERROR("Failed to execute hr");
        return static_cast<RyxResult>(hr);
    }
    return RYX_OK;
}

RyxResult AdaptivePartitionNumberAlgorithm::CollectHistory(const Ref<MetricsHistoryCache> &history)
{
    const auto &info = mIdentification->mInferInfo;
    auto records = history->NumbersOf(info.inferIdent);
    if (records == nullptr || records->empty()) {
        RYX_LOG_WARN("Found no history of queryIdent: " << info.queryIdent << " inferIdent: " << info.inferIdent);
        return RYX_FAIL;
    }
    // Each value is divided by the full record count, so a record lacking a metric still counts:
    // data sizes 100 and 300 average to 200, but to 50 if the second lacks DATA_SIZE.
    auto n = static_cast<double>(static_cast<uint32_t>(records->size()));
    for (const auto &record : *records) {
        double value = 0;
        if (!record.Read(RecordNumbers::DATA_SIZE, value)) {
            // A missing data size skips the record's other two metrics too; a missing upstream
            // size skips rows written.
            continue;
        }
        averageHisDataSize += value / n;
        if (!record.Read(RecordNumbers::UPSTREAM_DATA_SIZE, value)) {
            continue;
        }
        averageHisUpStreamSize += value / n;
        if (!record.Read(RecordNumbers::RECORDS_WRITTEN, value)) {
            continue;
        }
        averageHisRecordsWritten += value / n;
    }
    return RYX_OK;
}

RyxResult AdaptivePartitionNumberAlgorithm::Infer(StringMap &result)
{
    if (IsZero(mExecutionSize)) {
        RYX_LOG_WARN("variable executionSize is zero");
        return RYX_FAIL;
    }
    if (IsZero(averageHisUpStreamSize)) {
        RYX_LOG_WARN("variable upstreamDataSize is zero");
        return RYX_FAIL;
    }
    // Evaluated left to right: R 1, D 200, E 100, S 50, U 25 gives 200/100·50/25 = 4 before
    // ToPartitionCount.
    uint32_t byData = ToPartitionCount(mPartitionRatio * averageHisDataSize / mExecutionSize * mUpstreamDataSize /
                                       averageHisUpStreamSize);
    uint32_t count = byData;
    // The row count is made only for a threshold of 1 or more, so a zero or negative threshold
    // never becomes a divisor.
    if (mElementSpillThreshold >= 1) {
        uint32_t byRows =
            ToPartitionCount(mPartitionRatio * averageHisRecordsWritten / static_cast<double>(mElementSpillThreshold) *
                             mUpstreamDataSize / averageHisUpStreamSize);
        count = std::max(byData, byRows);
        RYX_LOG_INFO("Finish adaptive partition infer, partition by row num is " << byRows << " final partition is "
                                                                                 << count);
    } else {
        RYX_LOG_INFO("Finish adaptive partition infer, final partition is " << count);
    }
    result["partitionNum"] = CountText(count);
    return RYX_OK;
}

}  // namespace ryx::tuning
