// A table of calls that must fail with a given word and a last-error text
// naming the cause, and never the caller's token.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ryx::test {

struct TextRow {
    std::string name;
    std::function<uint32_t()> call;
    uint32_t word;
    std::vector<std::string> parts;  // each found in the last error
};

template <typename Api>
void CheckTextRows(Api &api, const std::string &token, const std::vector<TextRow> &rows)
{
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.word);
        const std::string text = api.LastError();
        for (const auto &part : row.parts) {
            EXPECT_NE(text.find(part), std::string::npos) << "missing \"" << part << "\" in: " << text;
        }
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
}

}  // namespace ryx::test
