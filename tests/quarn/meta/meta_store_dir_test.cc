// The metadata store directory a meta node empties at every start, on real
// directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "quarn/meta/meta_store_dir.h"
#include "support/log_capture.h"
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

// A store directory someone else can write is refused as it is: another
// user's (the daemon's user could not keep others out of it) or one its
// group or others can write; the refusal names the configured path and what
// it resolves to. A subdirectory swapped for a link while the walk runs is
// removed as a link: the walk never leaves the store.
TEST(MetaStoreDir, OwnerModeAndLinksSwappedMidWalk)
{
    static std::string outside;
    static std::string moved;
    struct Row {
        const char *name;
        uid_t owner;  // 0: the test's own user
        mode_t mode;
        MetaStoreDir::WalkHook hook;
        const char *refusal;  // "" when the store is emptied
    };
    const Row rows[] = {
        {"another user's, open to all", 4242, 0777, nullptr,
         "it belongs to uid 4242, not to the daemon's uid 0; every start deletes the store, so it must be a "
         "directory of the daemon's user"},
        {"group-writable", 0, 0770, nullptr,
         "its mode 0770 lets its group or others write it; every start deletes the store, so only the daemon's "
         "user may write it (chmod go-w)"},
        {"others may write", 0, 0702, nullptr,
         "its mode 0702 lets its group or others write it; every start deletes the store, so only the daemon's "
         "user may write it (chmod go-w)"},
        {"a subdirectory swapped for a link mid-walk", 0, 0700,
         [](int dirFd, const char *name) {
             if (std::string(name) == "app_1") {
                 ASSERT_EQ(renameat(dirFd, name, AT_FDCWD, moved.c_str()), 0);
                 ASSERT_EQ(symlinkat(outside.c_str(), dirFd, name), 0);
             }
         },
         ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.owner != 0 && geteuid() != 0) {
            std::printf("skipped without root: %s\n", row.name);
            continue;
        }
        test::TempDir tmp;
        std::string store = tmp.Path() + "/leveldb";
        std::string named = tmp.Path() + "/named";
        outside = tmp.Path() + "/outside";
        moved = tmp.Path() + "/moved";
        fs::create_directories(store + "/app_1/sub");
        fs::create_directories(outside + "/deeper");
        std::ofstream(store + "/app_1/sub/CURRENT") << "x";
        std::ofstream(outside + "/deeper/kept") << "x";
        std::ofstream(store + "/" + MetaStoreDir::MARKER_NAME) << "earlier run";
        fs::create_directory_symlink(store, named);
        ASSERT_EQ(chmod(store.c_str(), row.mode), 0);
        if (row.owner != 0) {
            ASSERT_EQ(chown(store.c_str(), row.owner, row.owner), 0);
        }
        test::LogCapture log;
        MetaStoreDir::SetWalkHook(row.hook);
        common::RyxResult result = MetaStoreDir::Reset(store, 0700, named);
        MetaStoreDir::SetWalkHook(nullptr);
        struct stat now {};
        ASSERT_EQ(stat(store.c_str(), &now), 0);
        if (*row.refusal != '\0') {
            EXPECT_NE(result, 0u);
            EXPECT_TRUE(log.HasLineEndingWith("Refusing to use " + named + " (resolves to " + store +
                                              ") as the metadata store: " + row.refusal))
                << (log.Texts().empty() ? "no log line" : log.Texts().back());
            EXPECT_EQ(Entries(store), (std::set<std::string>{"app_1", MetaStoreDir::MARKER_NAME}));
            EXPECT_TRUE(fs::exists(store + "/app_1/sub/CURRENT"));
            EXPECT_EQ(now.st_mode & 07777, row.mode);
        } else {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(Entries(store), std::set<std::string>{MetaStoreDir::MARKER_NAME});
            EXPECT_EQ(now.st_mode & 07777, 0700u);
        }
        EXPECT_TRUE(fs::exists(outside + "/deeper/kept"));
    }
}

}  // namespace
}  // namespace ryx::quarn
