// The executor ids of one node of an application, as the meta node answers
// EXECUTORS_GET. Only the daemon sends it, so it lives beside the metadata
// service rather than with the messages every client library carries.
// Deserialize appends: read into a fresh message.
#pragma once

#include <cstdint>
#include <vector>

#include "common/util/base_message.h"
#include "quarn/meta/node_executor_generated.h"

namespace ryx::quarn {

class NodeExecutor : public common::Message<TExecutors> {
public:
    NodeExecutor() = default;
    explicit NodeExecutor(std::vector<uint32_t> executors) : mExecutors(std::move(executors)) {}
    ~NodeExecutor() override = default;

    common::RyxResult Serialize() override;
    // 2020015 naming "(instance)" for missing or unverifiable bytes and
    // "(executors)" for a table without the field.
    common::RyxResult Deserialize() override;

    std::vector<uint32_t> mExecutors;
};

}  // namespace ryx::quarn
