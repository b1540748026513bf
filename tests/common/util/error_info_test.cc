/*
 * Checks result-word numbering and the per-thread error record. RyxSetErrorInfo stores a code, a
 * message and a value for the calling thread and returns the code. RetrieveErrorInfo reads that
 * record back. ResultOfException turns a caught exception into a result word, setting the record
 * for some exception kinds.
 */
#include "common/util/error_info.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/util/result.h"
#include "support/log_capture.h"

using namespace ryx::common;

namespace {

TEST(ResultWordTest, NumberingHoldsForKnownCodes)
{
    struct {
        uint32_t family, n, word;
    } cases[] = {
        {0, 0, 2000001},  {0, 6, 2000013}, {0, 19, 2000039}, {0, 28, 2000057},
        {0, 29, 2000059}, {1, 7, 2020015}, {3, 4, 2060009},
    };
    // The cases fit word = 2000001 + 20000 * family + 2 * n, for example family 1, n 7 gives
    // 2000001 + 20000 + 14 = 2020015. Every word is therefore odd.
    for (const auto &c : cases) {
        EXPECT_EQ(MakeResult(c.family, c.n), c.word) << c.family << "/" << c.n;
        EXPECT_EQ(c.word % 2, 1u);
    }
    EXPECT_EQ(RYX_ERR_NULLPTR, 2000057u);
    EXPECT_EQ(RYX_ERR_MESSAGE, 2020015u);
    // A thrown int 1000000 + n maps to family 0, number n: 1000006 gives 2000013.
    EXPECT_EQ(ResultOfThrownInt(1000006), 2000013u);
}

TEST(ErrorInfoTest, EachThreadReadsItsOwnRecord)
{
    std::string seen[2];
    std::thread a([&] {
        RyxSetErrorInfo(3, "first");
        // The pause keeps both records alive at once. A shared record would let one thread read
        // the other's message.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen[0] = RetrieveErrorInfo()->mErrorMessage;
    });
    std::thread b([&] {
        RyxSetErrorInfo(5, "second");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen[1] = RetrieveErrorInfo()->mErrorMessage;
    });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], "first");
    EXPECT_EQ(seen[1], "second");

    // A thread that never set anything has no record at all.
    std::thread fresh([] { EXPECT_EQ(RetrieveErrorInfo(), nullptr); });
    fresh.join();
}

TEST(ErrorInfoTest, SetReturnsCodeLogsVerbatimAndKeepsValue)
{
    ryx::test::LogCapture capture;
    EXPECT_EQ(RyxSetErrorInfo(2000059, "conf {} missing"), 2000059u);
    // Braces are logged as written, not treated as format placeholders.
    EXPECT_TRUE(capture.HasLineEndingWith("] conf {} missing"));
    // Code 0 is returned and stored like any other code.
    EXPECT_EQ(RyxSetErrorInfo(0, "zero"), 0u);
    EXPECT_EQ(RetrieveErrorInfo()->mErrorCode, 0u);

    EXPECT_EQ(RyxSetErrorInfo(9, "with value", -4), 9u);
    EXPECT_EQ(RetrieveErrorInfo()->mErrorValue, -4);

    // The current record's own text and the record itself can be passed back.
    RyxSetErrorInfo(11, RetrieveErrorInfo()->mErrorMessage);
    // Passing the record's own message back leaves the text intact.
    EXPECT_EQ(RetrieveErrorInfo()->mErrorMessage, "with value");
    RyxSetErrorInfo(13, "own", 8);
    RyxSetErrorInfo(RetrieveErrorInfo());
    EXPECT_EQ(RetrieveErrorInfo()->mErrorCode, 13u);
    EXPECT_EQ(RetrieveErrorInfo()->mErrorMessage, "own");
    EXPECT_EQ(RetrieveErrorInfo()->mErrorValue, 0);

    // Passing null removes the thread's record.
    RyxSetErrorInfo(nullptr);
    EXPECT_EQ(RetrieveErrorInfo(), nullptr);
}

TEST(ErrorInfoTest, ExceptionsBecomeResultWords)
{
    RyxSetErrorInfo(nullptr);
    // 1000028 maps to 2000057, which equals RYX_ERR_NULLPTR. No record is set for a thrown int.
    EXPECT_EQ(ResultOfException(std::make_exception_ptr(28 + 1000000), "f.cc", 1), 2000057u);
    EXPECT_EQ(RetrieveErrorInfo(), nullptr);

    // A std::exception yields 1 and records what() as the message.
    EXPECT_EQ(ResultOfException(std::make_exception_ptr(std::runtime_error("boom")), "f.cc", 1), 1u);
    EXPECT_EQ(RetrieveErrorInfo()->mErrorMessage, "boom");

    uint32_t r = 0;
    try {
        throw 'c';
    } catch (...) {
        // A thrown value of another type yields 2000001, which is MakeResult(0, 0), and records
        // "file:line" as the message.
        r = ResultOfException(std::current_exception(), "svc.cc", 77);
    }
    EXPECT_EQ(r, 2000001u);
    EXPECT_EQ(RetrieveErrorInfo()->mErrorMessage, "svc.cc:77");
}

}  // namespace
