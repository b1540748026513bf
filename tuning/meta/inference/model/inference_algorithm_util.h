// Typed reads of the inference inputs (a request's parameters, a history
// record's metrics): find the key, convert, check the range, log why not.
// Plain 0/1 results: 0 found, converted and in range. A missing key or a text
// that does not convert leaves out untouched; a number out of range is
// stored in out all the same. Stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ryx::tuning {

class InferenceAlgorithmUtil {
public:
    using ParamMap = std::map<std::string, std::string>;

    // Accepted when value - min and max - value are both at least 1e-6 (as a
    // float): the bounds themselves are refused.
    static int GetDoubleParam(const ParamMap &params, const std::string &key, double &out, double min, double max);
    // GetDoubleParam's conversion and range test of a found text, logging
    // nothing: 0; 1 when it does not convert (out untouched); 2 when out of
    // range (out set all the same).
    static int ParseDouble(const std::string &text, double &out, double min, double max);
    // Any signed 64-bit value; min and max included.
    static int GetInt64Param(const ParamMap &params, const std::string &key, int64_t &out, int64_t min, int64_t max);
    // The ";"-separated items, each trimmed of blanks; empty items stay, a
    // final ";" adds none.
    static int GetStringVectorParam(const ParamMap &params, const std::string &key, std::vector<std::string> &out);
};

}  // namespace ryx::tuning
