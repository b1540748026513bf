// What the node's shuffle server meant by refusing a local-blob request.
// It answers 2040001 for every check the request fails, the namespace token
// among them; the library repeats the size checks to tell which one it was.
#pragma once

#include <cstdint>
#include <string>

#include "common/util/result.h"

namespace ryx::quarn {

// "" unless the worker answered 2040001; else "the worker answered
// 2040001: " and the check the request of ns (size bytes, partitions)
// failed.
std::string LocalBlobGetAnswerText(common::RyxResult word, const std::string &ns, uint64_t size, uint32_t partitions);

}  // namespace ryx::quarn
