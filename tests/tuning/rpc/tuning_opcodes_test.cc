/*
 * Pins the tuning opcode name table to exactly five entries, each with its own name. It also
 * checks that INFER_BY_HISTORY has the value 4 and that the next value, 5, has no entry.
 */
#include "tuning/rpc/tuning_opcodes.h"

#include <gtest/gtest.h>

namespace {

TEST(TuningOpcodesTest, FiveNamedOpcodes)
{
    const std::map<ryx::tuning::TuningServer, std::string> expected = {
        {ryx::tuning::SQL_HISTORY_REGISTER, "SQL_HISTORY_REGISTER"},
        {ryx::tuning::SQL_HISTORY_UNREGISTER, "SQL_HISTORY_UNREGISTER"},
        {ryx::tuning::TUNING_HEART_BEAT, "TUNING_HEART_BEAT"},
        {ryx::tuning::REPORT_TUNING_METRICS, "REPORT_TUNING_METRICS"},
        {ryx::tuning::INFER_BY_HISTORY, "INFER_BY_HISTORY"},
    };
    EXPECT_EQ(ryx::tuning::TUNING_SERVER_NAMES, expected);
    EXPECT_EQ(static_cast<int>(ryx::tuning::INFER_BY_HISTORY), 4);
    EXPECT_EQ(ryx::tuning::TUNING_SERVER_NAMES.count(static_cast<ryx::tuning::TuningServer>(5)), 0u);
}

}  // namespace
