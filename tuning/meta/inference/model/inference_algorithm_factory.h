// Picks the partition-number algorithm of an inference request by its exact
// inferType; stateless.
#pragma once

#include <string>

#include "tuning/meta/inference/model/partition/inference_algorithm.h"

namespace ryx::tuning {

class InferenceAlgorithmFactory {
public:
    // A new algorithm sharing the request; empty (logged) for an unknown
    // type or when memory is short.
    static Ref<InferenceAlgorithm> Create(const std::string &inferType, const Ref<InferIdentification> &request);
};

}  // namespace ryx::tuning
