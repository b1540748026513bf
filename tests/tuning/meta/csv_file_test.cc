// History file opening (regular files only, never through a link, never
// waiting on a pipe) and bounded line reading, over real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tuning/meta/history/csv_file.h"

namespace ryx::tuning::test {
namespace {

namespace fs = std::filesystem;
using Line = CsvLineReader::Line;

TEST(CsvFile, OpensRegularFilesOnly)
{
    ryx::test::TempDir dir;
    // The two bytes written here, "x" and the newline, are the size the check below expects
    // OpenRegularFile to put in st.
    std::ofstream(dir / "file") << "x\n";
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "dir");
    // A plain open of a FIFO for reading blocks until some writer opens it, so an EINVAL refusal
    // here also shows the call does not wait.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct stat st {};
    int fd = OpenRegularFile(dir / "file", O_RDONLY, st);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(st.st_size, 2);
    close(fd);
    // A writer open creates with the mode given.
    fd = OpenRegularFile(dir / "new", O_WRONLY | O_CREAT, st, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);

    // Each refused name is paired with the errno expected: ELOOP for the link, EINVAL for the
    // directory and for the FIFO.
    const std::vector<std::pair<std::string, int>> refused = {{"link", ELOOP}, {"dir", EINVAL}, {"fifo", EINVAL}};
    for (const auto &[name, err] : refused) {
        // errno is cleared first so that a value left by an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(OpenRegularFile(dir / name, O_RDONLY, st), -1) << name;
        EXPECT_EQ(errno, err) << name;
    }
    errno = 0;
    // A truncating writer open through the link must fail as well, and the size check after it
    // shows the link's target kept its two bytes.
    EXPECT_EQ(OpenRegularFile(dir / "link", O_WRONLY | O_TRUNC, st), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(fs::file_size(dir / "file"), 2u);
}

TEST(CsvFile, LinesUpToTheBound)
{
    struct Case {
        std::string text;
        uint64_t bound;
        std::vector<std::pair<Line, std::string>> lines;  // before END
    };
    // 65536 is the reader's buffer: lines that cross it are joined.
    std::string wide(70000, 'w');
    // With bound 2, "ab" is OK at exactly the bound, while "abc" and the unterminated "efg" are
    // TOO_LONG and come back empty. After a long line, reading resumes at the next one, as "d" and
    // "z" show. An empty file gives END at once.
    const std::vector<Case> cases = {
        {"", 4, {}},
        {"ab\ncd", 2, {{Line::OK, "ab"}, {Line::OK, "cd"}}},
        {"\n\nx\n", 1, {{Line::OK, ""}, {Line::OK, ""}, {Line::OK, "x"}}},
        {"abc\nd\nefg", 2, {{Line::TOO_LONG, ""}, {Line::OK, "d"}, {Line::TOO_LONG, ""}}},
        {wide + "\nz\n", 70000, {{Line::OK, wide}, {Line::OK, "z"}}},
        {wide + "\nz\n", 69999, {{Line::TOO_LONG, ""}, {Line::OK, "z"}}},
        {"y\n" + wide, 65537, {{Line::OK, "y"}, {Line::TOO_LONG, ""}}},
    };
    ryx::test::TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        std::string path = dir / std::to_string(i);
        std::ofstream(path, std::ios::binary) << c.text;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        CsvLineReader reader(fd, c.bound);
        // Starting from "stale" shows that each Next overwrites the line, even to empty on
        // TOO_LONG.
        std::string line = "stale";
        for (const auto &[want, text] : c.lines) {
            EXPECT_EQ(reader.Next(line), want) << i;
            EXPECT_EQ(line, text) << i;
        }
        EXPECT_EQ(reader.Next(line), Line::END) << i;
        // A second call after END must stay END and not turn into FAILED.
        EXPECT_EQ(reader.Next(line), Line::END) << i;
        close(fd);
    }
}

TEST(CsvFile, ReadFailureIsReported)
{
    ryx::test::TempDir dir;
    // A directory opens with O_DIRECTORY but read on it fails (EISDIR on Linux), so the first Next
    // must report FAILED and not END.
    int fd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CsvLineReader reader(fd, 8);
    std::string line;
    EXPECT_EQ(reader.Next(line), Line::FAILED);
    close(fd);
}

}  // namespace
}  // namespace ryx::tuning::test
