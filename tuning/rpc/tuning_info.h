// The records the tuning calls carry: one registration of query history, an
// inference request and a metrics report.
#pragma once

#include <map>
#include <string>

namespace ryx::tuning {

struct TuningCommonInfo {
    std::string field;
    std::string appId;
    std::string queryIdent;

    // The registration key; distinct triples may share one ("a_b","c" and
    // "a","b_c"), which the callers accept.
    std::string BuildKey() const { return field + "_" + appId + "_" + queryIdent; }
};

struct TuningInferInfo {
    std::string field;
    std::string appId;
    std::string queryIdent;
    std::string inferType;
    std::string inferIdent;
    std::map<std::string, std::string> inferParams;
};

struct TuningMetricsInfo {
    std::string field;
    std::string appId;
    std::string queryIdent;
    std::string datetime;  // stamped by the receiver, never sent
    std::string metricsType;
    std::string metricsIdent;
    std::map<std::string, std::string> metrics;
};

}  // namespace ryx::tuning
