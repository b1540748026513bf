// MemClientGlog: one bounded line per call, handed to ylog with an empty tag.
#include <stdarg.h>
#include <stdio.h>

#include "memfabric/include/bm_api.h"
#include "ylog.h"

namespace {

constexpr size_t LOG_LINE_SIZE = 512;
constexpr int YLOG_LEVEL_INFO = 2;
// ylog levels of types 0 info, 1 warning, 2 error, 3 debug.
constexpr int YLOG_LEVEL_OF[] = {2, 3, 4, 1};

}  // namespace

extern "C" void MemClientGlog(int type, const char *function, uint32_t line, const char *file, const char *format, ...)
{
    if (type < 0 || type >= static_cast<int>(sizeof(YLOG_LEVEL_OF) / sizeof(YLOG_LEVEL_OF[0]))) {
        return;
    }
    // Long lines are cut at the buffer's end, never refused: the truncating
    // formatter reports an error only for a bad format.
    char text[LOG_LINE_SIZE];
    int head = snprintf(text, sizeof(text), "[%s,%u,%s]", file != nullptr ? file : "", line,
                        function != nullptr ? function : "");
    if (head < 0) {
        (void)YLOG_LogMessage(YLOG_LEVEL_INFO, "", "vsnprintf_s failed. ");
        return;
    }
    size_t used = static_cast<size_t>(head) < sizeof(text) - 1 ? static_cast<size_t>(head) : sizeof(text) - 1;
    va_list args;
    va_start(args, format);
    int body = vsnprintf(text + used, sizeof(text) - used, format, args);
    va_end(args);
    if (body < 0) {
        (void)YLOG_LogMessage(YLOG_LEVEL_INFO, "", "vsnprintf_s failed. ");
        return;
    }
    text[sizeof(text) - 1] = '\0';
    (void)YLOG_LogMessage(YLOG_LEVEL_OF[type], "", text);
}
