// A partition-number inference over a registered query's loaded history.
// The inference manager makes one object per request and calls the three
// steps once each, in order; the object belongs to that request's thread.
// Each step returns a result word; on success Infer leaves exactly one entry
// "partitionNum" (unsigned decimal) in its result map.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "tuning/message/tuning_message.h"
#include "tuning/meta/history/history_cache.h"
#include "tuning/meta/inference/model/inference_algorithm_util.h"

namespace ryx::tuning {

class InferenceAlgorithm : public common::Referable {
public:
    explicit InferenceAlgorithm(Ref<InferIdentification> identification) : mIdentification(std::move(identification)) {}
    ~InferenceAlgorithm() override = default;

    // Reads the algorithm's runtime parameters from the request's map.
    virtual RyxResult InitRuntimeParams(const StringMap &params) = 0;
    // Aggregates the history (never empty) into members, reading the
    // history's kept numbers (MetricsHistoryCache::NumbersOf).
    virtual RyxResult CollectHistory(const Ref<MetricsHistoryCache> &history) = 0;
    virtual RyxResult Infer(StringMap &result) = 0;

    Ref<InferIdentification> mIdentification;
};

namespace partition {

inline constexpr double PARAM_MIN = 0;
inline constexpr double PARAM_MAX = 1e15;
// The history's kept numbers are converted within the same bounds.
static_assert(RecordNumbers::MIN == PARAM_MIN && RecordNumbers::MAX == PARAM_MAX);
inline constexpr int64_t THRESHOLD_MIN = -1;
inline constexpr int64_t THRESHOLD_MAX = 1000000000000000;

// A value counts as zero when its integer part is 0 (or it is not a number).
inline bool IsZero(double value)
{
    if (std::isnan(value)) {
        return true;
    }
    if (std::fabs(value) >= 9.2e18) {
        return false;
    }
    return static_cast<float>(std::llabs(static_cast<long long>(value))) < 1e-6f;
}

// Truncating toward zero; negative and NaN give 0, too large saturates.
inline uint32_t ToPartitionCount(double quotient)
{
    if (std::isnan(quotient) || quotient <= 0) {
        return 0;
    }
    if (quotient >= 4294967296.0) {
        return 4294967295u;
    }
    return static_cast<uint32_t>(quotient);
}

inline std::string CountText(uint32_t count)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u", count);
    return text;
}

// The runtime parameters in their order: executionSize, partitionRatio,
// upstreamDataSize (skipped when upstream is null), elementSpillThreshold.
// The first failing read's result (each read logs its own line), else 0.
inline int ReadRuntimeParams(const StringMap &params, double &executionSize, double &partitionRatio,
                             double *upstreamDataSize, int64_t &elementSpillThreshold)
{
    int hr = InferenceAlgorithmUtil::GetDoubleParam(params, "executionSize", executionSize, PARAM_MIN, PARAM_MAX);
    if (hr == 0) {
        hr = InferenceAlgorithmUtil::GetDoubleParam(params, "partitionRatio", partitionRatio, PARAM_MIN, PARAM_MAX);
    }
    if (hr == 0 && upstreamDataSize != nullptr) {
        hr =
            InferenceAlgorithmUtil::GetDoubleParam(params, "upstreamDataSize", *upstreamDataSize, PARAM_MIN, PARAM_MAX);
    }
    if (hr == 0) {
        hr = InferenceAlgorithmUtil::GetInt64Param(params, "elementSpillThreshold", elementSpillThreshold,
                                                   THRESHOLD_MIN, THRESHOLD_MAX);
    }
    return hr;
}

}  // namespace partition
}  // namespace ryx::tuning
