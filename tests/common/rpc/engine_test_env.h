// What the engine tests share: the stub driver, a registry loaded from a
// throw-away install tree (security off unless the lines say otherwise) and
// helpers over captured log lines.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "common/util/base_message.h"
#include "common/util/configuration.h"
#include "engine_stub_driver.h"
#include "support/log_capture.h"
#include "support/test_ryx_home.h"

namespace ryx::test {

// Loads home's ryx.conf plus "key = value" lines into this process's registry.
inline bool LoadRegistry(const TestRyxHome &home, const std::vector<std::string> &lines = {})
{
    AddRyxConf(home.Path(), lines);
    return static_cast<bool>(ryx::common::Configuration::GetInstance(home.ConfPath()));
}

inline size_t CountLines(LogCapture &log, const std::string &text)
{
    auto texts = log.Texts();
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(),
                                             [&](const std::string &t) { return t.find(text) != std::string::npos; }));
}

inline bool HasLine(LogCapture &log, const std::string &text)
{
    return CountLines(log, text) > 0;
}

inline std::string SerializedBytes(ryx::common::BaseMessage &message)
{
    message.Serialize();
    return std::string(reinterpret_cast<const char *>(message.SerializedData()), message.SerializedDataSize());
}

}  // namespace ryx::test
