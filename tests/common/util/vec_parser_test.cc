/*
 * Runs VecParser over temporary files and checks what it keeps, refuses and prints. Parsed lines
 * are read back through Get with a rising index. A failed open leaves earlier content, while a
 * file with nothing to keep empties the parser.
 */
#include "common/util/vec_parser.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

using ryx::common::VecParser;

namespace {

// Asks Get for index 0, 1, 2 and so on, and stops at the first index Get refuses, as it refuses
// index Size().
std::vector<std::string> Lines(VecParser &parser)
{
    std::vector<std::string> out;
    std::string line;
    for (uint32_t i = 0; parser.Get(i, line); i++) {
        out.push_back(line);
    }
    return out;
}

TEST(VecParserTest, FileFormats)
{
    // Rows three and five show that carriage returns go only after the blank and spacing checks:
    // "\r" becomes a kept empty line, "node1  \r" keeps its spaces, and both returns in "x\r\ry"
    // are dropped.
    struct {
        const char *text;
        std::vector<std::string> lines;
    } cases[] = {
        {"node1\n  node2  \n\n#comment\nnode3\n", {"node1", "node2", "node3"}},
        {" #x\n#x\nnode\n", {"node"}},
        {"a\r\nb\r\n\r\nnode1  \r\n", {"a", "b", "", "node1  "}},
        {"last-without-feed", {"last-without-feed"}},
        {"x\r\ry\n", {"xy"}},
    };
    ryx::test::TempDir tmp;
    for (const auto &c : cases) {
        // The temporary stream is flushed and closed at the end of this statement, before Parse
        // reads the file; trunc keeps a shorter case from carrying the tail of a longer one.
        std::ofstream(tmp / "list", std::ios::trunc) << c.text;
        VecParser parser;
        EXPECT_TRUE(parser.Parse(tmp / "list")) << c.text;
        EXPECT_EQ(Lines(parser), c.lines) << c.text;
    }
}

TEST(VecParserTest, RefusedPathsAndEmptyFiles)
{
    ryx::test::TempDir tmp;
    ryx::test::LogCapture capture;
    VecParser parser;
    parser.Add("kept");
    // A missing file and an overlong name both fail without writing a log line.
    EXPECT_FALSE(parser.Parse(tmp / "missing"));
    EXPECT_FALSE(parser.Parse(std::string(4096, 'a')));
    EXPECT_TRUE(capture.Texts().empty());

    // A socket resolves but cannot be opened, even as root.
    // Bound through the directory's descriptor: the checkout's path may be
    // longer than a socket address can hold.
    std::string sock = tmp / "sock";
    int dirFd = open(tmp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/sock", dirFd);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    close(dirFd);
    // The link makes Parse resolve the name, so the expected message carries the real path that
    // realpath gives, not the link.
    ASSERT_EQ(symlink(sock.c_str(), (tmp / "link").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(sock.c_str(), real), nullptr);
    EXPECT_FALSE(parser.Parse(tmp / "link"));
    close(fd);
    EXPECT_TRUE(capture.HasLineEndingWith(std::string("] File <") + real + "> doesn't exist"));
    EXPECT_EQ(Lines(parser), (std::vector<std::string>{"kept"}));

    std::ofstream(tmp / "comments") << "# a\n   \n#b";
    // A file holding only comments and blank space fails too, yet unlike the socket it empties the
    // parser.
    EXPECT_FALSE(parser.Parse(tmp / "comments"));
    EXPECT_EQ(parser.Size(), 0u);
    std::string out = "unchanged";
    // Get at index Size() fails and leaves its output string untouched.
    EXPECT_FALSE(parser.Get(parser.Size(), out));
    EXPECT_EQ(out, "unchanged");
}

TEST(VecParserTest, DumpWritesEveryLine)
{
    VecParser parser;
    parser.Add("n1");
    parser.Add("n2");
    testing::internal::CaptureStdout();
    parser.Dump();
    // Lines come out in insertion order, each followed by a newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "n1\nn2\n");
}

}  // namespace
