// Level files, groups and the level file manager on real temporary folders.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_dir.h"
#include "tierswap/src/filesystem/level_file_manager.h"
#include "tierswap/ts_test_util.h"

using namespace ryx::tierswap;
using ryx::tierswap::test::ModeOf;
using ryx::tierswap::test::RunInOwnProcess;
using ryx::tierswap::test::TsLogSink;

namespace {

// Builds the folder a manager is expected to make under one configured path,
// "<path>/tierswap/<parent pid>/". The tests expect the manager to use the parent id of the
// process that calls Initialize, so the helper matches in whichever process it runs.
std::string Folder(const std::string &path)
{
    return path + "/tierswap/" + std::to_string(getppid()) + "/";
}

// Smallest setup the option checks accept: with sizes in MB and KB as the bound messages give
// them, 512 MB / 4096 KB = 128 buckets per file, so the default two files give 256 buckets per
// path.
_files_options_ SmallOptions(const std::string &paths, uint32_t files = 2)
{
    _files_options_ o;
    o.paths = paths;
    o.fileNumPreCreatedPerPath = files;
    o.singleFileSize = 512;
    o.buckSize = 4096;  // 128 buckets per file
    return o;
}

// The fixture installs the log sink so TsLogSink::Has can match messages, and Dir makes a named
// subfolder of a fresh temporary folder.
class LevelFileManagerTest : public testing::Test {
protected:
    void SetUp() override { TsLogSink::Install(); }
    std::string Dir(const std::string &name)
    {
        std::string path = mTemp / name;
        std::filesystem::create_directories(path);
        return path;
    }
    ryx::test::TempDir mTemp;
};

TEST_F(LevelFileManagerTest, PathListsAreSortedDeduplicatedAndChecked)
{
    std::string a = Dir("a"), b = Dir("b");
    {
        TsRef<LevelFileManager> m(new LevelFileManager());
        // "b,a,b," is sorted and its repeat dropped, and the empty entry after the last comma is
        // not counted. That leaves two folders, with a's folder first and serving group 0.
        ASSERT_EQ(m->Initialize(SmallOptions(b + "," + a + "," + b + ",")), 0);
        ASSERT_EQ(m->Folders().size(), 2u);
        EXPECT_EQ(m->FolderOfPath(0), Folder(a));
        EXPECT_EQ(m->FolderOfPath(1), Folder(b));
        EXPECT_EQ(m->Group(0)->Path(), Folder(a));
    }
    {
        TsLogSink::Clear();
        TsRef<LevelFileManager> m(new LevelFileManager());
        // An empty entry between two commas is kept as the path '' and sorts first. It is logged
        // as missing and left out of the good indexes, so only 1 and 2 are good.
        ASSERT_EQ(m->Initialize(SmallOptions(a + ",," + b)), 0);
        ASSERT_EQ(m->Folders().size(), 3u);
        EXPECT_EQ(m->Folders()[0], Folder(""));
        EXPECT_EQ(m->GoodPathIndexes(), (std::vector<uint16_t>{1, 2}));
        EXPECT_TRUE(TsLogSink::Has("The path '' for file manager doesn't exist", TS_LOG_WARN));
    }
    {
        TsLogSink::Clear();
        TsRef<LevelFileManager> m(new LevelFileManager());
        // Entries are not trimmed: " /b" is looked up with its leading space, so only a is good.
        ASSERT_EQ(m->Initialize(SmallOptions(a + ", " + b)), 0);  // " /b" does not exist
        EXPECT_EQ(m->GoodPathCount(), 1u);
        EXPECT_TRUE(TsLogSink::Has("The path ' " + b + "' for file manager doesn't exist"));
    }
}

// A relative path that exists under the working directory is still refused. Initialize returns -3,
// the same code as when no path is good, and no tierswap folder is made relative to the working
// directory or at the root.
TEST_F(LevelFileManagerTest, RelativePathFailsTheWriteTestAndMakesNoFolder)
{
    std::string base = Dir("cwd");
    std::filesystem::create_directories(base + "/rel");
    std::string old = std::filesystem::current_path();
    // The working directory is restored straight after Initialize so the log checks and later
    // tests run from the old one.
    ASSERT_EQ(chdir(base.c_str()), 0);
    TsRef<LevelFileManager> m(new LevelFileManager());
    EXPECT_EQ(m->Initialize(SmallOptions("rel")), -3);
    ASSERT_EQ(chdir(old.c_str()), 0);
    EXPECT_TRUE(TsLogSink::Has("The path 'rel' for file manager is not readable or writable", TS_LOG_WARN));
    EXPECT_TRUE(TsLogSink::Has("they are not existed or not readable/writable", TS_LOG_ERROR));
    EXPECT_FALSE(std::filesystem::exists(base + "/rel/tierswap"));
    EXPECT_FALSE(std::filesystem::exists("/rel"));
}

TEST_F(LevelFileManagerTest, OnlyTheFirst64GoodPathsAreUsed)
{
    std::string paths;
    // The two-digit zero padding keeps the names sorting in creation order, so p64 is the 65th
    // path after sorting and is the one ignored.
    for (int i = 0; i < 65; ++i) {
        char name[16];  // room for any int: -Og cannot bound i here
        std::snprintf(name, sizeof(name), "p%02d", i);
        paths += (paths.empty() ? "" : ",") + Dir(name);
    }
    TsRef<LevelFileManager> m(new LevelFileManager());
    // One file per path keeps 64 folders cheap to create.
    ASSERT_EQ(m->Initialize(SmallOptions(paths, 1)), 0);
    EXPECT_EQ(m->GoodPathCount(), 64u);
    EXPECT_EQ(m->GroupCount(), 64u);
    EXPECT_TRUE(
        TsLogSink::Has("Only the first 64 good paths are used, ignoring '" + (mTemp / "p64") + "'", TS_LOG_WARN));
}

TEST_F(LevelFileManagerTest, OptionBounds)
{
    std::string missing = mTemp / "missing";
    // Every case uses a missing path, so Initialize always returns -3. The logged line tells
    // whether an option check refused it or the options passed and only the path was missing.
    struct Case {
        uint32_t fileSize;
        uint32_t files;
        uint32_t buck;
        const char *line;  // nullptr: the options pass
    } cases[] = {
        {768, 2, 4, "Invalid single file size 768, which should be 512-262144 MB and power of 2"},
        {524288, 2, 4, "Invalid single file size 524288, which should be 512-262144 MB and power of 2"},
        {512, 2, 4, nullptr},
        {262144, 2, 8, nullptr},
        {512, 0, 4, "Invalid number of file per mPath, which should be 1-1024"},
        {512, 1025, 4, "Invalid number of file per mPath, which should be 1-1024"},
        {512, 1, 4, nullptr},
        {512, 1024, 4, nullptr},
        {512, 2, 2, "Invalid buck size, which should be >4KB, multiple of 4KB and power of 2"},
        {512, 2, 12, "Invalid buck size, which should be >4KB, multiple of 4KB and power of 2"},
        {131072, 2, 4, nullptr},
        {262144, 2, 4,
         "Invalid single file size 262144 or buck size 4, single-file-size/buck-size should be <=33554432"},
    };
    for (const auto &c : cases) {
        TsLogSink::Clear();
        _files_options_ o = SmallOptions(missing, c.files);
        o.singleFileSize = c.fileSize;
        o.buckSize = c.buck;
        TsRef<LevelFileManager> m(new LevelFileManager());
        // Worked bounds: 768 is not a power of 2 and 524288 is above 262144; 0 and 1025 files are
        // outside 1-1024; buck sizes 2 and 12 are refused while 4 passes. For the ratio, 131072 MB
        // / 4 KB = 33554432 and 262144 / 8 = 33554432 reach the limit exactly and pass, while
        // 262144 / 4 = 67108864 is over it.
        EXPECT_EQ(m->Initialize(o), -3);
        if (c.line != nullptr) {
            EXPECT_TRUE(TsLogSink::Has(c.line)) << c.line;
        } else {
            // Past the option checks: refused only for the missing path.
            EXPECT_TRUE(TsLogSink::Has("doesn't exist")) << c.fileSize << "/" << c.buck;
        }
    }
    TsRef<LevelFileManager> m(new LevelFileManager());
    // An empty paths string is refused before any path is looked up.
    EXPECT_EQ(m->Initialize(SmallOptions("")), -3);
    EXPECT_TRUE(TsLogSink::Has("Invalid paths as paths is empty"));
}

TEST_F(LevelFileManagerTest, ModesNamesAndDump)
{
    std::string a = Dir("a"), b = Dir("b");
    // Both paths get two files, and their names come from one running counter across paths: a
    // holds 000000 and 000001, b holds 000002 and 000003.
    RunInOwnProcess(
        [&] {
            TsLogSink::Install();
            TsRef<LevelFileManager> m(new LevelFileManager());
            ASSERT_EQ(m->Initialize(SmallOptions(a + "," + b)), 0);
            // The tierswap folder and the per-process folder are made 0700, and each level file is
            // 0600 and created empty.
            EXPECT_EQ(ModeOf(a + "/tierswap"), 0700u);
            EXPECT_EQ(ModeOf(Folder(a)), 0700u);
            const char *names[] = {"000000", "000001", "000002", "000003"};
            for (int i = 0; i < 4; ++i) {
                std::string file = Folder(i < 2 ? a : b) + names[i];
                EXPECT_EQ(ModeOf(file), 0600u) << file;
                EXPECT_EQ(std::filesystem::file_size(file), 0u);
            }
            // Group 1 serves b, so its second file is 000003.
            EXPECT_EQ(m->Group(1)->FilePaths()[1], Folder(b) + "000003");
            std::ostringstream dump;
            m->Dump(dump);
            std::string text = dump.str();
            // The dump lists good path indexes with a trailing comma, here 0 and 1 of two paths.
            EXPECT_NE(text.find("\"good-path-index\": \"0,1,\""), std::string::npos) << text;
            EXPECT_NE(text.find("\"good-path-size-v\":2,\"path-size\":2"), std::string::npos);
            size_t at = 0;
            // For each file the dump must show file-idx as its position in its group (i % 2),
            // global-file-idx as i, and, as the next path-idx after that entry, its path (i / 2).
            // The search moves forward so the four entries appear in order.
            for (int i = 0; i < 4; ++i) {
                std::string file = "{\"type\":\"LevelFile\",\"file-idx\":" + std::to_string(i % 2) +
                                   ",\"global-file-idx\":" + std::to_string(i);
                at = text.find(file, at);
                ASSERT_NE(at, std::string::npos) << file << "\n" << text;
                std::string pathIdx = "\"path-idx\":" + std::to_string(i / 2) + "}";
                EXPECT_EQ(text.find("\"path-idx\":", at), text.find(pathIdx, at));
            }
            // 256 free buckets is one group's two files of 128 buckets; 2048 free sub-buckets is 8
            // per bucket.
            EXPECT_NE(text.find("\"free-bucks\":256,\"free-sub-bucks\":2048"), std::string::npos);
        },
        mTemp.Path());
}

TEST_F(LevelFileManagerTest, ForeignFilesAreRefusedAndOldOnesMadePrivate)
{
    std::string a = Dir("a");
    std::filesystem::create_directories(Folder(a));
    RunInOwnProcess(
        [&] {
            TsLogSink::Install();
            // 000000: a symbolic link in place of the file.
            ASSERT_EQ(symlink((mTemp / "elsewhere").c_str(), (Folder(a) + "000000").c_str()), 0);
            TsRef<LevelFileManager> m(new LevelFileManager());
            EXPECT_EQ(m->Initialize(SmallOptions(a, 1)), -1);
            EXPECT_TRUE(TsLogSink::Has("Failed to create file '" + Folder(a) + "000000' as ", TS_LOG_ERROR));
            EXPECT_FALSE(std::filesystem::exists(mTemp / "elsewhere"));
            EXPECT_EQ(m->GroupCount(), 0u);

            // 000001: left by an earlier run with 0644 and content: reused, made private.
            std::string old = Folder(a) + "000001";
            {
                std::ofstream f(old);
                f << "earlier";
            }
            // A file left with mode 0644 and content is reused as it is: only its mode is
            // tightened to 0600, and its 7 bytes are kept.
            chmod(old.c_str(), 0644);
            TsRef<LevelFileManager> m2(new LevelFileManager());
            ASSERT_EQ(m2->Initialize(SmallOptions(a, 1)), 0);
            EXPECT_EQ(m2->Group(0)->FilePaths()[0], old);
            EXPECT_EQ(ModeOf(old), 0600u);
            EXPECT_EQ(std::filesystem::file_size(old), 7u);
            // Drops m2 before the third manager is created.
            m2.Reset();

            // 000002: owned by somebody else.
            std::string foreign = Folder(a) + "000002";
            std::ofstream(foreign).close();
            // Handing a file to another owner needs privilege, so the last case ends early when
            // chown is refused.
            if (chown(foreign.c_str(), 4242, 4242) != 0) {
                std::printf("chown not permitted, owner case skipped\n");
                return;
            }
            TsLogSink::Clear();
            TsRef<LevelFileManager> m3(new LevelFileManager());
            EXPECT_EQ(m3->Initialize(SmallOptions(a, 1)), -1);
            EXPECT_TRUE(TsLogSink::Has("not a regular file of the effective user", TS_LOG_ERROR));
        },
        mTemp.Path());
}

// The writability test on a path leaves an existing temp/temp.txt as it was and adds nothing to
// the path itself except the tierswap folder.
TEST_F(LevelFileManagerTest, WriteTestLeavesOthersEntriesAlone)
{
    std::string a = Dir("a");
    std::filesystem::create_directories(a + "/temp");
    {
        std::ofstream f(a + "/temp/temp.txt");
        f << "keep";
    }
    TsRef<LevelFileManager> m(new LevelFileManager());
    ASSERT_EQ(m->Initialize(SmallOptions(a, 1)), 0);
    EXPECT_EQ(std::filesystem::file_size(a + "/temp/temp.txt"), 4u);
    std::set<std::string> entries;
    for (const auto &e : std::filesystem::directory_iterator(a)) {
        entries.insert(e.path().filename());
    }
    EXPECT_EQ(entries, (std::set<std::string>{"temp", "tierswap"}));
}

TEST_F(LevelFileManagerTest, ReadOnlyMountIsSkipped)
{
    std::string ro = Dir("ro"), ok = Dir("ok");
    // Mounting needs privilege, so without it the test is skipped.
    if (mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    TsRef<LevelFileManager> m(new LevelFileManager());
    int ret = m->Initialize(SmallOptions(ro + "," + ok, 1));
    // Unmounts before any assertion so a failure does not leave the mount behind.
    umount(ro.c_str());
    ASSERT_EQ(ret, 0);
    EXPECT_TRUE(TsLogSink::Has("The path '" + ro + "' for file manager is not readable or writable", TS_LOG_WARN));
    EXPECT_EQ(m->GoodPathIndexes(), (std::vector<uint16_t>{0}));  // "ok" sorts before "ro"
}

// Names held open elsewhere are skipped: a wrapped counter in one process,
// and two engines with the same parent and path.
TEST_F(LevelFileManagerTest, OpenLevelFilesNeverShareAName)
{
    std::string a = Dir("a");
    RunInOwnProcess(
        [&] {
            TsRef<LevelFileManager> first(new LevelFileManager());
            ASSERT_EQ(first->Initialize(SmallOptions(a, 2)), 0);
            // Setting the process-wide name counter back to 0 makes the second manager meet names
            // the first still holds open. It must step past them to 000002 and 000003.
            gGlobalFileIdx.store(0);  // as after a wrap of the 16-bit counter
            TsRef<LevelFileManager> second(new LevelFileManager());
            ASSERT_EQ(second->Initialize(SmallOptions(a, 2)), 0);
            EXPECT_EQ(second->Group(0)->FilePaths()[0], Folder(a) + "000002");
            EXPECT_EQ(second->Group(0)->FilePaths()[1], Folder(a) + "000003");
        },
        mTemp.Path());

    // ready lets child 0 tell child 1 its files are open; release lets the parent free child 0
    // once all names are read; names carries both children's two paths to the parent.
    int ready[2], release[2], names[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(names), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // Child 1 initializes only after child 0 holds its files, so both choose names in the
            // same folder (same parent, same path) while child 0's files are open.
            if (c == 1) {
                char go;
                (void)!read(ready[0], &go, 1);  // the first child holds its files
            }
            TsRef<LevelFileManager> m(new LevelFileManager());
            int ret = m->Initialize(SmallOptions(a, 2));
            std::string line =
                ret == 0 ? m->Group(0)->FilePaths()[0] + "\n" + m->Group(0)->FilePaths()[1] + "\n" : "failed\n";
            (void)!write(names[1], line.data(), line.size());
            // Child 0 keeps its manager, and so its open files, until the parent releases it.
            if (c == 0) {
                (void)!write(ready[1], "x", 1);
                char go;
                (void)!read(release[0], &go, 1);
            }
            // _exit ends the forked child without running exit handlers or flushing buffered
            // output shared with the parent.
            _exit(0);
        }
    }
    // Closing the parent's write end lets read return 0 if both children end early, instead of
    // blocking forever.
    close(names[1]);
    std::string all;
    char buf[512];
    ssize_t n;
    int lines = 0;
    // Pipe reads can split or join the children's writes, so reading goes on until four
    // newline-ended lines have arrived.
    while (lines < 4 && (n = read(names[0], buf, sizeof(buf))) > 0) {
        all.append(buf, static_cast<size_t>(n));
        lines = static_cast<int>(std::count(all.begin(), all.end(), '\n'));
    }
    (void)!write(release[1], "x", 1);
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
    }
    std::istringstream in(all);
    std::set<std::string> files;
    for (std::string line; std::getline(in, line);) {
        EXPECT_NE(line, "failed");
        files.insert(line);
    }
    // Four distinct lines and no "failed" mean the two engines opened four different files.
    EXPECT_EQ(files.size(), 4u) << all;
}

