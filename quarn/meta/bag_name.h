// Bag names: "<prefix>_<partition>", the prefix being everything before the
// fifth '_'; stage-attempt names: "<prefix>_<stage>_<attempt>".
#pragma once

#include <cstdint>
#include <string>

namespace ryx::quarn {

// The prefix of a bag or stage-attempt name; "" with fewer than five '_'.
std::string BagNamePrefix(const std::string &name);
// Strict base-10: leading blanks and a sign pass; no digit, trailing
// characters, a 0 that is not exactly "0", or a value beyond 64 bits fail.
bool ParsePartitionId(const std::string &text, int64_t &partition);
std::string StageAttemptName(const std::string &prefix, uint32_t stageId, uint32_t attempt);
// The 4 key bytes of (bag id, stage, attempt), big-endian.
std::string BagWordKey(uint32_t bagId, uint32_t stageId, uint32_t attempt);

}  // namespace ryx::quarn
