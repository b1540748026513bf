/*
 * Infers one partition count for a whole query from the largest shuffle metrics across every
 * history series. InitRuntimeParams passes null for the upstream size, so none is read.
 * CollectHistory keeps the maxima of data size and rows written, and Infer divides them by the
 * execution size and row threshold to write "partitionNum".
 */
#include "tuning/meta/inference/model/partition/global_partition_number_algorithm.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/util/log_line.h"
#include "tuning/meta/inference/model/inference_algorithm_util.h"

namespace ryx::tuning {

using common::RYX_FAIL;
using common::RYX_OK;
using namespace partition;

RyxResult GlobalPartitionNumberAlgorithm::InitRuntimeParams(const StringMap &params)
{
    int hr = ReadRuntimeParams(params, mExecutionSize, mPartitionRatio, nullptr, mElementSpillThreshold);
    if (hr != 0) {
        RYX_LOG_ERROR("Failed to execute hr");
        return static_cast<RyxResult>(hr);
    }
    return RYX_OK;
}

RyxResult GlobalPartitionNumberAlgorithm::CollectHistory(const Ref<MetricsHistoryCache> &history)
{
    // Once a data-size maximum above the float 1e-6 is held, later calls return at once and keep
    // the earlier maxima.
    if (mMaxDataSize > static_cast<double>(1e-6f)) {
        return RYX_OK;
    }
    for (const auto &list : history->AllNumbers()) {
        for (const auto &record : *list) {
            if (!record.shuffle) {
                continue;
            }
            double value = 0;
            if (!record.Read(RecordNumbers::DATA_SIZE, value)) {
                // A record without a data size is skipped whole; one without rows written still
                // counts its data size.
                continue;
            }
            // Maxima start at 0, so an empty or all-negative history leaves both at 0, and Infer
            // then computes a count from 0 rather than failing, unless executionSize is zero.
            mMaxDataSize = std::max(mMaxDataSize, value);
            if (!record.Read(RecordNumbers::RECORDS_WRITTEN, value)) {
                continue;
            }
            mMaxRecordsWritten = std::max(mMaxRecordsWritten, value);
        }
    }
    return RYX_OK;
}

RyxResult GlobalPartitionNumberAlgorithm::Infer(StringMap &result)
{
    if (IsZero(mExecutionSize)) {
        RYX_LOG_WARN("variable executionSize is zero");
        return RYX_FAIL;
    }
    // Saturating like the other algorithms: the low 32 bits of a large
    // quotient would give a tiny count.
    uint32_t byData = ToPartitionCount(mPartitionRatio * mMaxDataSize / mExecutionSize);
    uint32_t count = byData;
    // The threshold guard keeps a zero or negative threshold out of the divisor.
    if (mElementSpillThreshold >= 1) {
        uint32_t byRows =
            ToPartitionCount(mPartitionRatio * mMaxRecordsWritten / static_cast<double>(mElementSpillThreshold));
        count = std::max(byData, byRows);
        RYX_LOG_INFO("Finish global partition infer, partition by row num is " << byRows << " final partition is "
                                                                               << count);
    } else {
        RYX_LOG_INFO("Finish global partition infer, final partition is " << count);
    }
    result["partitionNum"] = CountText(count);
    return RYX_OK;
}

}  // namespace ryx::tuning