TEST_F(LevelFileManagerTest, GroupTakesFirstFitAndReleasesOnce)
{
    std::string a = Dir("a");
    TsRef<LevelFileManager> m(new LevelFileManager());
    ASSERT_EQ(m->Initialize(SmallOptions(a, 2)), 0);
    TsRef<LevelFileGroup> g = m->Group(0);
    ASSERT_TRUE(g);
    // Two files of 128 buckets give 256 free buckets.
    EXPECT_EQ(g->FreeBucks(), 256u);
    std::vector<FBId> ids;
    for (int i = 0; i < 130; ++i) {
        // The id passed in carries namespace 9, which allocation keeps while it fills in the file
        // and bucket. The returned fd is the group's descriptor for that file.
        FBId id = FBId::Make(9, 0, 0, 0);
        int32_t fd = -1;
        ASSERT_TRUE(g->AllocWholeBuck(id, fd));
        EXPECT_EQ(fd, g->Fds()[id.FileIndex()]);
        EXPECT_EQ(id.NsId(), 9);
        ids.push_back(id);
    }
    // File 0 full: buckets 128, 129 came from file 1.
    EXPECT_EQ(ids[127].FileIndex(), 0);
    // The first 128 allocations fill file 0, so allocations 128 and 129 are buckets 0 and 1 of
    // file 1.
    EXPECT_EQ(ids[128].FileIndex(), 1);
    EXPECT_EQ(ids[129].BucketIndex(), 1u);
    // A released bucket below the quick index is the next one taken.
    EXPECT_TRUE(g->FreeWholeBuck(ids[5]));
    // A second release of the same bucket returns false and leaves the count at 256 - 129 = 127.
    EXPECT_FALSE(g->FreeWholeBuck(ids[5]));
    EXPECT_EQ(g->FreeBucks(), 256u - 129u);
    FBId again;
    int32_t fd = -1;
    ASSERT_TRUE(g->AllocWholeBuck(again, fd));
    EXPECT_EQ(again.FileIndex(), 0);
    EXPECT_EQ(again.BucketIndex(), 5u);
    // Out-of-range ids free nothing.
    EXPECT_FALSE(g->FreeWholeBuck(FBId::Make(9, 0, 2, 0)));
    EXPECT_FALSE(g->FreeWholeBuck(FBId::Make(9, 0, 0, 128)));
    while (g->FreeBucks() > 0) {
        ASSERT_TRUE(g->AllocWholeBuck(again, fd));
    }
    TsLogSink::Clear();
    // With every bucket taken, allocation fails and logs a warning.
    EXPECT_FALSE(g->AllocWholeBuck(again, fd));
    EXPECT_TRUE(TsLogSink::Has("No free buck in file group.", TS_LOG_WARN));
}

