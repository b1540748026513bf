// The metadata store directory a meta node empties at every start, on real
// directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "quarn/meta/meta_store_dir.h"
#include "support/temp_dir.h"

namespace ryx::quarn {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Entries(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename());
    }
    return names;
}

// The directory stays the one its operator made (it may sit in a tree the
// node's user cannot write, so it is never renamed or made again): only
// what it holds goes, links without their targets, the marker stays.
TEST(MetaStoreDir, EmptiesInPlaceKeepingMarkerAndLinkTargets)
{
    test::TempDir tmp;
    std::string store = tmp.Path() + "/leveldb";
    std::string outside = tmp.Path() + "/outside";
    fs::create_directories(store + "/app_1/sub");
    fs::create_directories(outside);
    std::ofstream(store + "/app_1/sub/CURRENT") << "x";
    std::ofstream(store + "/app_2.log") << "x";
    std::ofstream(outside + "/kept") << "x";
    fs::create_directory_symlink(outside, store + "/link");
    std::ofstream(store + "/" + MetaStoreDir::MARKER_NAME) << "earlier run";
    chmod(store.c_str(), 0755);
    int held = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    ASSERT_EQ(MetaStoreDir::Reset(store, 0700), 0u);
    struct stat before {};
    struct stat now {};
    ASSERT_EQ(fstat(held, &before), 0);
    ASSERT_EQ(stat(store.c_str(), &now), 0);
    close(held);
    EXPECT_GT(before.st_nlink, 0u) << "the directory was removed and made again";
    EXPECT_EQ(before.st_ino, now.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0700u);
    EXPECT_EQ(Entries(store), std::set<std::string>{MetaStoreDir::MARKER_NAME});
    std::ifstream marker(store + "/" + MetaStoreDir::MARKER_NAME);
    std::string text((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "earlier run");
    EXPECT_TRUE(fs::exists(outside + "/kept"));
    EXPECT_FALSE(fs::exists(tmp.Path() + "/leveldb_deleted"));
}

// An empty directory gets the marker; an absent one is made; a foreign one
// is refused and left as it was.
TEST(MetaStoreDir, EmptyAbsentAndForeignDirectories)
{
    test::TempDir tmp;
    std::string empty = tmp.Path() + "/empty";
    fs::create_directory(empty);
    EXPECT_EQ(MetaStoreDir::Reset(empty, 0700), 0u);
    EXPECT_EQ(Entries(empty), std::set<std::string>{MetaStoreDir::MARKER_NAME});

    std::string absent = tmp.Path() + "/absent";
    EXPECT_EQ(MetaStoreDir::Reset(absent, 0700), 0u);
    EXPECT_EQ(Entries(absent), std::set<std::string>{MetaStoreDir::MARKER_NAME});

    std::string foreign = tmp.Path() + "/foreign";
    fs::create_directories(foreign + "/data");
    std::ofstream(foreign + "/notes") << "x";
    chmod(foreign.c_str(), 0755);
    EXPECT_NE(MetaStoreDir::Reset(foreign, 0700), 0u);
    EXPECT_EQ(Entries(foreign), (std::set<std::string>{"data", "notes"}));
    struct stat info {};
    ASSERT_EQ(stat(foreign.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace ryx::quarn
