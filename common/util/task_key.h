// The shuffle id a map task's key carries ("Spark_<app>_<shuffle>_<task>",
// the application itself holding two "_"): the shuffle server files the
// task's output by it, and the client library checks a refused key against
// the same rule to say why.
#pragma once

#include <cstdint>
#include <string>

namespace ryx::common {

// True, with shuffleId set, when the text between the 4th and the 5th "_" of
// taskKey is a decimal number up to 4294967295 without leading zeros. False
// when there is none.
bool ParseShuffleIdFromTaskName(const std::string &taskKey, uint32_t &shuffleId);

// The text between the 4th and the 5th "_" (to the end when there is no 5th),
// "" when the key has fewer than four.
std::string ShuffleIdField(const std::string &taskKey);

}  // namespace ryx::common
