/*
 * Turns the result word a node's shuffle server gave for a local-blob request or commit into text
 * for the caller's last error. A word found in the table gets its fixed meaning, a word in the RPC
 * engine's range reads as no answer, and any other word points to the worker's log.
 */
#include "quarn/sdk/shuffle/base/commit_answer.h"

namespace ryx::quarn {

namespace {

struct Meaning {
    common::RyxResult word;
    const char *text;
};

// The words a local-blob request or commit can end with at the worker, the
// aggregation's among them when the commit waits for it (flag bit 0).
constexpr Meaning MEANINGS[] = {
    {2040007, "its aggregation found a slot outside the blob's data region"},
    {2040009,
     "its aggregation could not place a partition of the blob in a bag: the metadata leader gave it no bag of the "
     "task key's bag batch for this stage (ShuffleBagBatchCreate first), or it could not make the bag's shuffle blob "
     "(its log says which)"},
    {2040011, "it found no metadata leader to record the blob"},
    {2040019, "it holds no such blob for this application (unknown, another application's, or committed already)"},
    {2040051, "its aggregation queue is full"},
    {2060009, "the metadata leader gave it no bag of the task key's bag batch for this stage"},
    {2000057, "it ran out of memory"},
    {2040065, "the application has finished on that node, which has cleaned it up"},
};

}  // namespace

std::string LocalBlobAnswerText(common::RyxResult word)
{
    if (word == 0 || word == common::RYX_FAIL) {
        return "";
    }
    const std::string head = "the worker answered " + std::to_string(word);
    // The table is searched in order and the first matching row wins, so 2040051 gives "the worker
    // answered 2040051: its aggregation queue is full".
    for (const auto &meaning : MEANINGS) {
        if (meaning.word == word) {
            return head + ": " + meaning.text;
        }
    }
    // Words from the first RPC-engine word up to, but not including, the first shuffle-server word
    // are read as no answer at all, so the worker-answered head is left off.
    if (word >= common::MakeResult(common::RESULT_FAMILY_RPC_ENGINE, 0) &&
        word < common::MakeResult(common::RESULT_FAMILY_SHUFFLE_SERVER, 0)) {
        return "no answer from the node's shuffle server (" + std::to_string(word) + ")";
    }
    return head + " (its log says why)";
}

}  // namespace ryx::quarn
