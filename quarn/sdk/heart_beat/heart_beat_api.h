// The exported heartbeat switch of the client libraries: one unit that
// libryx_shuffle and libryx_broadcast both compile in, so that it carries
// no state of either library. Beats of type 0 go to the metadata leader
// through the process-wide metadata engine.
#pragma once

#include <cstdint>

extern "C" {

// start: low byte not 0 starts the application's heartbeat, 0 stops it.
// All three texts are identifiers, the content too (the leader answers no
// beat whose content is not one). 2080001 for a bad text, 1 without a
// metadata engine, 2080011 when the thread cannot be started or stopped
// (also one already running, or none) or the leader did not answer the beat
// sent at the start or at the stop.
__attribute__((visibility("default"))) uint32_t HeartBeat(const char *appName, int32_t processType,
                                                          const char *processName, const char *content, uint32_t start);

}  // extern "C"
