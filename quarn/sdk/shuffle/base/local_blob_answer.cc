#include "quarn/sdk/shuffle/base/local_blob_answer.h"

#include "common/util/namespace_rules.h"

namespace ryx::quarn {

namespace {

constexpr common::RyxResult REQUEST_REFUSED = 2040001;
// The worker's bounds: at most 128 MiB + 80 KiB, and 8 bytes of index and
// at least one data byte per partition.
constexpr uint64_t WORKER_MAX_SIZE = 0x8014000;
constexpr uint64_t PARTITION_MIN_BYTES = 9;

}  // namespace

std::string LocalBlobGetAnswerText(common::RyxResult word, const std::string &ns, uint64_t size, uint32_t partitions)
{
    if (word != REQUEST_REFUSED) {
        return "";
    }
    const std::string head = "the worker answered 2040001: ";
    if (size > WORKER_MAX_SIZE) {
        return head + "a local blob holds at most " + std::to_string(WORKER_MAX_SIZE) + " bytes";
    }
    if (partitions == 0 || size < PARTITION_MIN_BYTES * partitions) {
        return head + "a local blob of " + std::to_string(partitions) + " partitions needs at least " +
               std::to_string(PARTITION_MIN_BYTES * partitions) + " bytes";
    }
    return head + common::NamespaceTokenRefusal(ns);
}

}  // namespace ryx::quarn
