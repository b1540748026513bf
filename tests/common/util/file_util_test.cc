/*
 * Exercises the FileUtil path helpers against real directories under a temporary root: validity
 * and whitelist checks, one-level and recursive creation, path resolution, listing, renaming and
 * deletion. Deletion tests build trees with symbolic links and use lstat to check that links are
 * removed without touching what they point to. RecursiveDeletePath is seen to rename its target to
 * the name plus "_deleted" before emptying it, so several tests look for that sibling. Log and
 * standard-output captures check the exact messages left when a step fails.
 */
#include "common/util/file_util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

using ryx::common::FileUtil;

namespace {

// Uses lstat rather than stat, so a symbolic link counts as present even when it dangles, and its
// target is never consulted.
bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void Touch(const std::string &path)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file exists
    // with content when the next line runs.
    std::ofstream(path) << "data";
}

TEST(FileUtilTest, PathValidity)
{
    // A path exactly MAX_PATH_LEN characters long is the longest accepted and one more character
    // is refused; each helper below answers an invalid or empty path with false or 1.
    std::string longest(FileUtil::MAX_PATH_LEN, 'a');
    EXPECT_TRUE(FileUtil::IsPathValid(longest));
    EXPECT_FALSE(FileUtil::IsPathValid(longest + "a"));
    EXPECT_FALSE(FileUtil::IsPathValid(""));
    EXPECT_FALSE(FileUtil::IsPathExist(longest + "a"));
    EXPECT_EQ(FileUtil::CreatePath("", 0700), 1);
    EXPECT_EQ(FileUtil::DeletePath(longest + "a"), 1);
    EXPECT_EQ(FileUtil::RecursiveDeletePath(""), 1);

    // The whitelist accepts letters, digits, slashes, underscores and hyphens, as these rows show:
    // "..", a dot in a file name, a space, a colon and the byte-escaped entry are all refused.
    struct {
        const char *path;
        bool ok;
    } cases[] = {
        {"/opt/ryx/logs_1-a", true}, {"/opt/ryx/../etc", false}, {"/opt/ryx/a.log", false},
        {"/opt/ryx/a b", false},     {"/opt:ryx", false},        {"/opt/\xc3\xa9t\xc3\xa9", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FileUtil::IsPathValidWhiteList(c.path), c.ok) << c.path;
    }
}

TEST(FileUtilTest, CreateResolveListRename)
{
    ryx::test::TempDir tmp;
    // The trailing slash still yields all three levels a, b and c.
    std::string deep = tmp / "a/b/c/";
    EXPECT_EQ(FileUtil::RecursiveCreatePath(deep, 0700), 0);
    EXPECT_TRUE(Exists(tmp / "a/b/c"));
    // CreatePath returns 0 when the name already exists, whether as a directory or, two lines
    // down, as a regular file; it creates one level only, so a missing parent gives 1.
    EXPECT_EQ(FileUtil::CreatePath(tmp / "a", 0700), 0);  // exists
    Touch(tmp / "file");
    EXPECT_EQ(FileUtil::CreatePath(tmp / "file", 0700), 0);
    EXPECT_EQ(FileUtil::CreatePath(tmp / "x/y", 0700), 1);  // one level only

    std::string real;
    // RealPath collapses "a/b/../b" to the canonical "a/b"; on failure the NoLog variant leaves
    // its output argument as it was.
    EXPECT_EQ(FileUtil::RealPath(tmp / "a/b/../b", real), 0);
    EXPECT_EQ(real, tmp / "a/b");
    std::string untouched = "keep";
    EXPECT_EQ(FileUtil::RealPathNoLog(tmp / "missing", untouched), 1);
    EXPECT_EQ(untouched, "keep");

    std::set<std::string> names{"pre"};
    // ListFiles adds only the top-level names ("a" and "file", not "a/b") and keeps what the set
    // already held.
    EXPECT_EQ(FileUtil::ListFiles(tmp.Path(), names), 0);
    EXPECT_EQ(names, (std::set<std::string>{"pre", "a", "file"}));
    EXPECT_EQ(FileUtil::ListFiles(tmp / "missing", names), 1);

    // A missing source counts as success, while a destination whose parent directory is missing
    // fails with 1.
    EXPECT_EQ(FileUtil::Rename(tmp / "missing", tmp / "other"), 0);
    EXPECT_EQ(FileUtil::Rename(tmp / "file", tmp / "moved"), 0);
    EXPECT_TRUE(Exists(tmp / "moved"));
    EXPECT_EQ(FileUtil::Rename(tmp / "moved", tmp / "none/dir/x"), 1);
}

