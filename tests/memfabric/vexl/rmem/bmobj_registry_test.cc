// The object service's registries: operator table, init flags, performance
// switch and the serial counter's wrap.
#include <gtest/gtest.h>

#include <string>

#include "memfabric/common/mf_log.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "tests/memfabric/vexl/rmem/bmobj_test_util.h"

namespace {

using namespace ryx::test;

// Matches the operator callback signature and does nothing; the test only compares its address
// with what the table row stores.
int Operator(const void *, void *, void *, uint64_t, uint64_t *)
{
    return 0;
}

TEST(BmObjRegistryTest, OperatorTableKeepsTheRowsOfValidTypes)
{
    // A fresh process gives the operator table, init flags and serial counter their load-time
    // state, so no registration from another test shows up here.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        // The test clock moves 100 s per call, so the rate limiter lets both error lines through
        // to the capture.
        MfLogSetLimitClockForTest(BmTestLogClock);
        LogCapture log;
        const BmHookFuncInfo *row = getBmHookFuncInfo(1);
        Want(why, "row 1", row != nullptr, true);
        if (row == nullptr) {
            return why;
        }
        Want(why, "empty before", row->func == nullptr, true);
        Want(why, "type column", row->type, 1U);

        int user = 0;
        // Type 3 is past the table's last row: registering it is refused with a log line, rows 0
        // to 2 stay empty, and looking it up returns null and logs its own error.
        BM_RegisterOperatorFunc(3, Operator, &user, 5);
        for (uint32_t t = 0; t < 3; ++t) {
            Want(why, "row " + std::to_string(t) + " after type 3", getBmHookFuncInfo(t)->func == nullptr, true);
        }
        Want(why, "type 3 row", getBmHookFuncInfo(3) == nullptr, true);
        why +=
            WantLines(log, {"bm register ops func input opcode(3) error.", "bm get ops func input opcode(3) error."});

        // A valid type writes callback, user data and value into its own row only, which is why
        // row 0 is checked as still empty.
        BM_RegisterOperatorFunc(1, Operator, &user, 77);
        row = getBmHookFuncInfo(1);
        Want(why, "callback", row->func == Operator, true);
        Want(why, "user data", row->userData == &user, true);
        Want(why, "value", row->value, 77ULL);
        Want(why, "row 0 untouched", getBmHookFuncInfo(0)->func == nullptr, true);
        return why;
    });
}

TEST(BmObjRegistryTest, FlagsSwitchAndSerialsReadBack)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        BMSetInitFlags(6);
        Want(why, "flags", BMGetInitFlags(), 6U);
        // The switch is off at load; after storing 9 the getter reports 1 while g_MfPerfSwitch
        // holds 9, so the getter gives on or off, not the stored word.
        Want(why, "switch at load", BmObj_GetPerfSwitch(), 0);
        BmObj_SetPerfSwitch(9);
        Want(why, "switch on", BmObj_GetPerfSwitch(), 1);
        Want(why, "switch word", g_MfPerfSwitch, 9);

        // After a reset the first serial handed out is 1, not 0.
        BmObjResetSerialNo();
        Want(why, "first serial", BmObjNextSerialNo(), 1U);
        // From 4294967292 the next calls give 4294967293 and 4294967294, then 0 where 4294967295
        // would follow, then 1, so the counter wraps one step before the 32-bit maximum.
        g_bm_serial_no = 4294967292ULL;
        Want(why, "serial 1", BmObjNextSerialNo(), 4294967293U);
        Want(why, "serial 2", BmObjNextSerialNo(), 4294967294U);
        Want(why, "serial 3 wraps", BmObjNextSerialNo(), 0U);
        Want(why, "serial 4", BmObjNextSerialNo(), 1U);
        return why;
    });
}

}  // namespace
