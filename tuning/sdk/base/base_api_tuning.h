// The tuning client library's functions: the bootstrap (configuration, log
// library, transport settings, OpenSSL paths, the metadata leader read from
// ZooKeeper and watched, the process-wide tuning engine) and the five
// operations that call the tuning service through that engine.
//
// The plain names take the library's records and handles by reference; the
// tuning Java bridge compiles this unit again, with its own process state.
//
// Result words of the operations: 0; 2160001 a refused input text (the
// thread's last error says which); 2000057 a null argument or handle, or no
// engine; 2140003 a registration or unregistration not taken (last error
// set); 2160003 a report or inference not taken (logged only); 2080011 a
// heartbeat not started or not stopped; 1 a heartbeat without an engine.
#pragma once

#include <cstdint>

#include "common/util/ref.h"
#include "common/util/result.h"
#include "tuning/message/tuning_message.h"
#include "tuning/message/tuning_metrics.h"
#include "tuning/rpc/tuning_info.h"

#define RYX_TUNING_API __attribute__((visibility("default")))

namespace ryx::tuning {

// The bootstrap could not load the configuration or start the log library.
constexpr common::RyxResult RYX_ERR_TUNING_INIT = common::MakeResult(common::RESULT_FAMILY_COMMON, 1);  // 2000003
// The tuning service did not take a registration or an unregistration.
constexpr common::RyxResult RYX_ERR_TUNING_HISTORY = common::MakeResult(common::RESULT_FAMILY_TUNING, 1);  // 2140003
// An input text of an operation was refused.
constexpr common::RyxResult RYX_ERR_TUNING_INPUT =
    common::MakeResult(common::RESULT_FAMILY_TUNING_SERVICE, 0);  // 2160001
// The tuning service did not take a metrics report or an inference.
constexpr common::RyxResult RYX_ERR_TUNING_REQUEST =
    common::MakeResult(common::RESULT_FAMILY_TUNING_SERVICE, 1);  // 2160003
// A heartbeat thread was not started (one runs) or not stopped (none runs).
constexpr common::RyxResult RYX_ERR_HEART_BEAT =
    common::MakeResult(common::RESULT_FAMILY_SHUFFLE_CLIENT, 5);  // 2080011

}  // namespace ryx::tuning

extern "C" {

// Runs the bootstrap once per process. confPath must resolve; an installed
// library reads the configuration of its own install tree (the part of its
// path before "/quarn/"), otherwise the one below confPath. A call that
// finds a bootstrap running waits for it and returns its result; after a
// run that kept its claim every call returns 0 at once.
RYX_TUNING_API uint32_t Initialize(const char *confPath);

// The calling thread's last error text, or null when it has none. Valid
// until the thread's next error.
RYX_TUNING_API const char *GetLastErrorMessage();

// Prints the five-line version record; the length of its last line.
RYX_TUNING_API int32_t RyxTuningVersion();

// Opens the history of info at the tuning service with the given treatment
// (0 save, 1 reset and save, 2 read only, 3 isolate). On 0 result's map is
// the service's answer; on 2140003 it holds only "existHistory" = "false".
RYX_TUNING_API uint32_t RegisterSqlHistory(const ryx::tuning::TuningCommonInfo &info, uint8_t historyTreatment,
                                           ryx::common::Ref<ryx::tuning::RegisterResult> &result);

// Closes the history of info; isSuccess true keeps it for persistence.
RYX_TUNING_API uint32_t UnRegisterSqlHistory(const ryx::tuning::TuningCommonInfo &info, bool isSuccess);

// Sends the metrics of one run (datetime is checked, never sent).
RYX_TUNING_API uint32_t ReportTuningMetrics(const ryx::tuning::TuningMetricsInfo &info);

// Asks for settings inferred from history; an empty result reads no reply.
RYX_TUNING_API uint32_t InferByHistory(ryx::common::Ref<ryx::tuning::InferIdentification> &query,
                                       ryx::common::Ref<ryx::tuning::InferResult> &result);

// Starts (start true) or stops the heartbeat thread of info's key.
RYX_TUNING_API uint32_t HeartBeat(const ryx::tuning::TuningCommonInfo &info, uint8_t processType,
                                  const char *processName, const char *content, bool start);
}

// Opens the ZooKeeper session, reads the leader's address into the leader
// record and watches it. 2000057 before a configuration is loaded; 1 with
// the thread's last error when ZooKeeper fails.
RYX_TUNING_API uint32_t GetMetaLeaderIp();