// A file of 33554432 buckets: those above what an id's 24 bits can name
// are never handed out.
TEST_F(LevelFileManagerTest, BucketsBeyondTheIdFieldAreNeverHandedOut)
{
    std::string a = Dir("a");
    _files_options_ o = SmallOptions(a, 1);
    o.singleFileSize = 131072;
    o.buckSize = 4;
    TsRef<LevelFileManager> m(new LevelFileManager());
    ASSERT_EQ(m->Initialize(o), 0);
    TsRef<LevelFileGroup> g = m->Group(0);
    LevelFile &file = *g->Files()[0];
    // 131072 MB / 4 KB = 33554432 buckets in 1024 boxes of 32768. Only 16777216 of them, the count
    // 24 bits can name, are counted free.
    EXPECT_EQ(file.Capacity(), 33554432u);
    EXPECT_EQ(file.BitSet().BoxCount(), 1024);
    EXPECT_EQ(g->FreeBucks(), 16777216u);
    // As if every bucket below the last nameable one were taken: the search
    // starts at its word, whose lower 63 bits are used.
    uint32_t pos = FBId::MAX_BUCKET_INDEX - 63;
    for (int i = 0; i < 63; ++i) {
        // Each call marks the next clear bucket from pos. After 63 calls, the 63 buckets just
        // below the last nameable one are taken, which TrueCount later confirms as 64 with the one
        // allocated.
        ASSERT_TRUE(file.BitSet().FindAndSet(pos, pos));
    }
    file.QuickBuckIdx().store(pos);
    FBId id;
    int32_t fd = -1;
    ASSERT_TRUE(g->AllocWholeBuck(id, fd));
    EXPECT_EQ(id.BucketIndex(), FBId::MAX_BUCKET_INDEX);
    // The only clear bucket left in the word is above what an id can name, so the second
    // allocation fails. The quick index ends just past the last nameable bucket.
    EXPECT_FALSE(g->AllocWholeBuck(id, fd));
    EXPECT_EQ(file.BitSet().TrueCount(), 64u);
    EXPECT_EQ(file.QuickBuckIdx().load(), FBId::MAX_BUCKET_INDEX + 1);
    // A release below makes the file serve again.
    ASSERT_TRUE(g->FreeWholeBuck(id));
    ASSERT_TRUE(g->AllocWholeBuck(id, fd));
    EXPECT_EQ(id.BucketIndex(), FBId::MAX_BUCKET_INDEX);
}

}  // namespace