TEST(FileUtilTest, RecursiveCreateReportsTheLevelThatFailed)
{
    // The failing level is printed to standard output: /proc refuses the first new directory, so
    // only "/proc/ryx-no" appears and the deeper levels are never tried.
    testing::internal::CaptureStdout();
    EXPECT_EQ(FileUtil::RecursiveCreatePath("/proc/ryx-no/a/b", 0700), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Mkdir path error: /proc/ryx-no\n");
}

TEST(FileUtilTest, DeletePathKeepsItsContract)
{
    ryx::test::TempDir tmp;
    FileUtil::RecursiveCreatePath(tmp / "full/sub", 0700);
    ryx::test::LogCapture capture;
    // DeletePath removes only empty directories; for a non-empty one it still returns 0 and leaves
    // a log line carrying the path and the errno.
    EXPECT_EQ(FileUtil::DeletePath(tmp / "full"), 0);  // not empty: stays, failure logged
    EXPECT_TRUE(Exists(tmp / "full"));
    EXPECT_TRUE(capture.HasLineEndingWith("Failed to remove " + (tmp / "full") + " with errno 39"));
    EXPECT_EQ(FileUtil::DeletePath(tmp / "full/sub"), 0);
    EXPECT_FALSE(Exists(tmp / "full/sub"));
}

TEST(FileUtilTest, RecursiveDeleteRemovesTreeButNotLinkTargets)
{
    ryx::test::TempDir tmp;
    std::string outside = tmp / "outside";
    FileUtil::RecursiveCreatePath(outside + "/keep", 0700);
    Touch(outside + "/keep/precious");
    std::string tree = tmp / "tree";
    FileUtil::RecursiveCreatePath(tree + "/d1/d2", 0700);
    Touch(tree + "/f");
    Touch(tree + "/d1/d2/g");
    // One link points at a directory and one at a file outside the tree; both must vanish with the
    // tree while "precious" survives.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/d1/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep/precious").c_str(), (tree + "/filelink").c_str()), 0);

    EXPECT_EQ(FileUtil::RecursiveDeletePath(tree), 0);
    EXPECT_FALSE(Exists(tree));
    // The renamed "_deleted" copy must be gone too, and a second call on the now missing path
    // returns 0.
    EXPECT_FALSE(Exists(tree + "_deleted"));
    EXPECT_TRUE(Exists(outside + "/keep/precious"));
    EXPECT_EQ(FileUtil::RecursiveDeletePath(tree), 0);  // missing: nothing to do
}

// The tree's own name may be a link (a store directory moved elsewhere):
// the link goes, the directory it points to keeps its files.
TEST(FileUtilTest, RecursiveDeleteOfALinkRemovesOnlyTheLink)
{
    ryx::test::TempDir tmp;
    std::string target = tmp / "target";
    FileUtil::RecursiveCreatePath(target + "/sub", 0700);
    Touch(target + "/CURRENT");
    Touch(target + "/sub/f");
    Touch(tmp / "file");
    ASSERT_EQ(symlink(target.c_str(), (tmp / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "file").c_str(), (tmp / "filelink").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);

    // Each kind of link, to a directory, to a file and to nothing, is removed itself and leaves no
    // "_deleted" sibling.
    for (const char *link : {"dirlink", "filelink", "dangling"}) {
        EXPECT_EQ(FileUtil::RecursiveDeletePath(tmp / link), 0) << link;
        EXPECT_FALSE(Exists(tmp / link)) << link;
        EXPECT_FALSE(Exists((tmp / link) + "_deleted")) << link;
    }
    EXPECT_TRUE(Exists(target + "/CURRENT"));
    EXPECT_TRUE(Exists(target + "/sub/f"));
    EXPECT_TRUE(Exists(tmp / "file"));
}

TEST(FileUtilTest, RecursiveDeleteReportsWhatItLeaves)
{
    ryx::test::TempDir tmp;
    ryx::test::LogCapture capture;
    // A regular file is moved aside and reported.
    Touch(tmp / "plain");
    // The regular file is renamed to "plain_deleted" and then cannot be opened as a directory, so
    // the call returns 1 and logs the new name.
    EXPECT_EQ(FileUtil::RecursiveDeletePath(tmp / "plain"), 1);
    EXPECT_TRUE(capture.HasLineEndingWith("Can't open directory " + (tmp / "plain_deleted")));

    // A leftover deletion tree blocks the rename.
    FileUtil::RecursiveCreatePath(tmp / "d", 0700);
    // With "d_deleted" already present the rename cannot go through, and the call returns 1.
    FileUtil::RecursiveCreatePath(tmp / "d_deleted/x", 0700);
    EXPECT_EQ(FileUtil::RecursiveDeletePath(tmp / "d"), 1);
}

// Makes dir impossible to move or empty: read-only for a normal user,
// immutable for root where the file system allows it.
bool Pin(const std::string &dir, bool on)
{
    // Without root, removing the write bit is enough to keep entries in place; root bypasses mode
    // bits, so the immutable inode flag is used instead.
    if (geteuid() != 0) {
        return chmod(dir.c_str(), on ? 0500 : 0700) == 0;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    // Reading the flags first keeps any others that are set when only FS_IMMUTABLE_FL is toggled.
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

TEST(FileUtilTest, RecursiveDeleteFailsWhenEntriesStay)
{
    ryx::test::TempDir tmp;
    std::string tree = tmp / "t";
    FileUtil::RecursiveCreatePath(tree + "/pinned/z", 0700);
    Touch(tree + "/loose");
    // A file system that refuses both kinds of pin skips the test rather than failing it.
    if (!Pin(tree + "/pinned", true)) {
        GTEST_SKIP() << "cannot pin a directory on this file system";
    }
    ryx::test::LogCapture capture;
    // The whole tree is still renamed to "t_deleted"; the loose file is removed but the pinned
    // directory stays, so the call reports 1.
    EXPECT_EQ(FileUtil::RecursiveDeletePath(tree), 1);
    EXPECT_TRUE(Exists(tree + "_deleted/pinned"));
    EXPECT_FALSE(Exists(tree + "_deleted/loose"));
    // Clears the pin on the moved directory so that it can be removed afterwards.
    Pin(tree + "_deleted/pinned", false);
}

}  // namespace
