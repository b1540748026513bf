/*
 * Chooses one of three partition-number algorithms by an exact, case-sensitive match on the
 * inference type and builds it around the given request, so the algorithm reads its parameters
 * from that request.
 */
#include "tuning/meta/inference/model/inference_algorithm_factory.h"

#include <new>

#include "common/util/log_line.h"
#include "tuning/meta/inference/model/partition/adaptive_partition_number_algorithm.h"
#include "tuning/meta/inference/model/partition/global_partition_number_algorithm.h"
#include "tuning/meta/inference/model/partition/relation_partition_number_algorithm.h"

namespace ryx::tuning {

Ref<InferenceAlgorithm> InferenceAlgorithmFactory::Create(const std::string &inferType,
                                                          const Ref<InferIdentification> &request)
{
    InferenceAlgorithm *algorithm = nullptr;
    if (inferType == "ADAPTIVE_PARTITION_NUM") {
        algorithm = new (std::nothrow) AdaptivePartitionNumberAlgorithm(request);
    } else if (inferType == "GLOBAL_PARTITION_NUM") {
        algorithm = new (std::nothrow) GlobalPartitionNumberAlgorithm(request);
    } else if (inferType == "RELATION_PARTITION") {
        algorithm = new (std::nothrow) RelationPartitionNumberAlgorithm(request);
    } else {
        RYX_LOG_ERROR("Failed to create PartitionNumberAlgorithm, unknown algorithm type: " << inferType);
        // An unknown type returns an empty Ref at once, before any allocation.
        return Ref<InferenceAlgorithm>();
    }
    // A failed nothrow new still reaches the return below, so the caller gets the same empty Ref
    // as for an unknown type, only with a different log line.
    if (algorithm == nullptr) {
        RYX_LOG_ERROR("Failed to create PartitionNumberAlgorithm, maybe lack of resources.");
    }
    return Ref<InferenceAlgorithm>(algorithm);
}

}  // namespace ryx::tuning
