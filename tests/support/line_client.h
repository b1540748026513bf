// A program driven one command a line over its standard input, answering
// "WORD result" lines on standard output among whatever else it prints (log
// lines): every line read is kept for the case to count.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace ryx::test {

class LineClient : public ChildProcess {
public:
    // Sends a command and returns the rest of its answer line (after the
    // word and one blank); "<no answer>" when none came.
    std::string Ask(const std::string &command, const std::string &word, int limitMs = 120000)
    {
        if (!WriteLine(command)) {
            return "<no answer>";
        }
        std::string line;
        while (WaitLine("", limitMs, &line)) {
            mLines.push_back(line);
            if (line.rfind(word + " ", 0) == 0) {
                return line.substr(word.size() + 1);
            }
            if (line == word) {
                return "";
            }
        }
        return "<no answer>";
    }

    // Waits until some line (seen before or now) contains text.
    bool WaitFor(const std::string &text, int limitMs = 20000)
    {
        if (Count(text) > 0) {
            return true;
        }
        std::string line;
        while (WaitLine("", limitMs, &line)) {
            mLines.push_back(line);
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Lines read so far that contain text.
    size_t Count(const std::string &text) const
    {
        return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(), [&](const std::string &line) {
            return line.find(text) != std::string::npos;
        }));
    }

    // Index of the first line read so far that contains text, -1 when none.
    int IndexOf(const std::string &text) const
    {
        for (size_t i = 0; i < mLines.size(); ++i) {
            if (mLines[i].find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    std::vector<std::string> mLines;
};

}  // namespace ryx::test
