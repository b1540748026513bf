// Opens the process's audit log in a temporary file so tests can read the
// records back. The audit log can be opened once per process.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "ylog.h"

namespace ryx::test {

class AuditCapture {
public:
    AuditCapture() : mPath(mDir.Path() + "/audit.log") { mOpened = YLOG_AuditInit(mPath.c_str(), 1 << 20, 2) == 0; }
    bool Opened() const { return mOpened; }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::ifstream in(mPath);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Records that contain `text`.
    size_t Count(const std::string &text) const
    {
        auto lines = Lines();
        return static_cast<size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }));
    }

private:
    TempDir mDir;
    std::string mPath;
    bool mOpened = false;
};

}  // namespace ryx::test
