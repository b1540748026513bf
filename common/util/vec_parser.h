// A line-list file (one item per line; blanks around lines, empty lines and
// "#" comments ignored, carriage returns removed) read into an ordered list.
// Parse must not run while another thread reads the same parser; Size, Get
// and Add may run concurrently.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/referable.h"

namespace ryx::common {

class VecParser : public Referable {
public:
    VecParser() = default;
    ~VecParser() override;

    // Replaces the list with the file's lines; true when at least one was
    // kept. A file that cannot be opened keeps the earlier list.
    bool Parse(const std::string &path);
    uint32_t Size();
    bool Get(uint32_t index, std::string &out);
    void Add(const std::string &line);
    // Every line on standard output.
    void Dump();

private:
    std::vector<std::string> mLines;
    std::mutex mMutex;
};

}  // namespace ryx::common
